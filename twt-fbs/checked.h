// Reading tables of a buffer while checking them as the FlatBuffers
// library's verifier checks them, so that a reader that needs a table's
// fields anyway verifies and reads them in one walk: every bound, alignment
// and terminator the verifier asks of an item is asked here before the item
// is read, and each table started counts against the same limit on tables.
// The verifier's depth limit is left out: the schema nests seven deep, far
// below any limit a reader sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "twt-fbs/wire.h"

namespace tessel::fbs {

class checkedTables {
 public:
  // A table started: where it lies, where its vtable lies, and the vtable's
  // size in bytes. Items are offsets from the buffer's start.
  struct table {
    size_t at = 0;
    size_t vt = 0;
    uint16_t vsize = 0;
  };

  // The buffer [buf, buf + size), 8-aligned; at most `maxTables` tables
  // may be started.
  checkedTables(const uint8_t* buf, size_t size, size_t maxTables) : buf_(buf), size_(size), left_(maxTables) {}

  // The tables started so far.
  size_t Tables() const { return started_; }

  // Starts the table at `at`: false when its start, its vtable or the
  // limit on tables fails.
  bool Table(size_t at, table& t) {
    if (!scalarAt<int32_t>(at)) return false;
    // As the verifier: the signed distance taken modulo the size type.
    const size_t vt = at - static_cast<size_t>(load<int32_t>(at));
    if (++started_ > left_) return false;
    if (!scalarAt<uint16_t>(vt)) return false;
    const uint16_t vsize = load<uint16_t>(vt);
    if ((vsize & 1) != 0 || !in(vt, vsize)) return false;
    t = {at, vt, vsize};
    return true;
  }

  // The item an offset field of `t` points at, 0 when the field is
  // absent; false when the offset points nowhere it may.
  bool Offset(const table& t, fb::voffset_t field, size_t& to) const {
    to = 0;
    const fb::voffset_t f = entry(t, field);
    if (f == 0) return true;
    const size_t start = t.at + f;
    if (!scalarAt<uint32_t>(start)) return false;
    const uint32_t o = load<uint32_t>(start);
    if (o == 0 || static_cast<int32_t>(o) < 0 || !in(start + o, 1)) return false;
    to = start + o;
    return true;
  }

  // The scalar field of `t`, `otherwise` when absent; false when it lies
  // outside the buffer or off its alignment `align`.
  template <class T>
  bool Scalar(const table& t, fb::voffset_t field, size_t align, T otherwise, T& v) const {
    const fb::voffset_t f = entry(t, field);
    v = otherwise;
    if (f == 0) return true;
    const size_t at = t.at + f;
    if ((at & (align - 1)) != 0 || !in(at, sizeof(T))) return false;
    v = load<T>(at);
    return true;
  }

  // The string at `at` (0: none, which reads as empty).
  bool String(size_t at, std::string_view& s) const {
    s = {};
    if (at == 0) return true;
    if (!scalarAt<uint32_t>(at)) return false;
    const uint32_t n = load<uint32_t>(at);
    if (n >= kMaxElems) return false;
    const size_t end = at + 4 + n;
    if (!in(at, 4 + size_t{n}) || !in(end, 1) || buf_[end] != 0) return false;
    s = {reinterpret_cast<const char*>(buf_ + at + 4), n};
    return true;
  }
  // The string an offset field of `t` points at.
  bool StringField(const table& t, fb::voffset_t field, std::string_view& s) const {
    size_t at;
    return Offset(t, field, at) && String(at, s);
  }

  // The length of the vector of offsets at `at` (0: none, which has none).
  bool Vector(size_t at, size_t& n) const {
    n = 0;
    if (at == 0) return true;
    if (!scalarAt<uint32_t>(at)) return false;
    const uint32_t len = load<uint32_t>(at);
    if (len >= kMaxElems / 4 || !in(at, 4 + 4 * size_t{len})) return false;
    n = len;
    return true;
  }
  // Where item i of the vector of offsets at `at` points (unchecked, as
  // the verifier takes it: the table there is started next).
  size_t Item(size_t at, size_t i) const {
    const size_t slot = at + 4 + 4 * i;
    return slot + load<uint32_t>(slot);
  }

 private:
  static constexpr size_t kMaxElems = FLATBUFFERS_MAX_BUFFER_SIZE;

  bool in(size_t at, size_t n) const { return n < size_ && at <= size_ - n; }
  template <class T>
  bool scalarAt(size_t at) const {
    return (at & (sizeof(T) - 1)) == 0 && in(at, sizeof(T));
  }
  template <class T>
  T load(size_t at) const {
    T v;
    std::memcpy(&v, buf_ + at, sizeof v);  // the buffer is little-endian, as is this machine
    return v;
  }
  // The vtable entry of `field`: 0 for a field past the vtable's end.
  fb::voffset_t entry(const table& t, fb::voffset_t field) const {
    return field < t.vsize ? load<fb::voffset_t>(t.vt + field) : 0;
  }

  const uint8_t* const buf_;
  const size_t size_;
  const size_t left_;
  size_t started_ = 0;
};

}  // namespace tessel::fbs
