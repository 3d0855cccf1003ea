#pragma once

#include <cstdint>
#include <string>

namespace kavri {

// Reads the whole file at `path` into *out. With `trim`, trailing blanks, tabs, carriage
// returns and line feeds are cut off (a file of only those gives an empty text); without
// it the bytes come back as they are, zero bytes included. The file is opened without
// sharing, so a file that another open holds is refused.
//   0         success
//   -error    the negated Windows error of the open (out unchanged; -2 when the file does
//             not exist, logged at debug level only) or of a read (out holds what was
//             read before it)
//   -22       out is null
int read_whole_file(const std::string& path, std::string* out, bool trim);

// Replaces the file at `path` by `data`, atomically: the data go to a temporary file in
// the same folder (the path with ".kavri-tmp" appended), which is flushed and then moved
// over the target. A writer that stops at any point leaves the old content or the new
// one, never an empty or partial file; a leftover temporary file is replaced by the next
// write.
//   0         success
//   -error    the temporary file could not be created ("Failed to CreateFile\n" on
//             standard output) or written (logged); the old file is untouched
//   -5        a short write, a failed flush or a failed replace (logged); the old file is
//             untouched and the temporary file removed
//   -22       `data` is longer than one write can carry (4 GiB - 1 bytes)
int write_whole_file(const std::string& path, const std::string& data);

// Creates or truncates the file at `path` and writes `length` zero bytes from byte
// `offset` on, in 4 KiB pieces; length 0 leaves an empty file.
//   0         success
//   -error    the negated Windows error of the open ("Failed to CreateFile\n" on standard
//             output), of the positioning or of a write (logged)
//   -5        a short write (logged)
//   -22       offset + length beyond 2^63 - 1 (logged)
int write_file_at(const std::string& path, uint64_t offset, uint64_t length);

}  // namespace kavri
