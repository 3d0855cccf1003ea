#pragma once

// What the tests of the diagnostic report share: a report file's bytes taken apart again.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kavriserver/service/diag_report.h"

namespace kavri {
namespace test_util {

// Inflates a gzip stream; empty on a broken one.
inline std::optional<std::string> gunzip(const std::string& packed) {
  z_stream stream{};
  if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    const size_t used = out.size();
    out.resize(used + (1 << 24));
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream.avail_out = 1 << 24;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.resize(used + (1 << 24) - stream.avail_out);
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END || stream.avail_in != 0) return std::nullopt;
  return out;
}

// A report file's contents: the stamp its first 8 bytes hold (little-endian) and the pools
// behind it, unscrambled with that stamp and inflated. No pools when the file is 8 bytes or
// shorter, or the rest is not a gzip stream once unscrambled.
struct DecodedDiagReport {
  uint64_t stamp = 0;
  std::optional<std::string> pools;
};
inline DecodedDiagReport decode_diag_report(const std::string& content) {
  DecodedDiagReport report;
  if (content.size() <= 8) return report;
  for (int i = 0; i < 8; ++i) report.stamp |= uint64_t{static_cast<uint8_t>(content[i])} << (8 * i);
  std::string packed = content.substr(8);
  xorshift_scramble(reinterpret_cast<uint8_t*>(packed.data()), packed.size(), report.stamp);
  report.pools = gunzip(packed);
  return report;
}

}  // namespace test_util
}  // namespace kavri
