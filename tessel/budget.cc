/*
 * Turns a byte budget into a soft data limit for the process and reports how much memory the
 * machine offers. The budget is added to the data already mapped, then bounded by the limits in
 * force. The machine's figure is the physical memory, lowered to the control group's limit if
 * there is one.
 */
#include "tessel/budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

namespace tessel {
namespace {

// The process's data size as the kernel counts it against RLIMIT_DATA
// (VmData), in bytes; 0 when it cannot be read.
size_t DataInUse() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmData:", 0) == 0) return static_cast<size_t>(std::strtoull(line.c_str() + 7, nullptr, 10)) * 1024;
  return 0;
}

// The limit of the process's control group (cgroup v2 memory.max), or 0
// for none.
size_t GroupLimit() {
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  // A first line starting with "0::" is the v2 entry, and the group's path follows it.
  if (!std::getline(cgroup, line) || line.rfind("0::", 0) != 0) return 0;
  std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
  std::string value;
  // An unlimited group holds the word "max", which the digit check turns into 0.
  if (!(max >> value) || value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
}

}  // namespace

Error SetMemoryBudget(size_t bytes) {
  if (bytes == 0) return {};
  rlimit lim{};
  if (getrlimit(RLIMIT_DATA, &lim) != 0) return Error(std::string("cannot read the data limit: ") + std::strerror(errno));
  const size_t now = DataInUse();
  // With 200 MiB in use and a budget of 1024 MiB the limit becomes 1224 MiB; a sum that would
  // overflow means no limit.
  rlim_t want = bytes > std::numeric_limits<rlim_t>::max() - now ? RLIM_INFINITY : static_cast<rlim_t>(now + bytes);
  if (lim.rlim_max != RLIM_INFINITY) want = std::min(want, lim.rlim_max);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur <= want) return {};
  lim.rlim_cur = want;
  if (setrlimit(RLIMIT_DATA, &lim) != 0) return Error(std::string("cannot set the data limit: ") + std::strerror(errno));
  return {};
}

size_t MachineMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, so both values are checked before the cast to unsigned.
  size_t physical = pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : 0;
  const size_t group = GroupLimit();
  if (group != 0 && (physical == 0 || group < physical)) physical = group;
  return physical;
}

}  // namespace tessel
