#pragma once

// The diagnostic report of a GPU assertion: the kernels' command and parity-job pools as
// the assertion left them, gzip-compressed and scrambled with a key stream seeded by the
// report's creation time, in the logs folder as "diagReport-YYYYmmdd-HHMMSS" (local time).
// File layout: the creation time (u64, little-endian, seconds since 1970), then the
// scrambled gzip stream; nothing else.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kavri {

struct IPCPage;

// A complete gzip stream of `data` at zlib level `level` (-1: the library's default).
// Throws std::runtime_error for a length above 2000000000 or a failed zlib call.
std::string gzip_compress(const uint8_t* data, size_t length, int level);

// Scrambles `length` bytes in place with the xorshift64 key stream (shifts 13, 7, 17) of
// `seed`: each whole little-endian word is XORed with the next key; a last partial word
// with the most significant bytes of one more key, first to last. Applying it twice with
// the same seed restores the bytes.
void xorshift_scramble(uint8_t* data, size_t length, uint64_t seed);

// "diagReport-" and the local time of `epoch` as %Y%m%d-%H%M%S.
std::string diag_report_name(int64_t epoch);

// Where a report's pieces come from. The defaults are the kernels': their pools' size and
// copy, their printf ring, zlib at its default level.
struct DiagReportSource {
  size_t bytes;
  std::function<int(uint8_t* out)> copy_pools;
  std::function<void()> dump_printf;
  std::function<std::string(const uint8_t* data, size_t length, int level)> compress = gzip_compress;
  DiagReportSource();
};

// Writes the report of an assertion when one is due (the IPC page's assert_code set and
// assert_reported 0) and then sets assert_reported, whether the report could be written or
// not: one report per assertion. A failed copy, allocation, compression or write is logged
// and the process goes on.
void write_diag_report(IPCPage* ipc, const DiagReportSource& source = DiagReportSource());

}  // namespace kavri
