/*
 * Encodes and decodes the TCG token stream carried in Opal payloads. tcg_tokenize turns bytes into
 * a list of tokens or rejects the whole input. TcgCursor then walks such a list, with take methods
 * that step forward only when the next token has the wanted kind. TcgWriter goes the other way and
 * appends tokens to a buffer through chained calls.
 */
#include "sim/opal/tcg_stream.h"

namespace sim {

namespace {

// Reads `width` big-endian bytes as an integer; false when it is wider than 8 bytes.
bool read_be(std::span<const uint8_t> bytes, uint64_t* value) {
  // An empty span is accepted and reads as 0. Wider input is rejected even if its leading bytes
  // are zero.
  if (bytes.size() > 8) return false;
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  *value = v;
  return true;
}

bool is_control_byte(uint8_t b) {
  switch (b) {
    case kTcgStartList:
    case kTcgEndList:
    case kTcgStartName:
    case kTcgEndName:
    case kTcgCall:
    case kTcgEndOfData:
    case kTcgEndOfSession:
    case kTcgStartTransaction:
    case kTcgEndTransaction:
    case kTcgEmpty:
      return true;
    default:
      return false;
  }
}

// Turns an atom's payload into a token; `is_bytes` and `is_signed` come from the header.
bool make_atom(std::span<const uint8_t> payload, bool is_bytes, bool is_signed, TcgToken* t) {
  if (is_bytes) {
    t->kind = TcgToken::Kind::kBytes;
    t->bytes.assign(payload.begin(), payload.end());
    return true;
  }
  if (!read_be(payload, &t->value)) return false;
  t->width = static_cast<uint32_t>(payload.size());
  t->kind = is_signed ? TcgToken::Kind::kSigned : TcgToken::Kind::kUnsigned;
  // The payload's top bit is the sign. One byte FE becomes 0xFFFFFFFFFFFFFFFE, which is -2.
  // Eight-byte values are already full width, and a shift by 64 would be undefined.
  if (is_signed && !payload.empty() && payload.size() < 8 && (payload[0] & 0x80) != 0) {
    t->value |= ~uint64_t{0} << (8 * payload.size());  // sign-extend
  }
  return true;
}

}  // namespace

// The lead byte selects the form: tiny, short, medium, long or control. One malformed, truncated
// or reserved token discards everything, so callers never get a partial list. Empty input gives an
// empty list.
std::optional<std::vector<TcgToken>> tcg_tokenize(std::span<const uint8_t> data) {
  std::vector<TcgToken> out;
  size_t i = 0;
  while (i < data.size()) {
    const uint8_t b = data[i];
    TcgToken t;
    size_t header = 0;
    size_t length = 0;
    bool is_bytes = false;
    bool is_signed = false;
    if (b < 0x80) {  // tiny atom: 6-bit value, bit 6 says signed
      t.width = 1;
      if (b & 0x40) {
        t.kind = TcgToken::Kind::kSigned;
        // Bit 5 is the sign of the 6-bit value: 0x7F gives all ones, which is -1, and 0x41 gives
        // 1.
        t.value = (b & 0x20) ? (uint64_t{b} | ~uint64_t{0x3F}) : (b & 0x3F);
      } else {
        t.kind = TcgToken::Kind::kUnsigned;
        t.value = b;
      }
      out.push_back(std::move(t));
      ++i;
      continue;
    }
    if (b < 0xC0) {  // short atom: 10BS LLLL
      header = 1;
      length = b & 0x0F;
      is_bytes = (b & 0x20) != 0;
      is_signed = (b & 0x10) != 0;
    } else if (b < 0xE0) {  // medium atom: 110B SLLL LLLLLLLL
      // Checked before the length byte is read, as the input may end right after the lead byte.
      if (i + 2 > data.size()) return std::nullopt;
      header = 2;
      length = (size_t{b & 0x07u} << 8) | data[i + 1];
      is_bytes = (b & 0x10) != 0;
      is_signed = (b & 0x08) != 0;
    } else if (b < 0xE4) {  // long atom: 111000BS + 3 length bytes
      if (i + 4 > data.size()) return std::nullopt;
      header = 4;
      length = (size_t{data[i + 1]} << 16) | (size_t{data[i + 2]} << 8) | data[i + 3];
      is_bytes = (b & 0x02) != 0;
      is_signed = (b & 0x01) != 0;
    } else if (is_control_byte(b)) {
      // Empty tokens are padding and leave no trace in the list, so the cursor never has to step
      // over them.
      if (b != kTcgEmpty) {
        t.kind = TcgToken::Kind::kControl;
        t.control = b;
        out.push_back(std::move(t));
      }
      ++i;
      continue;
    } else {
      return std::nullopt;  // reserved token
    }
    // A byte sequence with the sign bit set is a continued atom: not accepted here.
    if (is_bytes && is_signed) return std::nullopt;
    // Written as a subtraction so that a large length cannot overflow a sum. It cannot go below
    // zero, because the header is already known to fit.
    if (length > data.size() - i - header) return std::nullopt;
    if (!make_atom(data.subspan(i + header, length), is_bytes, is_signed, &t)) return std::nullopt;
    out.push_back(std::move(t));
    i += header + length;
  }
  return out;
}

TcgWriter& TcgWriter::control(uint8_t token) {
  out_.push_back(token);
  return *this;
}

TcgWriter& TcgWriter::uint(uint64_t value) {
  // Values below 64 fit a tiny atom. Others take the fewest bytes that hold them: 64 becomes 81 40
  // and 257 becomes 82 01 01.
  if (value < 64) {
    out_.push_back(static_cast<uint8_t>(value));
    return *this;
  }
  uint32_t width = 1;
  while (width < 8 && (value >> (8 * width)) != 0) ++width;
  return uint_width(value, width);
}

TcgWriter& TcgWriter::uint_width(uint64_t value, uint32_t width) {
  // A short atom has four length bits, so 15 is the widest; anything out of range falls back to 8.
  // A width too small for the value drops its high bytes.
  if (width == 0 || width > 15) width = 8;
  out_.push_back(static_cast<uint8_t>(0x80 | width));
  for (uint32_t k = width; k-- > 0;) {
    // Positions past the eighth byte are written as zeros, since shifting a 64-bit value that far
    // would be undefined.
    out_.push_back(k < 8 ? static_cast<uint8_t>(value >> (8 * k)) : 0);
  }
  return *this;
}

TcgWriter& TcgWriter::bytes(std::span<const uint8_t> data) {
  const size_t n = data.size();
  // Picks the shortest header for the size: 8 bytes start with A8, 32 bytes with D0 20, and 2048
  // bytes with E2 00 08 00.
  if (n < 16) {
    out_.push_back(static_cast<uint8_t>(0xA0 | n));
  } else if (n < 2048) {
    out_.push_back(static_cast<uint8_t>(0xD0 | (n >> 8)));
    out_.push_back(static_cast<uint8_t>(n));
  } else {
    out_.push_back(0xE2);
    out_.push_back(static_cast<uint8_t>(n >> 16));
    out_.push_back(static_cast<uint8_t>(n >> 8));
    out_.push_back(static_cast<uint8_t>(n));
  }
  out_.insert(out_.end(), data.begin(), data.end());
  return *this;
}

TcgWriter& TcgWriter::raw(std::span<const uint8_t> data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return *this;
}

TcgWriter& TcgWriter::status_list(uint8_t status) {
  // A status of 64 or more would no longer be a tiny atom, because uint() chooses the form by
  // value.
  return start_list().uint(status).uint(0).uint(0).end_list();
}

bool TcgCursor::take_control(uint8_t token) {
  const TcgToken* t = peek();
  if (t == nullptr || !t->is_control(token)) return false;
  ++pos_;
  return true;
}

std::optional<uint64_t> TcgCursor::take_uint() {
  const TcgToken* t = peek();
  if (t == nullptr || !t->is_uint()) return std::nullopt;
  ++pos_;
  return t->value;
}

std::optional<std::vector<uint8_t>> TcgCursor::take_bytes() {
  const TcgToken* t = peek();
  if (t == nullptr || t->kind != TcgToken::Kind::kBytes) return std::nullopt;
  ++pos_;
  return t->bytes;
}

// Steps over one value: a single atom, or a whole list or name with all it contains. On failure
// inside a nested value the cursor stays where the walk stopped, not at the start.
bool TcgCursor::skip_value() {
  const TcgToken* t = peek();
  if (t == nullptr) return false;
  if (t->kind != TcgToken::Kind::kControl) {
    ++pos_;
    return true;
  }
  if (t->control != kTcgStartList && t->control != kTcgStartName) return false;
  // Walk to the matching close, tracking lists and names on one stack.
  std::vector<uint8_t> open;
  // The first pass pushes the opening token, so the loop ends when that one is closed. For F0 F2
  // 01 02 F3 F1 the stack grows to two and is empty again after F1.
  do {
    t = peek();
    if (t == nullptr) return false;
    if (t->kind == TcgToken::Kind::kControl) {
      if (t->control == kTcgStartList || t->control == kTcgStartName) {
        open.push_back(t->control);
      } else if (t->control == kTcgEndList || t->control == kTcgEndName) {
        const uint8_t want = t->control == kTcgEndList ? kTcgStartList : kTcgStartName;
        // Closers must match the latest opener, so F0 F2 F1 fails: a list cannot end inside an
        // open name.
        if (open.empty() || open.back() != want) return false;
        open.pop_back();
      } else {
        return false;
      }
    }
    ++pos_;
  } while (!open.empty());
  return true;
}

}  // namespace sim
