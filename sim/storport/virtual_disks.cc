/*
 * Presents the logical units of a simulated SCSI adapter as disk devices of the simulated machine.
 * A unit listener reports arrivals and departures: an arriving unit is questioned with SCSI
 * commands, given a free disk number, then published in the device tree and, under an interface
 * path and a physical path, in the device registry. Both paths lead to one shared handler, which
 * turns control codes, reads, writes and flushes into commands run through the adapter. The list
 * of disks is guarded by a mutex, while each handler keeps its own changing state in atomics. On
 * departure the handler is marked gone before its names are removed, so holders of it get a "not
 * connected" error.
 */
#include "sim/storport/virtual_disks.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <span>

#include "sim/machine/block_device.h"
#include "sim/machine/device_registry.h"
#include "sim/machine/device_tree.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/win32/device_io.h"
#include "sim/win32/flushable_device.h"
#include "sim/win32/host_events.h"
#include "sim/win32/win32_disk_control.h"
#include "sim/win32/win32_passthrough.h"
#include "sim/win32/win32.h"

namespace sim::storport {

namespace {

// {4D36E967-E325-11CE-BFC1-08002BE10318}: the disk drives setup class.
constexpr GUID kDiskClass = {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The text form of GUID_DEVINTERFACE_DISK. It has to agree with the class under which arrived()
// registers the interface, since it ends that interface's path.
constexpr char16_t kDiskInterfaceSuffix[] = u"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// Each byte is widened to uint32_t before the shift; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit. The bytes 00 00 02 00 give 512.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

// SCSI text fields have a fixed width and no terminator, so the length comes from the caller.
// Padding is cut from the end only; leading blanks stay, and a field of nothing but padding
// becomes an empty string.
std::string trimmed(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// A text as a word of a device path: blanks become '_', other characters outside the
// printable range (and '#', '\') are left out, letters go to lower case.
std::string path_word(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out.push_back('_');
    } else if (static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) < 0x7F && c != '#' && c != '\\') {
      // The cast to unsigned char is required: std::tolower is undefined for negative values,
      // which a plain char may hold. For example, "Disk #1" becomes "disk_1".
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What identify() learned about a unit. blocks is a count, one more than the last block address,
// and block_size is a nonzero power of two once identify() has returned it.
struct Identity {
  std::string vendor, product, revision, serial;
  std::vector<DiskIdentifierDesc> identifiers;
  uint64_t blocks = 0;
  uint32_t block_size = 0;
};

// True only when there is a result at all and its status is plain success. SRB_STATUS() strips the
// flag bits, such as the one for valid sense data, which would otherwise spoil the comparison.
bool succeeded(const std::optional<SrbResult>& r) {
  return r.has_value() && SRB_STATUS(r->srb_status) == SRB_STATUS_SUCCESS;
}

// Builds a command that reads from the unit. length sizes the zeroed buffer and should match the
// allocation length written in the CDB, which the callers fill in by hand.
SrbRequest command(UnitAddress unit, std::vector<uint8_t> cdb, uint32_t length) {
  SrbRequest r;
  r.unit = unit;
  r.cdb = std::move(cdb);
  r.data.assign(length, 0);
  r.srb_flags = SRB_FLAGS_DATA_IN;
  return r;
}

// What the disk class asks a new unit; nullopt when an answer is missing or too short.
std::optional<Identity> identify(Adapter& adapter, UnitAddress unit) {
  Identity id;
  // Standard INQUIRY. The first 36 bytes are mandatory because the vendor (8 to 15), product (16
  // to 31) and revision (32 to 35) lie within them; a shorter answer means no disk.
  auto inquiry = adapter.execute(command(unit, {0x12, 0, 0, 0, 96, 0}, 96));
  if (!succeeded(inquiry) || inquiry->data_transfer_length < 36) return std::nullopt;
  const uint8_t* s = inquiry->data.data();
  id.vendor = trimmed(s + 8, 8);
  id.product = trimmed(s + 16, 16);
  id.revision = trimmed(s + 32, 4);

  // Vital product data page 0x80, the serial number. This page and the next are optional: a unit
  // that refuses them still becomes a disk, with an empty serial or no identifiers.
  auto serial = adapter.execute(command(unit, {0x12, 1, 0x80, 0, 255, 0}, 255));
  if (succeeded(serial) && serial->data_transfer_length >= 4) {
    // Byte 3 is the length the unit claims; it is capped by what actually arrived after the 4-byte
    // header, so a claim of 40 with 24 bytes transferred reads 20.
    const size_t n = std::min<size_t>(serial->data[3], serial->data_transfer_length - 4);
    id.serial = trimmed(serial->data.data() + 4, n);
  }
  auto ids = adapter.execute(command(unit, {0x12, 1, 0x83, 0, 255, 0}, 255));
  if (succeeded(ids) && ids->data_transfer_length >= 4) {
    // Page 0x83 has a 16-bit length in bytes 2 and 3 that does not count the 4-byte header. end is
    // therefore an offset from the start of the page, again capped by the bytes received.
    const size_t end = std::min<size_t>(4 + (size_t{ids->data[2]} << 8 | ids->data[3]), ids->data_transfer_length);
    // Each designator is a 4-byte header plus d[3] bytes. With a page length of 12, end is 16; a
    // designator of 8 bytes at offset 4 moves at to 16 and the loop ends. Even an empty designator
    // advances by 4, so the loop always finishes.
    for (size_t at = 4; at + 4 <= end;) {
      const uint8_t* d = ids->data.data() + at;
      const size_t length = d[3];
      if (at + 4 + length > end) break;  // a designator that runs past the page ends the list
      DiskIdentifierDesc i;
      i.code_set = d[0] & 0x0F;
      i.type = d[1] & 0x0F;
      i.association = (d[1] >> 4) & 0x03;
      i.bytes.assign(d + 4, d + 4 + length);
      id.identifiers.push_back(std::move(i));
      at += 4 + length;
    }
  }

  // READ CAPACITY(10) returns the address of the last block, not the number of blocks, followed by
  // the block size.
  auto capacity = adapter.execute(command(unit, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8));
  if (!succeeded(capacity) || capacity->data_transfer_length < 8) return std::nullopt;
  uint64_t last = be32(capacity->data.data());
  id.block_size = be32(capacity->data.data() + 4);
  // All ones means the last address does not fit in 32 bits, so READ CAPACITY(16) is asked. Its
  // answer has a 64-bit address in bytes 0 to 7 and the block size in bytes 8 to 11.
  if (last == 0xFFFFFFFFu) {
    auto c16 = adapter.execute(command(unit, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32));
    if (!succeeded(c16) || c16->data_transfer_length < 12) return std::nullopt;
    last = be64(c16->data.data());
    id.block_size = be32(c16->data.data() + 8);
  }
  // A zero block size would later be a divisor in VirtualDisk, and a last address of UINT64_MAX
  // would make last + 1 wrap to zero blocks.
  if (id.block_size == 0 || (id.block_size & (id.block_size - 1)) != 0 || last == UINT64_MAX) return std::nullopt;
  id.blocks = last + 1;
  return id;
}

}  // namespace

// One disk over a unit.
class VirtualDisk : public DeviceHandler, public FlushableDevice, public BlockDevice {
 public:
  VirtualDisk(Adapter& adapter, UnitAddress unit, uint32_t number, Identity identity)
      : adapter_(adapter), unit_(unit), number_(number), id_(std::move(identity)) {
    const ULONG max = adapter.config().MaximumTransferLength;
    // Transfer limit in whole blocks: 1 MiB with 512-byte blocks gives 2048. The lower bound of 1
    // keeps the loop in move() advancing when a block is larger than the limit.
    max_blocks_ = std::max<uint64_t>(1, max / id_.block_size);
  }

  // Pairs with the acquire loads of gone_. Nothing clears the flag again; a unit that comes back
  // gets a new VirtualDisk.
  void set_gone() { gone_.store(true, std::memory_order_release); }
  uint64_t bytes() const { return id_.blocks * id_.block_size; }
  uint32_t block_bytes() const override { return id_.block_size; }

  // Answers a device control request. Commands to the unit are run here and waited for, so the
  // calling thread is held until the adapter returns a result.
  void control(std::shared_ptr<IoRequest> r) override {
    if (gone_.load(std::memory_order_acquire)) {
      r->complete(ERROR_DEVICE_NOT_CONNECTED, 0);
      return;
    }
    const auto in = r->input();
    auto out = r->output();
    switch (r->code()) {
      case IOCTL_STORAGE_QUERY_PROPERTY: {
        // Only the first two 32-bit fields of the query, the property and the query type, are
        // needed. They are copied out with memcpy because the buffer need not be aligned.
        if (in.size() < 8) {
          r->complete(ERROR_INVALID_PARAMETER, 0);
          return;
        }
        uint32_t property = 0, type = 0;
        std::memcpy(&property, in.data(), 4);
        std::memcpy(&type, in.data() + 4, 4);
        if (type != PropertyStandardQuery ||
            (property != StorageDeviceProperty && property != StorageDeviceIdProperty)) {
          r->complete(ERROR_NOT_SUPPORTED, 0);
          return;
        }
        complete_descriptor(*r, property == StorageDeviceProperty ? device_descriptor() : id_descriptor());
        return;
      }
      case IOCTL_DISK_GET_LENGTH_INFO:
        complete_length(*r, bytes());
        return;
      case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        complete_device_number(*r, number_);
        return;
      case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        pass_through(*r);
        return;
      case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
        // delete_layout() writes through move(), so a disk with the read-only attribute set
        // answers ERROR_WRITE_PROTECT here.
        r->complete(delete_layout(), 0);
        return;
      case IOCTL_DISK_GET_CACHE_INFORMATION:
      case IOCTL_DISK_SET_CACHE_INFORMATION:
        cache_information(*r);
        return;
      case IOCTL_DISK_GET_DISK_ATTRIBUTES: {
        if (out.size() < sizeof(GET_DISK_ATTRIBUTES)) {
          r->complete(ERROR_INSUFFICIENT_BUFFER, 0);
          return;
        }
        GET_DISK_ATTRIBUTES a{};
        a.Version = sizeof(a);
        a.Attributes = attributes_.load(std::memory_order_acquire);
        std::memcpy(out.data(), &a, sizeof(a));
        r->complete(0, sizeof(a));
        return;
      }
      case IOCTL_DISK_SET_DISK_ATTRIBUTES: {
        SET_DISK_ATTRIBUTES a{};
        if (in.size() < sizeof(a)) {
          r->complete(ERROR_INVALID_PARAMETER, 0);
          return;
        }
        std::memcpy(&a, in.data(), sizeof(a));
        // The mask may name only these two attributes; any other bit in it fails the whole request
        // before anything is changed.
        constexpr ULONGLONG kKnown = DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY;
        if (a.Version != sizeof(a) || (a.AttributesMask & ~kKnown) != 0) {
          r->complete(ERROR_INVALID_PARAMETER, 0);
          return;
        }
        ULONGLONG now = attributes_.load(std::memory_order_acquire);
        // Only bits named in the mask change. With offline (1) set, a mask of 2 and attributes of
        // 2, the new value is 3. When another thread changed the value in between, or the exchange
        // fails spuriously, now is reloaded and the new value is worked out afresh.
        while (!attributes_.compare_exchange_weak(now, (now & ~a.AttributesMask) | (a.Attributes & a.AttributesMask))) {
        }
        r->complete(0, 0);
        return;
      }
      default:
        r->complete(ERROR_INVALID_FUNCTION, 0);
        return;
    }
  }

  // FlushFileBuffers: SYNCHRONIZE CACHE(10) of the whole unit.
  DWORD flush() override {
    if (gone_.load(std::memory_order_acquire)) return ERROR_DEVICE_NOT_CONNECTED;
    SrbRequest s;
    s.unit = unit_;
    // A block address of 0 with a block count of 0 means everything up to the end of the medium.
    s.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    s.srb_flags = 0;
    const std::optional<SrbResult> r =
        adapter_.execute(s, next_processor_.fetch_add(1) % adapter_.kernel().processors());
    return succeeded(r) ? 0 : ERROR_IO_DEVICE;
  }

  DWORD read_at(uint64_t offset, std::span<uint8_t> data, size_t* done) override {
    return move(offset, data.data(), data.size(), false, done);
  }
  DWORD write_at(uint64_t offset, std::span<const uint8_t> data, size_t* done) override {
    // The cast lets one move() serve both directions; the write flag makes the request
    // SRB_FLAGS_DATA_OUT, which marks the buffer as the source.
    return move(offset, const_cast<uint8_t*>(data.data()), data.size(), true, done);
  }

 private:
  // Whole blocks at block boundaries; a transfer that crosses the end moves what lies
  // before it. Each command carries at most the adapter's transfer limit.
  DWORD move(uint64_t offset, uint8_t* data, size_t size, bool write, size_t* done) {
    *done = 0;
    if (gone_.load(std::memory_order_acquire)) return ERROR_DEVICE_NOT_CONNECTED;
    if (write && (attributes_.load(std::memory_order_acquire) & DISK_ATTRIBUTE_READ_ONLY) != 0) {
      return ERROR_WRITE_PROTECT;
    }
    const uint64_t bs = id_.block_size;
    // Both the start and the size must be multiples of the block size. With 512-byte blocks offset
    // 1536 is block 3; with 4096-byte blocks it is refused.
    if (offset % bs != 0 || size % bs != 0) return ERROR_INVALID_PARAMETER;
    const uint64_t first = offset / bs;
    // Starting at or past the end is not an error: it succeeds with *done at 0, as at the end of a
    // file.
    if (first >= id_.blocks) return 0;
    // On a disk of 100 blocks, a request for 5 blocks from block 98 moves 2, and *done tells the
    // caller so.
    const uint64_t count = std::min<uint64_t>(size / bs, id_.blocks - first);
    for (uint64_t moved = 0; moved < count;) {
      // With a limit of 2048 blocks, a transfer of 3000 goes out as 2048 and then 952. The pieces
      // run one after another, each finished before the next is sent.
      const uint64_t n = std::min(count - moved, max_blocks_);
      const uint64_t lba = first + moved;
      SrbRequest r;
      r.unit = unit_;
      // The 10-byte READ and WRITE hold a 32-bit address and a 16-bit count, both big-endian.
      // Larger values take the 16-byte form, with the address in bytes 2 to 9 and the count in
      // bytes 10 to 13.
      if (lba + n <= 0xFFFFFFFFu && n <= 0xFFFF) {
        r.cdb = {static_cast<uint8_t>(write ? 0x2A : 0x28), 0, static_cast<uint8_t>(lba >> 24),
                 static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0};
      } else {
        r.cdb.assign(16, 0);
        r.cdb[0] = write ? 0x8A : 0x88;
        for (int i = 0; i < 8; ++i) r.cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) r.cdb[10 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
      }
      uint8_t* piece = data + moved * bs;
      // The request points straight into the caller's memory, so that memory must stay valid until
      // execute() returns.
      r.buffer = {piece, static_cast<size_t>(n * bs)};
      r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
      const uint32_t processor = next_processor_.fetch_add(1) % adapter_.kernel().processors();
      const std::optional<SrbResult> result = adapter_.execute(r, processor);
      // A short transfer counts as a failure even when the status is success. *done then covers
      // only the pieces completed before this one, not the part of it that may have moved.
      if (!succeeded(result) || result->data_transfer_length != n * bs) {
        *done = static_cast<size_t>(moved * bs);
        // The flag is read again because the unit may have departed while the command was running.
        return gone_.load(std::memory_order_acquire) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_IO_DEVICE;
      }
      moved += n;
    }
    *done = static_cast<size_t>(count * bs);
    return 0;
  }

  // The partition tables go: the first and the last five blocks are written with zeros.
  DWORD delete_layout() {
    const uint64_t n = std::min<uint64_t>(5, id_.blocks);
    std::vector<uint8_t> zeros(n * id_.block_size, 0);
    size_t done = 0;
    if (const DWORD e = move(0, zeros.data(), zeros.size(), true, &done); e != 0) return e;
    // The tail never overlaps the head. With 1000 blocks it starts at 995; with 7 it starts at 5
    // and has 2 blocks; with 5 or fewer its size is 0 and move() returns success at once, as the
    // start is already at the end.
    const uint64_t tail = std::max<uint64_t>(n, id_.blocks - n);
    return move(tail * id_.block_size, zeros.data(), (id_.blocks - tail) * id_.block_size, true, &done);
  }

  // The caching mode page (0x08) as MODE SENSE(6) reads it: the page's bytes, empty when
  // the unit did not answer with one.
  std::vector<uint8_t> caching_page() {
    // The first 0x08 asks for no block descriptors and the second names the page. 0xFF is the
    // largest allocation length the 6-byte form can carry.
    SrbRequest s = command(unit_, {0x1A, 0x08, 0x08, 0, 0xFF, 0}, 0xFF);
    const std::optional<SrbResult> r = adapter_.execute(s, next_processor_.fetch_add(1) % adapter_.kernel().processors());
    if (!succeeded(r) || r->data_transfer_length < 4) return {};
    // Byte 3 of the header is the length of the block descriptors, which a unit may send
    // regardless. With 8 bytes of them the page begins at offset 12 instead of 4.
    const size_t at = 4 + size_t{r->data[3]};
    if (at + 4 > r->data_transfer_length || (r->data[at] & 0x3F) != 0x08) return {};
    // The page's own length byte leaves out its first two bytes, so a value of 0x12 means 20 bytes
    // in all. The result is cut to what arrived.
    const size_t length = std::min<size_t>(2 + size_t{r->data[at + 1]}, r->data_transfer_length - at);
    return {r->data.begin() + at, r->data.begin() + at + length};
  }

  // Read and write caching, as the disk class does it: the caching page by MODE SENSE(6),
  // a change of it by MODE SELECT(6) (page format; saved when the caller asks).
  void cache_information(IoRequest& r) {
    DISK_CACHE_INFORMATION info{};
    const bool set = r.code() == IOCTL_DISK_SET_CACHE_INFORMATION;
    if (set ? r.input().size() < sizeof(info) : r.output().size() < sizeof(info)) {
      r.complete(set ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER, 0);
      return;
    }
    std::vector<uint8_t> page = caching_page();
    // The cache bits are in byte 2, so a shorter page can be neither reported nor changed. A
    // change also starts from the current page, so that its other settings are sent back as they
    // were.
    if (page.size() < 3) {
      r.complete(ERROR_IO_DEVICE, 0);
      return;
    }
    if (!set) {
      info.ParametersSavable = (page[0] & 0x80) != 0;
      // The two bits have opposite senses: 0x01 disables the read cache, while 0x04 enables the
      // write cache.
      info.ReadCacheEnabled = (page[2] & 0x01) == 0;
      info.WriteCacheEnabled = (page[2] & 0x04) != 0;
      std::memcpy(r.output().data(), &info, sizeof(info));
      r.complete(0, sizeof(info));
      return;
    }
    std::memcpy(&info, r.input().data(), sizeof(info));
    // The top bit says in MODE SENSE that the page can be saved, but it is reserved in MODE
    // SELECT, so it is cleared before the page goes back.
    page[0] &= 0x3F;
    // Only the two cache bits are replaced. From 0x14, turning the write cache off and leaving the
    // read cache on gives 0x10.
    page[2] = static_cast<uint8_t>((page[2] & ~0x05) | (info.WriteCacheEnabled ? 0x04 : 0) |
                                   (info.ReadCacheEnabled ? 0 : 0x01));
    SrbRequest s;
    s.unit = unit_;
    s.data.assign(4, 0);  // the mode parameter header, no block descriptor
    s.data.insert(s.data.end(), page.begin(), page.end());
    // 0x10 marks the data as being in page format, and 0x01 asks the unit to save the page as well
    // as use it.
    s.cdb = {0x15, static_cast<uint8_t>(0x10 | (info.ParametersSavable ? 0x01 : 0)), 0, 0,
             static_cast<uint8_t>(s.data.size()), 0};
    s.srb_flags = SRB_FLAGS_DATA_OUT;
    const std::optional<SrbResult> result =
        adapter_.execute(s, next_processor_.fetch_add(1) % adapter_.kernel().processors());
    r.complete(succeeded(result) ? 0 : ERROR_IO_DEVICE, 0);
  }

  // A SCSI command of the caller's (IOCTL_SCSI_PASS_THROUGH_DIRECT) sent to the unit as it
  // is; the data move between the caller's DataBuffer and the request's own buffer. The
  // request succeeds whenever the unit answered, the SCSI status, the transfer length and
  // the sense data (at SenseInfoOffset) telling how the command went.
  void pass_through(IoRequest& r) {
    const auto in = r.input();
    auto out = r.output();
    SCSI_PASS_THROUGH_DIRECT p{};
    if (in.size() < sizeof(p) || out.size() < sizeof(p)) {
      r.complete(ERROR_INVALID_PARAMETER, 0);
      return;
    }
    std::memcpy(&p, in.data(), sizeof(p));
    // The sense area must start after the structure, because the structure is written back to the
    // front of the same output buffer. The sum is made in 64 bits so that a huge offset cannot
    // wrap and pass the test.
    const bool sense_fits = p.SenseInfoLength == 0 || (p.SenseInfoOffset >= sizeof(p) &&
                                                       uint64_t{p.SenseInfoOffset} + p.SenseInfoLength <= out.size());
    if (p.Length != sizeof(p) || p.CdbLength == 0 || p.CdbLength > sizeof(p.Cdb) || p.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED ||
        (p.DataTransferLength > 0 && p.DataBuffer == nullptr) ||
        p.DataTransferLength > adapter_.config().MaximumTransferLength || !sense_fits) {
      r.complete(ERROR_INVALID_PARAMETER, 0);
      return;
    }
    auto* buffer = static_cast<uint8_t*>(p.DataBuffer);
    SrbRequest s;
    s.unit = unit_;
    s.cdb.assign(p.Cdb, p.Cdb + p.CdbLength);
    if (p.DataIn == SCSI_IOCTL_DATA_OUT && p.DataTransferLength > 0) {
      // Outgoing data are copied before the command is sent; for the other directions the buffer
      // is zeroed and receives the answer.
      s.data.assign(buffer, buffer + p.DataTransferLength);
    } else {
      s.data.assign(p.DataTransferLength, 0);
    }
    // An unspecified direction with a nonzero length is treated as a read.
    s.srb_flags = p.DataTransferLength == 0            ? 0
                  : p.DataIn == SCSI_IOCTL_DATA_OUT ? SRB_FLAGS_DATA_OUT
                                                    : SRB_FLAGS_DATA_IN;
    s.sense_length = p.SenseInfoLength;
    // A timeout of 0 leaves the default of SrbRequest in place.
    if (p.TimeOutValue != 0) s.timeout_seconds = p.TimeOutValue;
    const uint32_t processor = next_processor_.fetch_add(1) % adapter_.kernel().processors();
    const std::optional<SrbResult> result = adapter_.execute(s, processor);
    // Without a result, or when the command never got to the miniport, there is no SCSI status to
    // hand back, so the request itself fails.
    if (!result.has_value() || !result->reached_miniport) {
      r.complete(gone_.load(std::memory_order_acquire) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_IO_DEVICE, 0);
      return;
    }
    const UCHAR status = SRB_STATUS(result->srb_status);
    // A nonzero SCSI status, such as 0x02 for CHECK CONDITION, counts as an answer: the caller is
    // to read it and the sense data, not a Win32 error.
    const bool answered = status == SRB_STATUS_SUCCESS || status == 0x12 /* data overrun: a short transfer */ ||
                          result->scsi_status != 0;
    if (!answered) {
      r.complete(ERROR_IO_DEVICE, 0);
      return;
    }
    p.ScsiStatus = result->scsi_status;
    // The length reported back is what moved, never more than the caller asked for; this also
    // bounds the copy into DataBuffer below.
    p.DataTransferLength = std::min<ULONG>(result->data_transfer_length, p.DataTransferLength);
    if (p.DataIn != SCSI_IOCTL_DATA_OUT && p.DataTransferLength > 0) {
      std::memcpy(buffer, result->data.data(), p.DataTransferLength);
    }
    UCHAR sense = 0;
    if ((result->srb_status & SRB_STATUS_AUTOSENSE_VALID) != 0 && p.SenseInfoLength > 0) {
      // SenseInfoLength is room on input and the number of bytes delivered on output. With room
      // for 32 and 18 bytes of sense data, 18 are copied and reported.
      sense = static_cast<UCHAR>(std::min<size_t>(p.SenseInfoLength, result->sense.size()));
      std::memcpy(out.data() + p.SenseInfoOffset, result->sense.data(), sense);
    }
    p.SenseInfoLength = sense;
    std::memcpy(out.data(), &p, sizeof(p));
    // The output reaches to the end of the sense data when there are any, otherwise only to the
    // end of the structure. A gap between the two is counted too.
    const size_t bytes = sense > 0 ? p.SenseInfoOffset + sense : sizeof(p);
    r.complete(0, static_cast<DWORD>(bytes));
  }

  std::vector<uint8_t> device_descriptor() const {
    return storage_device_descriptor(id_.vendor, id_.product, id_.revision, id_.serial, BusTypeScsi);
  }

  std::vector<uint8_t> id_descriptor() const { return storage_id_descriptor(id_.identifiers); }

  Adapter& adapter_;
  const UnitAddress unit_;
  const uint32_t number_;
  const Identity id_;
  uint64_t max_blocks_ = 1;
  std::atomic<bool> gone_{false};
  // A running ticket that spreads this disk's commands over the processors: with four of them,
  // commands go to 0, 1, 2, 3, 0 and so on. It is shared by every thread using the disk.
  std::atomic<uint32_t> next_processor_{0};
  // Starts at 0, which means online and writable. The value lives only in this object and is lost
  // when the unit departs.
  std::atomic<ULONGLONG> attributes_{0};  // DISK_ATTRIBUTE_*
};

VirtualDisks::VirtualDisks(Machine& machine, Adapter& adapter) : machine_(machine), adapter_(adapter) {
  // The storage stack's disks keep their numbers; these come after them.
  DeviceTree& tree = machine.devices();
  // Counts the disk interfaces already in the tree; two of them move first_number_ up by two. The
  // count is made once, here, so these disks must be in the tree before this object is built.
  for (uint32_t devinst : tree.devices()) {
    for (const auto& itf : tree.interfaces(devinst)) {
      if (std::memcmp(&itf.interface_class, &GUID_DEVINTERFACE_DISK, sizeof(GUID)) == 0) ++first_number_;
    }
  }
  // The listener keeps a pointer to this object, so the destructor has to remove it before the
  // members go away.
  adapter.set_unit_listener([this](UnitAddress unit, bool arrived_now) {
    if (arrived_now) {
      arrived(unit);
    } else {
      departed(unit, true);
    }
  });
}

VirtualDisks::~VirtualDisks() {
  adapter_.set_unit_listener(nullptr);
  adapter_.wait_idle();
  // The addresses are copied first because departed() takes the same mutex and erases from the map
  // being walked. The listener is already removed by now, so it adds no further disks.
  std::vector<UnitAddress> units;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [unit, e] : disks_) units.push_back(unit);
  }
  for (UnitAddress u : units) departed(u, false);
}

// Returns copies taken under the lock; the list may be out of date as soon as the caller has it.
std::vector<VirtualDisks::Info> VirtualDisks::disks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Info> out;
  for (const auto& [unit, e] : disks_) out.push_back(e.info);
  return out;
}

