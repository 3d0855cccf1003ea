#pragma once

// Reads a fuzz input as a sequence of small fields. Every read is bounded by what is
// left; past the end, numbers read as 0 and byte strings as empty, so any input is a
// valid sequence and the fuzzer's mutations keep their meaning from the front.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavri::fuzz {

// A property every input must keep; a breach is a finding.
inline void expect(bool holds) {
  if (!holds) __builtin_trap();
}

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(data == nullptr ? 0 : size) {}

  bool empty() const { return at_ >= size_; }
  size_t left() const { return size_ - at_; }

  uint8_t u8() { return empty() ? 0 : data_[at_++]; }
  // Little-endian.
  uint16_t u16() {
    const uint16_t low = u8();
    return static_cast<uint16_t>(low | (u8() << 8));
  }
  uint32_t u32() {
    const uint32_t low = u16();
    return low | (static_cast<uint32_t>(u16()) << 16);
  }

  // The next `n` bytes, fewer when the input ends first.
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min(n, left());
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  // A byte string whose length is the next two bytes (little-endian).
  std::vector<uint8_t> chunk() { return bytes(u16()); }
  std::string text_chunk() {
    const std::vector<uint8_t> b = chunk();
    return std::string(b.begin(), b.end());
  }
  std::vector<uint8_t> rest() { return bytes(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace kavri::fuzz
