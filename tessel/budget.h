// The memory a process lets a conversion take, and what the machine has.
//
// The budget is the process's data limit (RLIMIT_DATA: the heap and every
// private writable mapping, on every thread, counted by the kernel as it
// is mapped, whoever allocates). Past it an allocation fails, which every
// codec call answers with an "out of memory" error (see Codec); no
// allocation has to be counted by the library itself, and an allocation
// that is never made costs nothing. What is reserved counts as well as
// what is touched, so the budget runs somewhat ahead of the resident
// size; a mapped input, read only, does not count.
#pragma once

#include <cstddef>

#include "types/error.h"

namespace tessel {

// Lets the process's data grow by at most `bytes` beyond what it holds
// now. 0 sets no budget. A limit already lower (`ulimit -d`) stays, and
// the budget never goes above the hard limit. Process-wide: for a program
// that runs one job, such as the converter; set it before the job starts.
// The library reads no environment; the tools take the budget from
// TESSEL_MEMORY.
Error SetMemoryBudget(size_t bytes);

// The machine's memory in bytes: its physical memory, or the memory limit
// of the control group the process runs in when that is lower; 0 when
// neither can be read.
size_t MachineMemory();

}  // namespace tessel