void VirtualDisks::arrived(UnitAddress unit) {
  // The unit is questioned without holding mutex_, so disks() is not held up by a slow unit.
  std::optional<Identity> id = identify(adapter_, unit);
  if (!id) {
    adapter_.kernel().print(0, 0, "simulated disk class: the unit at target " + std::to_string(unit.target) + ", LUN " +
                                      std::to_string(unit.lun) + " did not answer as a disk; no disk made\n");
    return;
  }
  Entry e;
  e.info.unit = unit;
  e.info.blocks = id->blocks;
  e.info.block_size = id->block_size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second arrival of a unit that already has a disk is ignored.
    if (disks_.count(unit) != 0) return;
    uint32_t number = first_number_;
    // Takes the lowest number from first_number_ upwards that no disk here uses, so numbers freed
    // by departures are used again. With 2 and 4 taken and a start of 2, the result is 3. The
    // break leaves before ++number runs.
    for (bool taken = true; taken; ++number) {
      taken = false;
      for (const auto& [u, other] : disks_) taken = taken || other.info.number == number;
      if (!taken) break;
    }
    e.info.number = number;
  }
  char suffix[32];
  // The suffix encodes the unit's address in hex, which keeps two units of the same vendor and
  // product apart: path 0, target 1, LUN 2 ends in 000102.
  std::snprintf(suffix, sizeof(suffix), "5&kvlumport&0&%02x%02x%02x", unit.path, unit.target, unit.lun);
  const std::string vendor = path_word(id->vendor), product = path_word(id->product);
  e.instance_id = widen("SCSI\\DISK&VEN_" + upper(vendor) + "&PROD_" + upper(product) + "\\" + upper(suffix));
  e.info.interface_path =
      widen("\\\\?\\scsi#disk&ven_" + vendor + "&prod_" + product + "#" + suffix) + kDiskInterfaceSuffix;
  e.info.physical_path = widen("\\\\.\\PHYSICALDRIVE" + std::to_string(e.info.number));
  char pdo[32];
  // Eight hex digits made from the disk number: disk 2 gets \Device\00000032.
  std::snprintf(pdo, sizeof(pdo), "\\Device\\%08x", 0x30 + e.info.number);
  const std::string friendly = id->vendor + " " + id->product + " SCSI Disk Device";
  // This moves the identity out of id, so every use of id's texts has to come before it.
  e.handler = std::make_shared<VirtualDisk>(adapter_, unit, e.info.number, std::move(*id));

  DeviceDesc dev;
  dev.instance_id = e.instance_id;
  dev.setup_class = kDiskClass;
  dev.properties.emplace_back(DEVPKEY_Device_FriendlyName, PropertyValue::string(widen(friendly)));
  dev.properties.emplace_back(DEVPKEY_Device_PDOName, PropertyValue::string(widen(pdo)));
  dev.interfaces.push_back(DeviceInterfaceDesc{GUID_DEVINTERFACE_DISK, e.info.interface_path, true});
  std::string error;
  // The steps run in order and stop at the first failure, whose text is left in error. The
  // physical path comes last, so on this branch there is no such entry to take back.
  if (!machine_.devices().add(dev, &error) ||
      !machine_.device_registry().add(e.info.interface_path, e.handler, &error) ||
      !machine_.device_registry().add(e.info.physical_path, e.handler, &error)) {
    machine_.device_registry().remove(e.info.interface_path);
    machine_.devices().remove(e.instance_id);
    adapter_.kernel().print(0, 0, "simulated disk class: cannot add the disk: " + error + "\n");
    return;
  }
  // Copied because e is moved into the map before the broadcast needs the path.
  const std::u16string path = e.info.interface_path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    disks_.emplace(unit, std::move(e));
  }
  // Sent last and outside the lock, when both paths can already be opened and disks() lists the
  // disk.
  win32::broadcast_device_interface(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK, path);
}

void VirtualDisks::departed(UnitAddress unit, bool broadcast) {
  // The entry is taken out of the map under the lock, so of two calls for one unit only the first
  // does the rest; a unit that never became a disk returns early.
  Entry e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = disks_.find(unit);
    if (it == disks_.end()) return;
    e = std::move(it->second);
    disks_.erase(it);
  }
  // Comes first because others may still share the handler after its names are removed; from here
  // on their new requests end with ERROR_DEVICE_NOT_CONNECTED.
  e.handler->set_gone();
  machine_.device_registry().remove(e.info.physical_path);
  machine_.device_registry().remove(e.info.interface_path);
  machine_.devices().remove(e.instance_id);
  // The destructor passes false, so taking down the whole set sends no removal events.
  if (broadcast) win32::broadcast_device_interface(DBT_DEVICEREMOVECOMPLETE, GUID_DEVINTERFACE_DISK, e.info.interface_path);
}

}  // namespace sim::storport
