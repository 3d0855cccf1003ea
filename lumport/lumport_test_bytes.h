#pragma once

// Byte builders the lumport tests share: the envelope of a device control's input, little-
// endian integers, and the READ(10)/WRITE(10) command block.

#include <cstdint>
#include <cstring>
#include <vector>

namespace lumport_test {

using Bytes = std::vector<uint8_t>;

// A control's input: its code, the length field, the payload, and 8 spare bytes after it.
inline Bytes envelope(uint32_t code, const Bytes& payload, uint32_t length_field) {
  Bytes b(8 + payload.size() + 8, 0);
  std::memcpy(b.data(), &code, 4);
  std::memcpy(b.data() + 4, &length_field, 4);
  if (!payload.empty()) std::memcpy(b.data() + 8, payload.data(), payload.size());
  return b;
}

// The same with the payload's own length in the length field.
inline Bytes envelope(uint32_t code, const Bytes& payload) {
  return envelope(code, payload, static_cast<uint32_t>(payload.size()));
}

inline Bytes u32(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

inline Bytes u64(uint64_t v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

// READ(10) or WRITE(10) (`op`) of `count` blocks from `block`: the low 32 bits of the block
// and the low 16 of the count go into the command.
inline Bytes rw10(uint8_t op, uint64_t block, uint32_t count) {
  return {op, 0, static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16), static_cast<uint8_t>(block >> 8),
          static_cast<uint8_t>(block), 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0};
}

}  // namespace lumport_test
