#pragma once

// The TPer's view of the TCG token stream: a flat sequence of tokens read from, or written
// to, the payload of a SubPacket. The drive model reads what a host sends with this and
// nothing else, so that a host that gets the encoding wrong fails against it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// Control tokens of the stream.
inline constexpr uint8_t kTcgStartList = 0xF0;
inline constexpr uint8_t kTcgEndList = 0xF1;
inline constexpr uint8_t kTcgStartName = 0xF2;
inline constexpr uint8_t kTcgEndName = 0xF3;
inline constexpr uint8_t kTcgCall = 0xF8;
inline constexpr uint8_t kTcgEndOfData = 0xF9;
inline constexpr uint8_t kTcgEndOfSession = 0xFA;
inline constexpr uint8_t kTcgStartTransaction = 0xFB;
inline constexpr uint8_t kTcgEndTransaction = 0xFC;
inline constexpr uint8_t kTcgEmpty = 0xFF;

struct TcgToken {
  enum class Kind {
    kUnsigned,  // an unsigned integer of at most 8 bytes: `value`
    kSigned,    // a signed integer of at most 8 bytes: `value` holds its two's complement
    kBytes,     // a byte sequence: `bytes`
    kControl,   // one of the control tokens above: `control`
  };
  Kind kind = Kind::kControl;
  uint64_t value = 0;
  std::vector<uint8_t> bytes;
  uint8_t control = 0;
  // How many value bytes the atom carried on the wire (integers), so that a test of the
  // drive can tell a 2-byte from a 4-byte encoding of the same number.
  uint32_t width = 0;

  bool is_control(uint8_t token) const { return kind == Kind::kControl && control == token; }
  bool is_uint() const { return kind == Kind::kUnsigned; }
};

// Splits `data` into tokens. Empty tokens (0xFF) are dropped, as the stream allows.
// Refuses (nullopt) reserved bytes, continued atoms, integers wider than 8 bytes and any
// atom whose length runs past the end of `data`.
std::optional<std::vector<TcgToken>> tcg_tokenize(std::span<const uint8_t> data);

// Appends tokens to a byte vector. Integers take the shortest form unless a width is
// forced; byte sequences take the short, medium or long form by length.
class TcgWriter {
 public:
  TcgWriter& control(uint8_t token);
  TcgWriter& start_list() { return control(kTcgStartList); }
  TcgWriter& end_list() { return control(kTcgEndList); }
  TcgWriter& start_name() { return control(kTcgStartName); }
  TcgWriter& end_name() { return control(kTcgEndName); }
  TcgWriter& uint(uint64_t value);
  // `width` value bytes (1 to 15) in a short atom, whatever the value's size; bytes
  // beyond 8 are leading zeros.
  TcgWriter& uint_width(uint64_t value, uint32_t width);
  TcgWriter& bytes(std::span<const uint8_t> data);
  TcgWriter& raw(std::span<const uint8_t> data);
  // Status list of a method result: [status 0 0].
  TcgWriter& status_list(uint8_t status);

  const std::vector<uint8_t>& data() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// A cursor over decoded tokens for the method parsers of the drive.
class TcgCursor {
 public:
  explicit TcgCursor(const std::vector<TcgToken>& tokens) : tokens_(tokens) {}
  bool at_end() const { return pos_ >= tokens_.size(); }
  const TcgToken* peek() const { return at_end() ? nullptr : &tokens_[pos_]; }
  bool take_control(uint8_t token);
  std::optional<uint64_t> take_uint();
  std::optional<std::vector<uint8_t>> take_bytes();
  // Skips one value: an atom, or a whole list or named value with what it holds.
  bool skip_value();
  size_t position() const { return pos_; }

 private:
  const std::vector<TcgToken>& tokens_;
  size_t pos_ = 0;
};

}  // namespace sim
