#pragma once

// The kernels' printf: records in a ring of device memory that the host reads (the
// diagnostic report, gpu_printf.h).
//
// The ring is described by three device variables the host sets before each run: its
// start (globalPrintfBuffer), the write position (printfBufferPtr, always a record
// boundary inside the ring) and its length (printfBufferLength, a multiple of the record
// size). A writer claims the record at the write position by moving the position one
// record on (back to the start at the end), fills it, and writes its header last.
//
// A record is 256 bytes:
//   0   u16 marker 0xC811
//   2   u16 offset of the format slot; 0 marks a message that did not fit (its text is lost)
//   4   u16 block, 6 u16 thread
//   8   argument slots, in the order of the conversions: {i32 length, 4 bytes, value}
//       numbers: 16 bytes, length 4 or 8 (a float is 4, a double 8), value little-endian
//       texts:   length = bytes of the text with its terminating NUL, the text follows;
//                the slot takes 8 + length bytes rounded up to 16
//   format slot: {i32 length, 4 bytes, text with its terminating NUL}
// A writer never writes a format offset of 0 for a message that fits: the format follows
// the header and the arguments.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/gpu_compat.h"

namespace kavri {

inline constexpr uint16_t kPrintfMarker = 0xC811;
inline constexpr size_t kPrintfRecordSize = 256;
inline constexpr size_t kPrintfHeaderSize = 8;
inline constexpr size_t kPrintfSlotHeader = 8;
inline constexpr size_t kPrintfNumberSlot = 16;
inline constexpr uint32_t kPrintfRingBytes = 65536;

// The three ring variables, as one writer sees them.
struct PrintfRing {
  uint64_t* start;      // globalPrintfBuffer
  uint64_t* write_pos;  // printfBufferPtr
  uint32_t* length;     // printfBufferLength
};

namespace printf_detail {

KAVRI_HD inline size_t round16(size_t n) { return (n + 15) & ~size_t{15}; }

KAVRI_HD inline size_t text_bytes(const char* text) {
  size_t n = 0;
  if (text == nullptr) return 1;
  while (text[n] != '\0') ++n;
  return n + 1;
}

template <class T>
KAVRI_HD inline void copy_bytes(T* dst, const void* src) {
  const unsigned char* from = static_cast<const unsigned char*>(src);
  unsigned char* to = reinterpret_cast<unsigned char*>(dst);
  for (size_t i = 0; i < sizeof(T); ++i) to[i] = from[i];
}

KAVRI_HD inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
KAVRI_HD inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
KAVRI_HD inline void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds a record's body in `rec` from `at` on; false when it does not fit.
class RecordBuilder {
 public:
  KAVRI_HD explicit RecordBuilder(uint8_t* rec) : rec_(rec) {}
  KAVRI_HD bool ok() const { return ok_; }
  KAVRI_HD size_t pos() const { return pos_; }

  KAVRI_HD void number(uint32_t length, uint64_t value) {
    if (!room(kPrintfNumberSlot)) return;
    put_u32(rec_ + pos_, length);
    put_u32(rec_ + pos_ + 4, 0);
    put_u64(rec_ + pos_ + 8, value);
    pos_ += kPrintfNumberSlot;
  }
  // A text slot (the format slot too).
  KAVRI_HD void text(const char* s) {
    const size_t n = text_bytes(s);
    const size_t slot = round16(kPrintfSlotHeader + n);
    if (!room(slot)) return;
    put_u32(rec_ + pos_, static_cast<uint32_t>(n));
    put_u32(rec_ + pos_ + 4, 0);
    for (size_t i = 0; i + 1 < n; ++i) rec_[pos_ + kPrintfSlotHeader + i] = static_cast<uint8_t>(s[i]);
    for (size_t i = n - 1; kPrintfSlotHeader + i < slot; ++i) rec_[pos_ + kPrintfSlotHeader + i] = 0;
    pos_ += slot;
  }

