/*
 * Serves a machine's control requests on a Unix socket and carries them out. An acceptor thread
 * takes connections and gives each served one its own thread, which reads a line, passes it to
 * answer_control_request, sends the text back and closes. Disk transfers go through the Win32
 * calls an application would make, other requests mostly through the machine's own objects. The
 * connection list has no lock: the acceptor uses it while it runs, the stopping thread only after
 * joining the acceptor, so stop_accepting must come before reap there.
 */
#include "sim/machine/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/block_device.h"
#include "sim/machine/machine.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/nvme/controller.h"
#include "sim/win32/win32.h"

namespace sim {

namespace {

// Connections served at once; more are answered with an error at once.
constexpr size_t kMaxConnections = 16;
// A client has this long to send its request line.
constexpr int kRequestSeconds = 10;
// Transfers go to the disk in pieces of this size (or one block, when larger).
constexpr uint64_t kPiece = 1 << 20;
// At most this much beyond the request line is read and dropped before a connection closes.
constexpr size_t kDrainLimit = 1 << 20;

// The prefix and the newline are what parse_control_reply looks for in the last line of an answer,
// so this text has to come last and why must hold no newline of its own.
std::string status_error(const std::string& why) { return "error: " + why + "\n"; }

// The number is in the text even for codes that have no name here, so error 112 still reads as
// "Windows error 112".
std::string windows_error_text(DWORD error) {
  const char* name = nullptr;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      name = "not found";
      break;
    case ERROR_ACCESS_DENIED:
      name = "access denied";
      break;
    case ERROR_SHARING_VIOLATION:
      name = "sharing violation: another program holds the disk";
      break;
    case ERROR_INVALID_PARAMETER:
      name = "invalid parameter";
      break;
    case ERROR_INVALID_FUNCTION:
      name = "invalid function";
      break;
    case ERROR_DEVICE_NOT_CONNECTED:
      name = "device not connected";
      break;
    case ERROR_IO_DEVICE:
      name = "I/O device error";
      break;
    case ERROR_WRITE_PROTECT:
      name = "write protected";
      break;
    default:
      break;
  }
  std::string text = "Windows error " + std::to_string(error);
  if (name) text += std::string(" (") + name + ")";
  return text;
}

// A disk of the machine as an application finds it: an active disk interface of a
// present device, opened and asked.
struct DiskEntry {
  std::u16string path;
  uint32_t number = 0;
  uint64_t bytes = 0;
  // Stays 1 when the handler is no BlockDevice, and any range then counts as whole blocks. It
  // serves as a divisor in answer_transfer, so it must not be 0.
  uint32_t block = 1;
  uint32_t bus = 0;
  std::string model;
  // Identifies the disk: find_disk takes two paths served by the same handler object as one disk.
  std::shared_ptr<DeviceHandler> handler;
};

// Owns a Win32 handle and closes it when the scope ends, on early returns too. Copying is off
// because two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, some other Win32 calls as null; neither
  // value may be closed.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Reads a string of a storage descriptor through the 32-bit offset stored at offset_at. The result
// is empty when that field lies outside the bytes received, is 0 (the device gives no such string)
// or points past the end. Padding goes from both ends: " Disk  " becomes "Disk".
std::string descriptor_text(const std::vector<uint8_t>& d, size_t offset_at) {
  if (offset_at + 4 > d.size()) return {};
  uint32_t at = 0;
  std::memcpy(&at, d.data() + offset_at, 4);
  if (at == 0 || at >= d.size()) return {};
  std::string text;
  // Stops at the end of the data as well as at a NUL, so an unterminated string is cut there.
  for (size_t i = at; i < d.size() && d[i] != 0; ++i) text.push_back(static_cast<char>(d[i]));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  return text;
}

const char* bus_name(uint32_t bus) {
  switch (bus) {
    case BusTypeScsi:
      return "scsi";
    case BusTypeSas:
      return "sas";
    case BusTypeNvme:
      return "nvme";
    default:
      return "other";
  }
}

// Asks an opened disk its number, length and identity; false when it does not answer.
bool ask_disk(HANDLE h, DiskEntry* e) {
  DWORD got = 0;
  STORAGE_DEVICE_NUMBER number{};
  // Number and length are required, the descriptor further down is not. Without it the disk is
  // still listed, with bus 0 shown as "other" and its missing model as "-".
  if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &got, nullptr)) {
    return false;
  }
  GET_LENGTH_INFORMATION length{};
  if (!DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length), &got, nullptr)) {
    return false;
  }
  e->number = number.DeviceNumber;
  e->bytes = static_cast<uint64_t>(length.Length.QuadPart);
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  std::vector<uint8_t> d(1024);
  if (DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), d.data(), static_cast<DWORD>(d.size()),
                      &got, nullptr) &&
      got >= sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
    // Cut to the bytes the call filled, so that descriptor_text's bounds checks refuse offsets
    // into the zeroed rest.
    d.resize(got);
    uint32_t bus = 0;
    std::memcpy(&bus, d.data() + offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType), 4);
    e->bus = bus;
    const std::string vendor = descriptor_text(d, offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset));
    const std::string product = descriptor_text(d, offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset));
    e->model = vendor.empty() ? product : vendor + " " + product;
  }
  return true;
}

