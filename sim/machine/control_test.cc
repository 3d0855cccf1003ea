/*
 * These tests drive the control commands of a simulated machine and check the effect from another
 * side: Win32 calls on the same disks, the storage stack's state or the journal of calls. Most
 * hand a request line to answer_control_request() through ask(), so no thread or socket is
 * involved. The server tests go over a Unix socket instead, with control_exchange() or a
 * hand-written client. Nearly all build one ScopedMachine and keep it current while requests run,
 * because the commands act on the current machine; the last test makes a second one current and
 * expects a refusal.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/control_protocol.h"
#include "sim/machine/control_server.h"
#include "sim/machine/description.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/win32/win32.h"

namespace sim {
namespace {

using nlohmann::json;

// The default machine with controller 1's namespace in 4096-byte blocks (the others and
// the SCSI disks have 512-byte blocks).
json description_with_4k_disk() {
  json d = default_description();
  // A shift of 12 gives blocks of 1 << 12 = 4096 bytes, and 1048576 of them make 4294967296 bytes.
  // That is the size of SCSI disk 1 too, so the list test tells the two apart by block size.
  d["nvme_controllers"][1]["namespaces"][0]["lba_shift"] = 12;
  d["nvme_controllers"][1]["namespaces"][0]["blocks"] = 1048576;
  return d;
}

// Passes the bytes with their length, so a request holding a zero byte arrives whole. No newline
// is needed here, since there is no stream to cut into lines.
ControlReply ask(Machine& m, const std::string& line) {
  const std::string answer =
      answer_control_request(m, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  return parse_control_reply(answer);
}

// Index 1 is the 4 GiB SCSI disk. The tests write there and leave SCSI disk 0 alone.
std::string data_disk(Machine& m) { return narrow(m.storage().scsi_disk_path(1)); }
std::string nvme_disk(Machine& m, size_t i) { return narrow(m.storage().nvme_disk_path(i)); }

// Reads bytes of a disk as any application would, apart from the door.
std::vector<uint8_t> read_disk(const std::string& path, uint64_t offset, size_t size) {
  // Sharing both reads and writes lets this open succeed beside other handles to the same disk. A
  // failure is only an EXPECT, because gtest's ASSERT macros need a function that returns void.
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  std::vector<uint8_t> data(size);
  // SetFilePointer takes a 64-bit position in two halves. With the high half given, the low one
  // counts as unsigned, so an offset whose bit 31 is set still lands right although the cast makes
  // it negative.
  LONG high = static_cast<LONG>(offset >> 32);
  SetFilePointer(h, static_cast<LONG>(offset), &high, FILE_BEGIN);
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, data.data(), static_cast<DWORD>(size), &got, nullptr));
  // A read can succeed and still return fewer bytes; the untouched tail of the vector would then
  // be zeros and could pass for disk content.
  EXPECT_EQ(got, size);
  CloseHandle(h);
  return data;
}

void write_disk(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  // ASSERT leaves this helper only. The calling test goes on, marked as failed, with the disk
  // unchanged.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  LONG high = static_cast<LONG>(offset >> 32);
  SetFilePointer(h, static_cast<LONG>(offset), &high, FILE_BEGIN);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr));
  CloseHandle(h);
}

// A pattern byte depends on the seed and its absolute offset, not on where a fill began. Transfers
// can therefore be cut into pieces, and any part of a written range can be verified alone.
TEST(ControlPatternTest, AnyPieceEqualsTheBytesAtItsOffsets) {
  for (const uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{0xDEADBEEF}}) {
    // Offsets 3 and 2^40 + 5 start off any alignment, and the second needs more than 32 bits. The
    // odd length of 29 leaves a partial end for a fill that works in larger units.
    for (const uint64_t offset : {uint64_t{0}, uint64_t{3}, uint64_t{4096}, uint64_t{(1ull << 40) + 5}}) {
      std::vector<uint8_t> piece(29);
      fill_control_pattern(seed, offset, piece);
      for (size_t i = 0; i < piece.size(); ++i) {
        ASSERT_EQ(piece[i], control_pattern_byte(seed, offset + i)) << "seed " << seed << " offset " << offset + i;
      }
    }
  }
  // Seeds and places differ.
  std::vector<uint8_t> a(4096), b(4096), c(4096);
  fill_control_pattern(1, 0, a);
  fill_control_pattern(2, 0, b);
  fill_control_pattern(1, 4096, c);
  // The different seed shows that stale data of another write is told apart; the different offset
  // shows that data landing in the wrong place is.
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
}

// Formats a request and parses it back, then parses a line that the formatter would not write, so
// both the round trip and the looser input rules are held.
TEST(ControlRequestTest, RequestLinesReadBack) {
  ControlRequest r;
  r.command = ControlRequest::Command::kWrite;
  r.disk = "\\\\?\\scsi#disk&ven_msft#x";
  r.offset = 4096;
  r.length = 1 << 20;
  r.seed = 7;
  const std::string line = format_control_request(r);
  ControlRequest back;
  std::string error;
  ASSERT_TRUE(
      parse_control_request(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()), &back, &error))
      << error;
  EXPECT_EQ(back.command, r.command);
  EXPECT_EQ(back.disk, r.disk);
  EXPECT_EQ(back.offset, r.offset);
  EXPECT_EQ(back.length, r.length);
  EXPECT_EQ(back.seed, r.seed);

  // One line with a tab, a doubled space, both spellings of the hex prefix and a CRLF ending. The
  // seed is the largest 64-bit value; one more, 18446744073709551616, is among the refused
  // requests below.
  const std::string hex = "verify\tp  0x1000 0X200 0xffffffffffffffff\r\n";
  ASSERT_TRUE(parse_control_request(std::span(reinterpret_cast<const uint8_t*>(hex.data()), hex.size()), &back, &error))
      << error;
  EXPECT_EQ(back.command, ControlRequest::Command::kVerify);
  EXPECT_EQ(back.offset, 0x1000u);
  EXPECT_EQ(back.length, 0x200u);
  EXPECT_EQ(back.seed, UINT64_MAX);

  ControlRequest stall;
  stall.command = ControlRequest::Command::kStallController;
  stall.controller = 3;
  stall.milliseconds = 7000;
  const std::string stall_line = format_control_request(stall);
  // The same `back` is parsed into again, so these checks also show that the stall fields replace
  // what the verify request left.
  ASSERT_TRUE(parse_control_request(std::span(reinterpret_cast<const uint8_t*>(stall_line.data()), stall_line.size()),
                                    &back, &error))
      << error;
  EXPECT_EQ(back.command, stall.command);
  EXPECT_EQ(back.controller, 3u);
  EXPECT_EQ(back.milliseconds, 7000u);
}

// Every refused request: a reason naming what is wrong, and nothing written.
TEST(ControlRequestTest, RefusedRequestsSayWhyAndWriteNothing) {
  ScopedMachine m(description_with_4k_disk());
  const std::string data = data_disk(m.machine());  // 4 GiB, 512-byte blocks
  const std::string nvme4k = nvme_disk(m.machine(), 1);
  struct Case {
    std::string request;
    std::string reason;
  };
  // Each reason is a part of the error text, not all of it. At the disk's end, 4294966784 + 1024
  // is 4294967808, 512 bytes past 4294967296. The range at 0xFFFFFFFFFFFFFE00 of 0x400 bytes needs
  // its own check: its 64-bit sum wraps to 0x200, which would look like a place inside the disk.
  // The zero byte after "list" needs the constructor with a length, as a plain literal would end
  // before it.
  const std::vector<Case> cases = {
      {"", "empty request"},
      {"   \n", "empty request"},
      {"format c:", "unknown command \"format\""},
      {"list all", "\"list\" takes no arguments"},
      {"write " + data + " 0 4096", "takes <disk path> <offset> <length> <seed>"},
      {"write " + data + " 0 4096 1 2", "takes <disk path> <offset> <length> <seed>"},
      {"write " + data + " zero 4096 1", "offset \"zero\" is not a number"},
      {"write " + data + " 0 -512 1", "length \"-512\" is not a number"},
      {"write " + data + " 0 512 18446744073709551616", "seed \"18446744073709551616\" is not a number"},
      {"write " + data + " 0x 512 1", "offset \"0x\" is not a number"},
      {"write " + data + " 0 0 1", "length 0"},
      {"write " + data + " 0xFFFFFFFFFFFFFE00 0x400 1", "end past 2^64"},
      {"write \\\\?\\no#such#disk 0 512 1", "no disk \\\\?\\no#such#disk on the machine"},
      {"write C:\\Windows\\notepad.exe 0 512 1", "no disk C:\\Windows\\notepad.exe"},
      {"write " + data + " 4294966784 1024 1", "end past its end at 4294967296"},
      {"write " + data + " 4294967296 512 1", "end past its end"},
      {"write " + data + " 100 512 1", "multiples of its block size, 512 bytes"},
      {"write " + data + " 1048576 1048577 1", "multiples of its block size, 512 bytes"},
      {"write " + nvme4k + " 512 4096 1", "multiples of its block size, 4096 bytes"},
      {"write " + nvme4k + " 0 6144 1", "multiples of its block size, 4096 bytes"},
      {"remove gizmo 1", "unknown device kind \"gizmo\""},
      {"remove controller 6", "no controller 6: the machine has 6"},
      {"insert controller x", "controller index \"x\" is not a number"},
      {"insert controller 0 raid", "unknown word \"raid\" after the controller index"},
      {"remove controller 0 inbox", "takes controller <index> or disk <disk path>"},
      {"remove disk \\\\?\\no#such#disk", "is not a disk of the storage stack"},
      {"remove", "takes controller <index> or disk <disk path>"},
      {"flush", "\"flush\" takes <disk path>"},
      {"flush \\\\?\\no#such#disk", "no disk \\\\?\\no#such#disk on the machine"},
      {"stall controller 0", "takes controller <index> <milliseconds>"},
      {"stall disk 0 10", "unknown device kind \"disk\""},
      {"stall controller 6 10", "no controller 6: the machine has 6"},
      {"stall controller 0 3600001", "milliseconds 3600001"},
      {"held now", "\"held\" takes no arguments"},
      {"hold CreateFileW 1", "takes <function> <nth> <seconds>"},
      {"hold CreateFileW 0 5", "nth 0"},
      {"hold CreateFileW 1 0", "seconds 0"},
      {"hold CreateFileW 1 3601", "seconds 3601"},
      {"fail WriteFile 1", "takes <function> <nth> <error>"},
      {"fail WriteFile 1 0", "error 0"},
      {"fail WriteFile 1 4294967296", "error 4294967296"},
      {"clear", "\"clear\" takes faults"},
      {"clear holds", "unknown thing to clear \"holds\""},
      {std::string("list\0", 5), "control character (byte 0 at 4)"},
      {"list\nlist", "control character (byte 10 at 4)"},
      {std::string(kMaxControlRequest + 1, 'l'), "request of more than 4096 bytes"},
  };
  // Empties the journal so that the counts after the loop cover the refused requests alone.
  m->journal().clear();
  for (const Case& c : cases) {
    // The requests run in turn on one machine, so one that was wrongly carried out would also show
    // in the state checked after the loop. Failure messages are cut to 80 characters for the
    // oversized request's sake.
    const ControlReply reply = ask(m.machine(), c.request);
    EXPECT_FALSE(reply.ok) << c.request.substr(0, 80);
    EXPECT_NE(reply.error.find(c.reason), std::string::npos) << c.request.substr(0, 80) << " -> " << reply.error;
    EXPECT_TRUE(reply.lines.empty()) << c.request.substr(0, 80);
  }
  // No read or write call at all means that a range is checked in full before the first transfer;
  // a request is not half done and then refused.
  EXPECT_EQ(m->journal().count("WriteFile"), 0u);
  EXPECT_EQ(m->journal().count("ReadFile"), 0u);
  // "remove controller 0 inbox" names a real controller and is wrong only in its last word, so it
  // must not take the controller away.
  EXPECT_TRUE(m->storage().controller_present(0));

  // The accepted neighbour of the refusals.
  EXPECT_TRUE(ask(m.machine(), "write " + data + " 0 1049088 1").ok);
  EXPECT_TRUE(ask(m.machine(), "write " + nvme4k + " 4096 8192 1").ok);
  // Zero milliseconds is a valid stall, unlike a length of 0 or a hold of 0 seconds.
  const ControlReply stalled = ask(m.machine(), "stall controller 0 0");
  EXPECT_TRUE(stalled.ok) << stalled.error;
  EXPECT_EQ(stalled.lines, std::vector<std::string>{"controller 0 stalled 0"});
}

// A held call waits before it does anything and shows while it waits; the calls before it
// and after it do not wait.
TEST(ControlHoldTest, TheNthCallWaitsAndShowsWhileItWaits) {
  ScopedMachine m;
  ASSERT_TRUE(ask(m.machine(), "held").lines.empty());
  // The second call is to wait for one second, which leaves the polling below time to catch it.
  const ControlReply hold = ask(m.machine(), "hold GetWindowsDirectoryW 2 1");
  ASSERT_TRUE(hold.ok) << hold.error;
  EXPECT_EQ(hold.lines, std::vector<std::string>{"holding GetWindowsDirectoryW 2"});

  WCHAR folder[MAX_PATH] = {};
  EXPECT_GT(GetWindowsDirectoryW(folder, MAX_PATH), 0u);
  EXPECT_TRUE(ask(m.machine(), "held").lines.empty()) << "the first call passed";
  std::atomic<bool> returned{false};
  // A held call blocks its caller, so it is made on a thread of its own while this one goes on
  // asking. That also shows that requests are answered during a hold.
  std::thread second([&] {
    WCHAR again[MAX_PATH] = {};
    GetWindowsDirectoryW(again, MAX_PATH);
    returned.store(true);
  });
  bool seen = false;
  // Polls up to 500 times with a millisecond between tries. Stopping once the call has returned
  // ends the loop early when nothing was held, and `seen` then stays false.
  for (int i = 0; i < 500 && !seen && !returned.load(); ++i) {
    seen = ask(m.machine(), "held").lines == std::vector<std::string>{"held GetWindowsDirectoryW"};
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joining waits out the rest of the hold, so the next "held" request must find nothing.
  second.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(ask(m.machine(), "held").lines.empty()) << "done waiting";
  // The held call is counted once, like one that did not wait.
  EXPECT_EQ(m->journal().count("GetWindowsDirectoryW"), 2u);
}

// A failure asked for over the socket fails the stand-in's call as the fault plan fails it:
// the nth call once, or every call with nth 0, until the faults are cleared.
TEST(ControlFailTest, TheNthOrEveryCallFailsUntilCleared) {
  ScopedMachine m;
  WCHAR folder[MAX_PATH] = {};
  const ControlReply once = ask(m.machine(), "fail GetWindowsDirectoryW 2 5");
  ASSERT_TRUE(once.ok) << once.error;
  EXPECT_EQ(once.lines, std::vector<std::string>{"failing GetWindowsDirectoryW 2 5"});
  // Call 1 passes, call 2 returns 0 with error 5, and call 3 passes again because the failure
  // applied to one call.
  EXPECT_GT(GetWindowsDirectoryW(folder, MAX_PATH), 0u);
  EXPECT_EQ(GetWindowsDirectoryW(folder, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), 5u);
  EXPECT_GT(GetWindowsDirectoryW(folder, MAX_PATH), 0u) << "used up";

  // For "fail", nth 0 means every call, whereas "hold" refuses nth 0. Three failures in a row show
  // that it is not used up by the first.
  ASSERT_TRUE(ask(m.machine(), "fail GetWindowsDirectoryW 0 112").ok);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GetWindowsDirectoryW(folder, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), 112u);
  }
  const ControlReply cleared = ask(m.machine(), "clear faults");
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_EQ(cleared.lines, std::vector<std::string>{"faults cleared"});
  // Without the clearing this call would fail with 112 like the three before it.
  EXPECT_GT(GetWindowsDirectoryW(folder, MAX_PATH), 0u);
}

TEST(ControlListTest, ShowsControllersAndDisksAsTheStorageStackHasThem) {
  ScopedMachine m(description_with_4k_disk());
  std::string error;
  ASSERT_TRUE(m->storage().set_bound(5, true, &error)) << error;  // on the RAID driver: no disk
  const ControlReply reply = ask(m.machine(), "list");
  ASSERT_TRUE(reply.ok) << reply.error;
  std::vector<std::string> controllers, disks;
  // Whatever does not start with "controller " counts as a disk line, so an unexpected line would
  // upset the count of disks below.
  for (const std::string& line : reply.lines) (line.rfind("controller ", 0) == 0 ? controllers : disks).push_back(line);
  ASSERT_EQ(controllers.size(), 6u);
  EXPECT_EQ(controllers[0], "controller 0 present inbox KVSIM0001 " + narrow(m->storage().controller_path(0)));
  // Controller 5 keeps its line while on the RAID driver; only its disk leaves the list.
  EXPECT_EQ(controllers[5].rfind("controller 5 present raid KVSIM0006 ", 0), 0u) << controllers[5];
  // The two SCSI disks, then the NVMe disks of controllers 0 to 4.
  ASSERT_EQ(disks.size(), 7u);
  // A disk line gives the number, the path, the size in bytes, the block size, the bus and the
  // name. 68719476736 bytes are 64 GiB.
  EXPECT_EQ(disks[0], "disk 0 " + narrow(m->storage().scsi_disk_path(0)) + " 68719476736 512 scsi Msft Virtual Disk");
  EXPECT_EQ(disks[1], "disk 1 " + data_disk(m.machine()) + " 4294967296 512 scsi Msft Virtual Disk");
  // "disk 2 " is 7 characters, so exactly the number and the path are compared here.
  EXPECT_EQ(disks[2].substr(0, 7 + nvme_disk(m.machine(), 0).size()), "disk 2 " + nvme_disk(m.machine(), 0));
  // Disk 3 belongs to controller 1, whose namespace the description changed to 1048576 blocks of
  // 4096 bytes.
  EXPECT_NE(disks[3].find(" 4294967296 4096 nvme "), std::string::npos) << disks[3];
}

TEST(ControlTransferTest, PatternWrittenThroughTheStackVerifiesAndAChangedByteIsFound) {
  ScopedMachine m(description_with_4k_disk());
  struct Disk {
    std::string path;
    uint64_t offset;
    uint64_t length;
    uint64_t block;
  };
  // Pieces of 1 MiB: a range of several, not starting at a piece boundary, with a tail.
  const Disk disks[] = {{data_disk(m.machine()), 3 * 512, 3 * (1 << 20) + 7 * 512, 512},
                        {nvme_disk(m.machine(), 0), 1 << 30, 64 * 512, 512},
                        {nvme_disk(m.machine(), 1), 4096, (1 << 20) + 4096, 4096}};
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.path);
    const std::string range = d.path + " " + std::to_string(d.offset) + " " + std::to_string(d.length);
    const ControlReply written = ask(m.machine(), "write " + range + " 42");
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.lines, std::vector<std::string>{"written " + std::to_string(d.length) + " " +
                                                      std::to_string(d.offset) + " " + d.path});

    // On the disk, as another reader sees it, with the blocks around it untouched.
    const size_t margin = static_cast<size_t>(d.block);
    const std::vector<uint8_t> seen = read_disk(d.path, d.offset - margin, static_cast<size_t>(d.length) + 2 * margin);
    ASSERT_EQ(seen.size(), d.length + 2 * margin);
    std::vector<uint8_t> want(static_cast<size_t>(d.length));
    // The expected bytes are computed from the offset on the disk, so data shifted by even one
    // block would not match.
    fill_control_pattern(42, d.offset, want);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), seen.begin() + static_cast<ptrdiff_t>(margin)));
    // Nothing else has written to this machine's disks, so the blocks around the range still read
    // as zeros. A transfer rounded outward would leave pattern bytes there.
    EXPECT_EQ(std::count(seen.begin(), seen.begin() + static_cast<ptrdiff_t>(margin), 0),
              static_cast<ptrdiff_t>(margin));
    EXPECT_EQ(std::count(seen.end() - static_cast<ptrdiff_t>(margin), seen.end(), 0), static_cast<ptrdiff_t>(margin));

    const ControlReply verified = ask(m.machine(), "verify " + range + " 42");
    EXPECT_TRUE(verified.ok) << verified.error;
    EXPECT_EQ(verified.lines, std::vector<std::string>{"verified " + std::to_string(d.length) + " " +
                                                       std::to_string(d.offset) + " " + d.path});

    // Another seed differs at once; a part of the range verifies on its own.
    const ControlReply other = ask(m.machine(), "verify " + range + " 43");
    EXPECT_FALSE(other.ok);
    ASSERT_EQ(other.lines.size(), 1u);
    // Only "mismatch " (9 characters) and the offset are compared. The offset is the start of the
    // range, because the very first byte already differs under seed 43.
    EXPECT_EQ(other.lines[0].substr(0, 9 + std::to_string(d.offset).size()), "mismatch " + std::to_string(d.offset));
    const uint64_t block = d.block;
    // Leaves out the first and last block. For the third disk that is offset 8192 and length
    // 1044480, so the check starts away from where the write did.
    EXPECT_TRUE(ask(m.machine(), "verify " + d.path + " " + std::to_string(d.offset + block) + " " +
                                     std::to_string(d.length - 2 * block) + " 42")
                    .ok);

    // One byte changed behind the door's back, in the last piece: the first difference.
    const uint64_t bad = d.offset + d.length - block + 17;
    const uint64_t bad_block = bad / block * block;
    // Reads the whole block, changes one byte and writes the block back, so the neighbours stay as
    // they were and the disk sees only full blocks.
    std::vector<uint8_t> one = read_disk(d.path, bad_block, block);
    const uint8_t was = one[bad - bad_block];
    // XOR with a value that is not zero changes the byte whatever it was, so the mismatch cannot
    // fail to appear by chance.
    one[bad - bad_block] ^= 0x5A;
    write_disk(d.path, bad_block, one);
    const ControlReply changed = ask(m.machine(), "verify " + range + " 42");
    EXPECT_FALSE(changed.ok);
    char expect_line[96];
    // The line gives the offset, then the byte found on the disk, then the byte the pattern
    // expects.
    std::snprintf(expect_line, sizeof(expect_line), "mismatch %llu 0x%02x 0x%02x", static_cast<unsigned long long>(bad),
                  static_cast<unsigned>(was ^ 0x5A), static_cast<unsigned>(was));
    EXPECT_EQ(changed.lines, std::vector<std::string>{expect_line});
    EXPECT_NE(changed.error.find("byte " + std::to_string(bad)), std::string::npos) << changed.error;
  }
}

TEST(ControlPresenceTest, RemovedDevicesAreGoneForTheStorageStackAndComeBackWithTheirData) {
  ScopedMachine m;
  const std::string nvme0 = nvme_disk(m.machine(), 0);
  const std::string data = data_disk(m.machine());
  // Each disk gets a pattern with its own seed before it is removed, so a later verify proves that
  // its own data came back.
  ASSERT_TRUE(ask(m.machine(), "write " + nvme0 + " 0 65536 9").ok);
  ASSERT_TRUE(ask(m.machine(), "write " + data + " 0 65536 10").ok);
  // Tells whether an application could open the path now, independent of what the "list" command
  // says.
  const auto opens = [](const std::string& path) {
    HANDLE h =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  };
  // Asks for a fresh list each time, so the answer follows every removal and return.
  const auto listed = [&](const std::string& word) {
    for (const std::string& line : ask(m.machine(), "list").lines) {
      if (line.find(word) != std::string::npos) return true;
    }
    return false;
  };

  ControlReply r = ask(m.machine(), "remove controller 0");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.lines, std::vector<std::string>{"controller 0 removed"});
  EXPECT_FALSE(m->storage().controller_present(0));
  EXPECT_FALSE(opens(nvme0));
  EXPECT_FALSE(opens(narrow(m->storage().controller_path(0))));
  // A removed controller still has a line, marked as removed, while its disk disappears from the
  // list altogether.
  EXPECT_TRUE(listed("controller 0 removed"));
  EXPECT_FALSE(listed(nvme0));
  // The error is about a missing disk, not a mismatch: the path is looked up before any data is
  // compared.
  r = ask(m.machine(), "verify " + nvme0 + " 0 65536 9");
  EXPECT_NE(r.error.find("no disk " + nvme0), std::string::npos) << r.error;
  EXPECT_TRUE(ask(m.machine(), "remove controller 0").ok);  // already away: stays away

  r = ask(m.machine(), "insert controller 0");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(opens(nvme0));
  EXPECT_TRUE(ask(m.machine(), "verify " + nvme0 + " 0 65536 9").ok);

  // A controller of the RAID driver brought back on the inbox driver.
  std::string error;
  // The controller must be on the RAID driver before it is removed; otherwise its return on the
  // inbox driver would prove no change.
  ASSERT_TRUE(m->storage().set_bound(1, true, &error)) << error;
  ASSERT_TRUE(ask(m.machine(), "remove controller 1").ok);
  r = ask(m.machine(), "insert controller 1 inbox");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.lines, std::vector<std::string>{"controller 1 present"});
  EXPECT_FALSE(m->nvme().bound_to_raid(1));
  EXPECT_TRUE(listed("controller 1 present inbox"));

  r = ask(m.machine(), "remove disk " + data);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(opens(data));
  EXPECT_FALSE(listed(data));
  // This refusal matters for the last check too: had the 512 bytes of seed 1 reached the disk, the
  // verify with seed 10 would fail.
  EXPECT_FALSE(ask(m.machine(), "write " + data + " 0 512 1").ok);
  ASSERT_TRUE(ask(m.machine(), "insert disk " + data).ok);
  EXPECT_TRUE(ask(m.machine(), "verify " + data + " 0 65536 10").ok);
}

// A raw client: sends `bytes` (and closes its sending side when asked), returns the reply.
std::string raw_exchange(const std::string& path, const std::string& bytes, bool close_sending) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure starts as zeros and the last byte is left out of the copy, so the path stays
  // terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error return. Without it SIGPIPE
    // would end the whole test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the machine may answer and close before reading it all
    sent += static_cast<size_t>(n);
  }
  // Closes only the sending half: the server sees the end of the input while the reply can still
  // be read.
  if (close_sending) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  // The reply has no length in front; it ends when the server closes the connection and recv()
  // returns 0.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

TEST(ControlServerTest, ServesRequestsOverItsSocketAtOnce) {
  ScopedMachine m;
  const std::string path = m.root() + "/sim/control.sock";
  std::string error;
  std::unique_ptr<ControlServer> server = ControlServer::start(m.machine(), path, &error);
  ASSERT_TRUE(server) << error;

  // A second server on the same socket is refused while the first serves.
  EXPECT_FALSE(ControlServer::start(m.machine(), path, &error));
  EXPECT_NE(error.find("another process serves it"), std::string::npos) << error;

  ControlReply reply;
  ASSERT_TRUE(control_exchange(path, "list", &reply, &error)) << error;
  EXPECT_TRUE(reply.ok) << reply.error;
  // Six controllers and eight disks: two SCSI and one for each controller, as none is on the RAID
  // driver here.
  EXPECT_EQ(reply.lines.size(), 6u + 8u);

  // Several clients at once, each on its own disk, while controllers leave and return.
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  // Starts at 2 so that no client uses the disk of controller 0, which another thread removes and
  // inserts meanwhile. The index is also the seed, so data that went to another client's disk
  // would not verify.
  for (size_t i = 2; i < 6; ++i) {
    clients.emplace_back([&, i] {
      const std::string range = nvme_disk(m.machine(), i) + " 0 262144 " + std::to_string(i);
      ControlReply r;
      std::string e;
      for (const char* what : {"write ", "verify "}) {
        // Each request has its own connection, and the verify is sent only after the write was
        // answered.
        if (!control_exchange(path, what + range + "\n", &r, &e) || !r.ok) ++failures;
      }
    });
  }
  clients.emplace_back([&] {
    ControlReply r;
    std::string e;
    for (int k = 0; k < 4; ++k) {
      // Runs remove, insert, remove, insert, so controller 0 is back at the end.
      if (!control_exchange(path, k % 2 ? "insert controller 0" : "remove controller 0", &r, &e) || !r.ok) ++failures;
    }
  });
  // The threads use the local variables by reference, so they are joined before the count is read.
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Too long a line is refused without waiting for its end; a line without its newline is
  // taken when the client stops sending.
  EXPECT_NE(raw_exchange(path, std::string(3 * kMaxControlRequest, 'x'), false).find("request of more than 4096 bytes"),
            std::string::npos);
  // The first 20 characters are exactly "error: no controller".
  EXPECT_EQ(raw_exchange(path, "remove controller 9", true).substr(0, 20), "error: no controller");
  // Only the first line counts.
  EXPECT_EQ(raw_exchange(path, "insert controller 0\nremove controller 0\n", true), "controller 0 present\nok\n");
  EXPECT_TRUE(m->storage().controller_present(0));

  server->stop();
  struct stat st {};
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket file stays after stop";
  EXPECT_FALSE(control_exchange(path, "list", &reply, &error));
  EXPECT_NE(error.find("is the machine running?"), std::string::npos) << error;

  // A socket file left behind by a process that ended is taken over.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  // bind() creates the socket file and close() does not remove it, which leaves the same trace as
  // a process that ended without cleaning up.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(stale);
  // The new server starts before the assignment destroys the old one, whose destructor calls
  // stop() a second time. That call must not remove the new socket file, or the exchange below
  // could not connect.
  server = ControlServer::start(m.machine(), path, &error);
  ASSERT_TRUE(server) << error;
  ASSERT_TRUE(control_exchange(path, "list\n", &reply, &error)) << error;
  EXPECT_TRUE(reply.ok);
}

TEST(ControlServerTest, AMachineThatIsNotCurrentRefusesItsRequests) {
  ScopedMachine first;
  // Taken while `first` is current; the reference stays good after `second` takes over, as `first`
  // lives until the test ends.
  Machine& machine = first.machine();
  ScopedMachine second;  // now current
  const ControlReply reply = ask(machine, "remove controller 0");
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.error.find("not the current one"), std::string::npos) << reply.error;
  // The refusal comes before any change: the machine that was asked keeps its controller.
  EXPECT_TRUE(machine.storage().controller_present(0));
}

}  // namespace
}  // namespace sim