  template <class T>
  KAVRI_HD void arg(const T& value) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, float>) {
      uint32_t bits;
      copy_bytes(&bits, &value);
      number(4, bits);
    } else if constexpr (std::is_floating_point_v<U>) {
      const double d = static_cast<double>(value);
      uint64_t bits;
      copy_bytes(&bits, &d);
      number(8, bits);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      text(value);
    } else if constexpr (std::is_pointer_v<U>) {
      number(8, reinterpret_cast<uintptr_t>(value));
    } else if constexpr (std::is_array_v<U>) {
      text(value);
    } else {
      static_assert(std::is_integral_v<U> || std::is_enum_v<U>, "printf argument of an unsupported type");
      number(sizeof(U) <= 4 ? 4 : 8, static_cast<uint64_t>(static_cast<int64_t>(value)));
    }
  }

 private:
  KAVRI_HD bool room(size_t bytes) {
    if (ok_ && pos_ + bytes <= kPrintfRecordSize) return true;
    ok_ = false;
    return false;
  }

  uint8_t* rec_;
  size_t pos_ = kPrintfHeaderSize;
  bool ok_ = true;
};

// Claims the next record of the ring; null when there is no ring.
KAVRI_HD inline uint8_t* claim_record(const PrintfRing& ring) {
  const uint64_t start = shared_ref(*ring.start).load(kAcquire);
  const uint64_t length = shared_ref(*ring.length).load(kAcquire);
  if (start == 0 || length < kPrintfRecordSize) return nullptr;
  const uint64_t end = start + (length - length % kPrintfRecordSize);
  uint64_t pos = shared_ref(*ring.write_pos).load(kAcquire);
  for (;;) {
    // A position outside the ring (the host resets it while we look) starts over at the start.
    const uint64_t here = (pos < start || pos >= end || (pos - start) % kPrintfRecordSize != 0) ? start : pos;
    const uint64_t next = here + kPrintfRecordSize >= end ? start : here + kPrintfRecordSize;
    if (shared_ref(*ring.write_pos).compare_exchange(&pos, next)) return reinterpret_cast<uint8_t*>(here);
  }
}

// Copies a built record into the ring: the body as 8-byte words, then the header, so a
// reader that sees the marker sees the body.
KAVRI_HD inline void publish_record(uint8_t* dst, const uint8_t* body, uint16_t format_offset, uint16_t block,
                                    uint16_t thread) {
  uint64_t* words = reinterpret_cast<uint64_t*>(dst);
  for (size_t i = 1; i < kPrintfRecordSize / 8; ++i) {
    uint64_t w;
    copy_bytes(&w, body + i * 8);
    shared_ref(words[i]).store(w, kRelaxed);
  }
  const uint64_t header = uint64_t{kPrintfMarker} | uint64_t{format_offset} << 16 | uint64_t{block} << 32 |
                          uint64_t{thread} << 48;
  shared_ref(words[0]).store(header, kRelease);
}

}  // namespace printf_detail

// Writes one message into the ring. Conversions are those of the host's formatter
// (gpu_printf.h): flags, width and precision, no '*', no length modifiers (the slot says
// the width), one argument per conversion. A message that does not fit the record is
// written as a record without text. Nothing happens without a ring.
template <class... Args>
KAVRI_HD void device_printf(const PrintfRing& ring, unsigned block, unsigned thread, const char* format,
                            const Args&... args) {
  uint8_t* dst = printf_detail::claim_record(ring);
  if (dst == nullptr) return;
  alignas(8) uint8_t body[kPrintfRecordSize] = {};
  printf_detail::RecordBuilder b(body);
  (b.arg(args), ...);
  const size_t format_offset = b.pos();
  b.text(format);
  const uint16_t offset = b.ok() ? static_cast<uint16_t>(format_offset) : 0;
  if (!b.ok()) {
    for (size_t i = 0; i < kPrintfRecordSize; ++i) body[i] = 0;
  }
  printf_detail::publish_record(dst, body, offset, static_cast<uint16_t>(block), static_cast<uint16_t>(thread));
}

}  // namespace kavri