// Opens and asks the disks afresh at each call, so the result holds the disks that could be opened
// for reading at that moment. find_disk searches this list, so the transfer and flush commands
// reach the same disks that "list" shows.
std::vector<DiskEntry> list_disks(Machine& machine) {
  std::vector<DiskEntry> disks;
  DeviceTree& tree = machine.devices();
  for (uint32_t devinst : tree.devices()) {
    for (const InterfaceInfo& itf : tree.interfaces(devinst)) {
      if (std::memcmp(&itf.interface_class, &GUID_DEVINTERFACE_DISK, sizeof(GUID)) != 0) continue;
      if (!itf.active || !itf.device_present) continue;
      const auto served = machine.device_registry().find(itf.path);
      if (!served) continue;
      DiskEntry e;
      e.path = itf.path;
      e.handler = served->handler;
      if (const auto* blocks = dynamic_cast<const BlockDevice*>(served->handler.get())) e.block = blocks->block_bytes();
      Handle h(CreateFileW(reinterpret_cast<LPCWSTR>(itf.path.c_str()), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
      // Gone meanwhile, or held by a program that shares it with no reader.
      if (!h.valid() || !ask_disk(h.get(), &e)) continue;
      disks.push_back(std::move(e));
    }
  }
  // Put in order of disk number, whatever order the device tree gives.
  std::sort(disks.begin(), disks.end(), [](const DiskEntry& a, const DiskEntry& b) { return a.number < b.number; });
  return disks;
}

// The listed disk that the path names (its interface path, or another path the same disk
// is served at, such as \\.\PHYSICALDRIVEn).
std::optional<DiskEntry> find_disk(Machine& machine, const std::string& path) {
  const auto served = machine.device_registry().find(widen(path));
  if (!served) return std::nullopt;
  for (DiskEntry& e : list_disks(machine)) {
    if (e.handler == served->handler) {
      // The caller's path replaces the interface path, so the open that follows goes through the
      // name that was asked for.
      e.path = widen(path);
      return std::move(e);
    }
  }
  return std::nullopt;
}

std::string answer_list(Machine& machine) {
  std::string out;
  StorageStack& storage = machine.storage();
  for (size_t i = 0; i < storage.controller_count(); ++i) {
    std::string serial = machine.nvme().controller(i).config().serial;
    while (!serial.empty() && serial.back() == ' ') serial.pop_back();
    // A dash stands in for an empty serial, so the path stays the sixth word of the line.
    if (serial.empty()) serial = "-";
    out += "controller " + std::to_string(i) + " " + (storage.controller_present(i) ? "present" : "removed") + " " +
           (machine.nvme().bound_to_raid(i) ? "raid" : "inbox") + " " + serial + " " +
           narrow(storage.controller_path(i)) + "\n";
  }
  for (const DiskEntry& e : list_disks(machine)) {
    // The model comes last because it may hold spaces: a reader takes six words, and the rest is
    // the model.
    out += "disk " + std::to_string(e.number) + " " + narrow(e.path) + " " + std::to_string(e.bytes) + " " +
           std::to_string(e.block) + " " + bus_name(e.bus) + " " + (e.model.empty() ? "-" : e.model) + "\n";
  }
  return out + "ok\n";
}

// Checks the whole range before it opens the disk, so a range refused here has moved no byte. It
// then works through the range in pieces, writing the pattern or reading and comparing with it,
// and stops at the first failure or difference.
std::string answer_transfer(Machine& machine, const ControlRequest& r) {
  const bool write = r.command == ControlRequest::Command::kWrite;
  const std::optional<DiskEntry> disk = find_disk(machine, r.disk);
  if (!disk) return status_error("no disk " + r.disk + " on the machine: \"list\" shows its disks and their paths");
  const std::string name = "disk " + r.disk;
  // The first test keeps the subtraction from wrapping. On a disk of 1000 bytes, offset 900 with
  // length 100 passes and with length 101 is refused.
  if (r.offset > disk->bytes || r.length > disk->bytes - r.offset) {
    return status_error(name + ": bytes " + std::to_string(r.offset) + " to " + std::to_string(r.offset + r.length) +
                        " end past its end at " + std::to_string(disk->bytes) + ": give a range inside the disk");
  }
  if (r.offset % disk->block != 0 || r.length % disk->block != 0) {
    return status_error(name + ": offset " + std::to_string(r.offset) + " and length " + std::to_string(r.length) +
                        " must be multiples of its block size, " + std::to_string(disk->block) +
                        " bytes: give whole blocks");
  }
  // Both sharing flags are given, so the transfer can run while other programs have the disk open,
  // provided they share it too.
  Handle h(CreateFileW(reinterpret_cast<LPCWSTR>(disk->path.c_str()),
                       write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return status_error("cannot open " + name + ": " + windows_error_text(GetLastError()));
  // SetFilePointer takes the offset in two halves: 0x180000000 goes as high 1 and low 0x80000000.
  LONG high = static_cast<LONG>(r.offset >> 32);
  // 0xFFFFFFFF is also a valid low half of a position, so the return value alone proves no
  // failure; the last error decides.
  if (SetFilePointer(h.get(), static_cast<LONG>(r.offset & 0xFFFFFFFF), &high, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return status_error("cannot move to offset " + std::to_string(r.offset) + " of " + name + ": " +
                        windows_error_text(GetLastError()));
  }
  // With 512-byte blocks, a range of 2621440 bytes goes as 1048576, 1048576 and 524288. A disk
  // whose block is larger than 1 MiB moves one block at a time.
  const uint64_t piece = std::max<uint64_t>(kPiece, disk->block);
  std::vector<uint8_t> data(static_cast<size_t>(std::min(piece, r.length)));
  std::vector<uint8_t> expected(write ? 0 : data.size());
  // There is no seek inside the loop: each full transfer moves the handle's position by n, in step
  // with done.
  for (uint64_t done = 0; done < r.length;) {
    const uint64_t at = r.offset + done;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), r.length - done));
    const std::span<uint8_t> chunk(data.data(), n);
    DWORD moved = 0;
    if (write) {
      // Generated from the offset on the disk, not within the piece, so a later verify may split
      // the range differently.
      fill_control_pattern(r.seed, at, chunk);
      if (!WriteFile(h.get(), chunk.data(), static_cast<DWORD>(n), &moved, nullptr) || moved != n) {
        // A short transfer that left no error set is given as an I/O device error, so the answer
        // has a cause to name.
        const DWORD e = moved != n && GetLastError() == NO_ERROR ? ERROR_IO_DEVICE : GetLastError();
        // Both the data line and the error count moved, the part of the failing piece that was
        // written. Two full pieces and then 4096 bytes give "written 2101248".
        return "written " + std::to_string(done + moved) + " " + std::to_string(r.offset) + " " + r.disk + "\n" +
               status_error("writing " + name + " at offset " + std::to_string(at + moved) +
                            " failed: " + windows_error_text(e) + "; the bytes before it were written");
      }
    } else {
      if (!ReadFile(h.get(), chunk.data(), static_cast<DWORD>(n), &moved, nullptr) || moved != n) {
        const DWORD e = moved != n && GetLastError() == NO_ERROR ? ERROR_IO_DEVICE : GetLastError();
        return status_error("reading " + name + " at offset " + std::to_string(at + moved) +
                            " failed: " + windows_error_text(e));
      }
      const std::span<uint8_t> want(expected.data(), n);
      fill_control_pattern(r.seed, at, want);
      // want has the same n bytes as chunk, which std::mismatch needs because it is given no end
      // for the second range.
      const auto [got_it, want_it] = std::mismatch(chunk.begin(), chunk.end(), want.begin());
      if (got_it != chunk.end()) {
        const uint64_t bad = at + static_cast<uint64_t>(got_it - chunk.begin());
        char bytes[32];
        std::snprintf(bytes, sizeof(bytes), "0x%02x 0x%02x", *got_it, *want_it);
        // The text has a fixed layout: characters 0 to 3 are the byte read, 4 is the space, and
        // the expected byte starts at 5. The bytes before bad are known to match, since earlier
        // pieces passed in full.
        return "mismatch " + std::to_string(bad) + " " + bytes + "\n" +
               status_error(name + ": byte " + std::to_string(bad) + " reads " + std::string(bytes, 4) +
                            ", the pattern of seed " + std::to_string(r.seed) + " has " + std::string(bytes + 5) +
                            " (the first difference; the " + std::to_string(bad - r.offset) +
                            " bytes before it match)");
      }
    }
    // n equals moved here, because a short transfer has returned already.
    done += n;
  }
  return std::string(write ? "written " : "verified ") + std::to_string(r.length) + " " + std::to_string(r.offset) +
         " " + r.disk + "\nok\n";
}

std::string answer_flush(Machine& machine, const ControlRequest& r) {
  const std::optional<DiskEntry> disk = find_disk(machine, r.disk);
  if (!disk) return status_error("no disk " + r.disk + " on the machine: \"list\" shows its disks and their paths");
  // FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE although no data is
  // written.
  Handle h(CreateFileW(reinterpret_cast<LPCWSTR>(disk->path.c_str()), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return status_error("cannot open disk " + r.disk + ": " + windows_error_text(GetLastError()));
  if (!FlushFileBuffers(h.get())) {
    return status_error("flushing disk " + r.disk + " failed: " + windows_error_text(GetLastError()));
  }
  return "flushed " + r.disk + "\nok\n";
}

std::string answer_stall(Machine& machine, const ControlRequest& r) {
  // Compared in 64 bits before the cast to size_t, so a huge index cannot be narrowed into a valid
  // one.
  if (r.controller >= machine.storage().controller_count()) {
    return status_error("no controller " + std::to_string(r.controller) + ": the machine has " +
                        std::to_string(machine.storage().controller_count()) + " NVMe controllers (\"list\" shows them)");
  }
  machine.nvme().controller(static_cast<size_t>(r.controller)).stall_io(std::chrono::milliseconds(r.milliseconds));
  return "controller " + std::to_string(r.controller) + " stalled " + std::to_string(r.milliseconds) + "\nok\n";
}

std::string answer_controller(Machine& machine, const ControlRequest& r) {
  const bool present = r.command == ControlRequest::Command::kInsertController;
  StorageStack& storage = machine.storage();
  if (r.controller >= storage.controller_count()) {
    return status_error("no controller " + std::to_string(r.controller) + ": the machine has " +
                        std::to_string(storage.controller_count()) + " NVMe controllers (\"list\" shows them)");
  }
  const size_t i = static_cast<size_t>(r.controller);
  // on_inbox is true only for the "inbox" form of insert; the parser leaves it false for a removal
  // and a plain insert.
  if (!storage.set_controller_present(i, present, r.on_inbox)) {
    return status_error("controller " + std::to_string(i) + " has vanished for good and cannot come back");
  }
  return "controller " + std::to_string(i) + (present ? " present" : " removed") + "\nok\n";
}

std::string answer_disk_presence(Machine& machine, const ControlRequest& r) {
  const bool present = r.command == ControlRequest::Command::kInsertDisk;
  // Goes to the storage stack by path and not through find_disk, which knows present disks only
  // and would not find one that is to come back.
  if (!machine.storage().set_disk_present(widen(r.disk), present)) {
    return status_error("disk " + r.disk +
                        " is not a disk of the storage stack: give a SCSI disk's or an NVMe controller's disk path as "
                        "\"list\" shows it (a virtual drive's disk goes with its drive: remove a member's controller)");
  }
  return "disk " + r.disk + (present ? " present" : " removed") + "\nok\n";
}

// The calls waiting in a hold now, by function name: process-wide, as the calls are.
struct Holds {
  std::mutex mutex;
  // A multiset, since several threads can wait in the same function at once and "held" prints a
  // line for each.
  std::multiset<std::string> waiting;  // guarded by mutex
};

Holds& holds() {
  static Holds* all = new Holds;  // never destroyed: a held call may outlive any machine
  return *all;
}

std::string answer_hold(Machine& machine, const ControlRequest& r) {
  // The callback takes copies of the name and the limit, because it can run long after this answer
  // was sent and the request destroyed.
  const std::string function = r.function;
  const auto limit = std::chrono::seconds(r.seconds);
  machine.faults().on_call(function, r.nth, [function, limit] {
    Holds& h = holds();
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      h.waiting.insert(function);
    }
    // Slept without the lock, so answer_held and other held calls can go on meanwhile. This is
    // host time: moving the machine's virtual clock does not shorten it.
    std::this_thread::sleep_for(limit);
    std::lock_guard<std::mutex> lock(h.mutex);
    // Erasing by iterator takes out one entry; erasing by name would drop the other calls waiting
    // in the same function as well.
    h.waiting.erase(h.waiting.find(function));
  });
  return "holding " + function + " " + std::to_string(r.nth) + "\nok\n";
}

std::string answer_held() {
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  std::string answer;
  for (const std::string& function : h.waiting) answer += "held " + function + "\n";
  return answer + "ok\n";
}

}  // namespace

// The line is parsed first, so a malformed request gets the parser's reason whichever machine it
// was sent to, and nothing has been done by then.
std::string answer_control_request(Machine& machine, std::span<const uint8_t> request) {
  ControlRequest r;
  std::string error;
  if (!parse_control_request(request, &r, &error)) return status_error(error);
  // The Win32 calls in the answers take no machine argument and reach the current one, so a
  // request for another machine would act on the wrong disks.
  if (current().get() != &machine) {
    return status_error("this machine is not the current one of its process; nothing was done");
  }
  switch (r.command) {
    case ControlRequest::Command::kList:
      return answer_list(machine);
    case ControlRequest::Command::kWrite:
    case ControlRequest::Command::kVerify:
      return answer_transfer(machine, r);
    case ControlRequest::Command::kRemoveController:
    case ControlRequest::Command::kInsertController:
      return answer_controller(machine, r);
    case ControlRequest::Command::kRemoveDisk:
    case ControlRequest::Command::kInsertDisk:
      return answer_disk_presence(machine, r);
    case ControlRequest::Command::kFlush:
      return answer_flush(machine, r);
    case ControlRequest::Command::kStallController:
      return answer_stall(machine, r);
    case ControlRequest::Command::kHold:
      return answer_hold(machine, r);
    case ControlRequest::Command::kHeld:
      return answer_held();
    case ControlRequest::Command::kFail:
      // Here 0 means every call from now on. The error code fits its 32-bit cast because the
      // parser refuses larger values.
      if (r.nth == 0) {
        machine.faults().fail_always(r.function, static_cast<uint32_t>(r.error));
      } else {
        machine.faults().fail_nth(r.function, r.nth, static_cast<uint32_t>(r.error));
      }
      return "failing " + r.function + " " + std::to_string(r.nth) + " " + std::to_string(r.error) + "\nok\n";
    case ControlRequest::Command::kClearFaults:
      machine.faults().clear();
      return "faults cleared\nok\n";
  }
  // Each command has a case that returns, so only a value outside the enum gets here.
  return status_error("unknown command");
}

}  // namespace sim

namespace sim {

namespace {

// send may take only part of the text, so the loop goes on from sent. MSG_NOSIGNAL keeps a client
// that has gone from ending the machine's process with SIGPIPE.
void send_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went; nothing to tell it
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

// Returns null with a reason in *error when it cannot serve. On success the socket is already
// listening, so a client can connect at once, even before the acceptor thread first runs.
std::unique_ptr<ControlServer> ControlServer::start(Machine& machine, const std::string& socket_path,
                                                    std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(address.sun_path)) {
    *error = "control socket " + socket_path + ": the path is longer than " +
             std::to_string(sizeof(address.sun_path) - 1) + " bytes; use a machine root with a shorter path";
    return nullptr;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const auto socket_error = [&](const std::string& what) {
    *error = "control socket " + socket_path + ": " + what + ": " + std::strerror(errno);
    return nullptr;
  };
  // A socket file of a process that still serves it stays; one left behind is replaced.
  struct stat st {};
  // lstat looks at a link itself, so a symbolic link counts as a file in the way and is neither
  // followed nor removed.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "control socket " + socket_path + ": a file that is not a socket is in the way; remove it";
      return nullptr;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return socket_error("cannot make a socket");
    // The connect succeeds while a process listens on the socket. Otherwise the file is unlinked
    // below, because bind fails on a path that exists.
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    if (live) {
      *error = "control socket " + socket_path + ": another process serves it (a second program on the same root)";
      return nullptr;
    }
    ::unlink(socket_path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socket_error("cannot make a socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
    // close can change errno, and socket_error reads it for the message.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return socket_error("cannot listen");
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(socket_path.c_str());
    errno = saved;
    return socket_error("cannot make the stop pipe");
  }
  std::unique_ptr<ControlServer> server(new ControlServer(machine, socket_path, fd, wake[0], wake[1]));
  // Started last, once the descriptors are in place. The thread keeps a raw pointer, which stays
  // valid when the unique_ptr is moved, and the destructor joins it before the object goes.
  server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

ControlServer::ControlServer(Machine& machine, std::string path, int listen_fd, int wake_read, int wake_write)
    : machine_(machine),
      path_(std::move(path)),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write) {}

ControlServer::~ControlServer() {
  // The acceptor uses these descriptors, so it has to end before they close; otherwise it could
  // poll a number that the process has since given to another file.
  stop();
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void ControlServer::stop_accepting() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call finds the work done or under way and returns, which lets the destructor run
    // stop() again after an earlier stop.
    if (accepting_stopped_) return;
    accepting_stopped_ = true;
  }
  const char byte = 0;
  // poll in accept_loop waits without a timeout, and this byte is what wakes it. Nothing reads the
  // byte, so the pipe stays readable even if the acceptor was busy when it came.
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  // After the join no connection can be added, and the stopping thread may use connections_
  // without a lock.
  if (acceptor_.joinable()) acceptor_.join();
  ::unlink(path_.c_str());
}

void ControlServer::stop() {
  stop_accepting();
  // Waits for each remaining connection to end, however long its request takes.
  reap(true);
}

// Gives the connections about limit to end and then leaves the rest running. Their threads still
// use this object, so it has to outlive them; destroying it waits for them without a limit.
void ControlServer::stop_for_exit(std::chrono::milliseconds limit) {
  stop_accepting();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Done before the deadline is looked at, so connections that have ended are collected even
    // with a limit of 0.
    reap(false);
    if (connections_.empty() || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ControlServer::reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    // done is the last thing a connection's thread sets, so joining after it is brief; with all
    // set, the join may wait. It must come before the erase, because destroying a std::thread that
    // is still joinable terminates the process.
    if (all || (*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so clients waiting to be accepted do not delay a
    // stop.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The client may have gone between poll and accept; the loop then waits for the next one.
    if (fd < 0) continue;
    // Connections that have ended leave the list before it is counted, so they take no place under
    // the limit.
    reap(false);
    if (connections_.size() >= kMaxConnections) {
      send_all(fd, status_error("the machine serves " + std::to_string(kMaxConnections) +
                                " requests already: try again when one has ended"));
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    // The Connection is a heap object of its own, so c stays valid when the list moves its
    // pointers.
    Connection* c = connection.get();
    connections_.push_back(std::move(connection));
    // The new thread can set done before its handle is stored in c->thread. reap runs on the
    // acceptor itself or after the acceptor was joined, so it finds the handle in place.
    c->thread = std::thread([this, c, fd] {
      serve(fd);
      c->done.store(true, std::memory_order_release);
    });
  }
}

void ControlServer::serve(int fd) {
  timeval limit{kRequestSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  // One line: up to its '\n', the end of the client's sending, or one byte past the limit.
  std::vector<uint8_t> request;
  bool complete = false;
  uint8_t buffer[1024];
  // Each recv adds at most 1024 bytes, so request holds at most 4096 + 1024 bytes when the loop
  // ends by size.
  while (request.size() <= kMaxControlRequest) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the time to send a request ran out
    if (n == 0) {
      // The client ended its sending without a newline. What came counts as the line, and when
      // nothing came the parser answers that the request is empty.
      complete = true;
      break;
    }
    // Bytes after the newline are left out, so a second line in the same buffer has no effect.
    uint8_t* end = std::find(buffer, buffer + n, static_cast<uint8_t>('\n'));
    request.insert(request.end(), buffer, end == buffer + n ? end : end + 1);
    if (end != buffer + n) {
      complete = true;
      break;
    }
  }
  std::string answer;
  if (request.size() > kMaxControlRequest) {
    // One byte over the limit is enough for the parser to refuse the request with its own message
    // about the length.
    request.resize(kMaxControlRequest + 1);
    answer = answer_control_request(machine_, request);  // refused for its length
  } else if (!complete) {
    answer = status_error("no request line within " + std::to_string(kRequestSeconds) +
                          " seconds: send one line ending in a newline");
  } else {
    answer = answer_control_request(machine_, request);
  }
  send_all(fd, answer);
  // What the client sent beyond the line is read and dropped before the socket closes
  // (closing with unread bytes would reset the connection and could lose the answer).
  ::shutdown(fd, SHUT_WR);
  // The client has the answer and its end by now, so it need not wait for this. The loop ends when
  // the client closes, after a second of silence or at kDrainLimit, which frees this thread's
  // place among the connections.
  timeval drain_limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &drain_limit, sizeof(drain_limit));
  for (size_t dropped = 0; dropped < kDrainLimit;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace sim
