#pragma once

// The control socket of the simulated machine: a door for a test or a user in another
// process into a running machine (the process-wide one of a running kavri_server). The
// product never uses it.
//
// One request per connection: the client sends one line of text (at most
// kMaxControlRequest bytes with its '\n'), the machine answers with lines of text and
// closes the connection. The last line of an answer is "ok", or "error: <why>"; the lines
// before it are the answer's data. Words are separated by spaces or tabs; numbers are
// decimal or 0x-prefixed hexadecimal, at most 64 bits.
//
//   list                                   the machine's NVMe controllers and disks:
//                                            controller <index> present|removed inbox|raid <serial> <path>
//                                            disk <number> <path> <bytes> <block bytes> <bus> <vendor and product>
//   write <disk path> <offset> <length> <seed>
//                                          writes the pattern of <seed> over the byte range;
//                                            written <length> <offset> <disk path>
//   verify <disk path> <offset> <length> <seed>
//                                          reads the range back and compares it with the pattern;
//                                            verified <length> <offset> <disk path>
//                                          or, on the first byte that differs,
//                                            mismatch <offset> <byte read> <byte expected>
//                                          followed by an error line
//   flush <disk path>                      FlushFileBuffers on the disk: what it caches is
//                                          written through;
//                                            flushed <disk path>
//   remove controller <index>              an NVMe controller leaves the machine
//   insert controller <index>              and comes back
//   insert controller <index> inbox        comes back on the inbox driver
//   remove disk <disk path>                a disk of the storage stack leaves the machine
//   insert disk <disk path>                and comes back
//   stall controller <index> <milliseconds>
//                                          the NVMe controller's I/O queues hang that long
//                                          (NvmeController::stall_io; 0 ends a stall);
//                                            controller <index> stalled <milliseconds>
//   hold <function> <nth> <seconds>        the nth call of the stand-in <function> from now
//                                          (counted by the fault plan) waits up to <seconds>
//                                          (1..3600, real time) before it does anything: a
//                                          slow step to kill the process in;
//                                            holding <function> <nth>
//   held                                   the calls waiting in a hold now, one line each:
//                                            held <function>
//   fail <function> <nth> <error>          the nth call of the stand-in <function> from now
//                                          (every call from now with nth 0) fails with the
//                                          Windows error <error> (1..0xFFFFFFFF), as the
//                                          fault plan fails it: ERROR_DISK_FULL (112) on
//                                          WriteFile is a full file system;
//                                            failing <function> <nth> <error>
//   clear faults                           every hold not yet reached and every failure go;
//                                            faults cleared
//
// The pattern is a function of the seed and the byte's offset on the disk only
// (control_pattern_byte), so a range can be verified in parts or inside a larger write.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr size_t kMaxControlRequest = 4096;
// Where the machine serves it, under its root folder.
inline constexpr char kControlSocketName[] = "sim/control.sock";

struct ControlRequest {
  enum class Command {
    kList,
    kWrite,
    kVerify,
    kFlush,
    kRemoveController,
    kInsertController,
    kRemoveDisk,
    kInsertDisk,
    kStallController,
    kHold,
    kHeld,
    kFail,
    kClearFaults
  };
  Command command = Command::kList;
  std::string disk;         // write, verify, flush, remove/insert disk
  uint64_t offset = 0;      // write, verify
  uint64_t length = 0;      // write, verify
  uint64_t seed = 0;        // write, verify
  uint64_t controller = 0;  // remove/insert/stall controller
  bool on_inbox = false;    // insert controller: back on the inbox driver
  std::string function;     // hold, fail
  uint64_t nth = 0;         // hold, fail
  uint64_t error = 0;       // fail
  uint64_t seconds = 0;     // hold
  uint64_t milliseconds = 0;  // stall
};

// Reads one request as it arrived on the socket (the line with or without its '\n').
// False with a reason that names the offending word and says what to give instead.
bool parse_control_request(std::span<const uint8_t> bytes, ControlRequest* request, std::string* error);

// The request line for `request` (with its '\n'), as parse_control_request reads it.
std::string format_control_request(const ControlRequest& request);

// The byte of the pattern of `seed` at byte `offset` of a disk.
uint8_t control_pattern_byte(uint64_t seed, uint64_t offset);
// Fills `out` with the pattern of `seed` from byte `offset` on.
void fill_control_pattern(uint64_t seed, uint64_t offset, std::span<uint8_t> out);

// A reply as a client reads it.
struct ControlReply {
  bool ok = false;
  std::vector<std::string> lines;  // the data lines, without the status line
  std::string error;               // the status line's reason when !ok
};

// Splits the text of a reply; a reply without a status line (a connection that ended
// early) is an error.
ControlReply parse_control_reply(std::string_view text);

// Connects to the socket at `socket_path`, sends `request_line` and reads the whole
// reply. False with a reason (naming the socket) when the exchange itself fails; the
// reply may still be an error of the machine's.
bool control_exchange(const std::string& socket_path, std::string_view request_line, ControlReply* reply,
                      std::string* error);

}  // namespace sim
