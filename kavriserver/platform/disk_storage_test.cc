/*
 * Checks the disk queries at three depths: descriptor bytes handed straight to the WWID parser, a
 * scripted device reached through a real handle, and a simulated machine with NVMe and SCSI disks.
 * The byte builders produce well-formed replies, and the table rows then damage single fields of
 * them, so each row differs from a good reply in one known way. The two fixtures each hold their
 * own simulated machine; gtest builds a fixture anew for every test, so injected faults and disk
 * contents do not carry over. Output variables are often preset to a value that no correct result
 * has, to show whether a call wrote them.
 */
#include "kavriserver/platform/disk_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavriserver/platform/log_capture_test_util.h"
#include "kavriserver/platform/nvme_discovery.h"
#include "sim/machine/description.h"
#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/utf.h"
#include "sim/win32/device_io.h"

namespace kavri {
namespace {

using json = nlohmann::json;
using test_util::LogCapture;

// The write goes through memcpy because `at` need not be aligned for the value. The vector must
// already reach past the field, since nothing here grows it.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One entry of a device identification reply.
struct Ident {
  // The identifier type of the storage API: the tables use 1 for a vendor id, 2 for an EUI-64, 3
  // for an NAA name and 8 for a SCSI name string.
  uint32_t type;
  std::vector<uint8_t> bytes;
  // 0 ties the identifier to the device itself. The rows that set 1 tie it to a port and expect it
  // to be ignored.
  uint32_t association = 0;
};

// A STORAGE_DEVICE_ID_DESCRIPTOR reply, laid out by byte offsets: a 12-byte head, then each
// identifier with a 16-byte head, NextOffset rounded up to 4.
std::vector<uint8_t> id_reply(const std::vector<Ident>& ids) {
  std::vector<uint8_t> d(12, 0);
  for (const Ident& id : ids) {
    const size_t at = d.size();
    // An 8-byte NAA gives 16 + 8 = 24, already a multiple of 4. The 13-byte vendor id gives 29,
    // which becomes 32, so three zero bytes follow its text.
    const size_t next = (16 + id.bytes.size() + 3) & ~size_t{3};
    d.resize(at + next, 0);
    // Text identifiers get the same code set as binary ones, so the expected results rest on type,
    // association and bytes alone.
    put32(d, at, 1);
    put32(d, at + 4, id.type);
    put16(d, at + 8, static_cast<uint16_t>(id.bytes.size()));
    // The last identifier also gets a nonzero NextOffset, which then points exactly at the end of
    // the reply. A parser has to stop by the count or the size, not by waiting for a 0.
    put16(d, at + 10, static_cast<uint16_t>(next));
    put32(d, at + 12, id.association);
    std::memcpy(d.data() + at + 16, id.bytes.data(), id.bytes.size());
  }
  // The head is filled last because the total size is known only now. The version is the size of
  // the Windows structure, 16: its 12-byte head plus a one-byte array, padded to a multiple of 4.
  put32(d, 0, 16);
  put32(d, 4, static_cast<uint32_t>(d.size()));
  put32(d, 8, static_cast<uint32_t>(ids.size()));
  return d;
}

const std::vector<uint8_t> kNaa8 = {0x60, 0x00, 0x0C, 0x29, 0x00, 0x00, 0x00, 0x01};
const Ident kVendor{1, bytes_of("ATA     DISK1")};
const Ident kNaa{3, kNaa8};
const Ident kEuiPlain{2, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
// This value and the next share the bytes up to and including the zero at index 2 and differ right
// after it, 0x33 against 0x99. Treating them as zero-terminated text would make them equal.
const Ident kEuiZeroA{2, {0x11, 0x22, 0x00, 0x33, 0x44, 0x55, 0x66, 0x77}};
const Ident kEuiZeroB{2, {0x11, 0x22, 0x00, 0x99, 0x44, 0x55, 0x66, 0x77}};

// Runs the parser on an exact-size heap copy, so a read past the reply is caught.
int parse(const std::vector<uint8_t>& reply, std::string* wwid) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[reply.size()]);
  std::memcpy(copy.get(), reply.data(), reply.size());
  return wwid_from_id_descriptor(copy.get(), reply.size(), wwid);
}

TEST(WwidTest, IdentifierTable) {
  // Takes the reply by value, damages that copy and returns it, so a broken reply can be written
  // inside a table row.
  auto with = [](std::vector<uint8_t> d, auto change) {
    change(d);
    return d;
  };
  // Added to an identifier's own offsets, this reaches its fields: first + 8 is the identifier
  // size and first + 10 its NextOffset. With NextOffset 0 in front of an NAA, the walk ends at the
  // vendor id, and so that is the result.
  const size_t first = 12;  // the first identifier's offset
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    // When this is not 0, the wwid column is ignored and the output has to keep its old value.
    int rc;
    std::string wwid;
  } cases[] = {
      {"vendor id then naa", id_reply({kVendor, kNaa}), 0, "naa.60000C2900000001"},
      {"naa then vendor id", id_reply({kNaa, kVendor}), 0, "naa.60000C2900000001"},
      {"vendor id only", id_reply({kVendor}), 0, "t10.ATA     DISK1"},
      {"eui after naa is ignored", id_reply({kNaa, kEuiPlain}), 0, "naa.60000C2900000001"},
      {"naa after eui wins", id_reply({kEuiPlain, kNaa}), 0, "naa.60000C2900000001"},
      {"eui is hexadecimal", id_reply({kEuiPlain}), 0, "eui.1122334455667788"},
      {"eui with a zero byte is hexadecimal", id_reply({kEuiZeroA}), 0, "eui.1122003344556677"},
      {"eui of 10 bytes is refused", id_reply({Ident{2, std::vector<uint8_t>(10, 0x41)}}), -2, ""},
      {"naa of 12 bytes is refused", id_reply({Ident{3, std::vector<uint8_t>(12, 0x41)}}), -2, ""},
      {"scsi name string, last accepted wins", id_reply({kNaa, Ident{8, bytes_of("iqn.2024-01.org.x:d1")}}), 0,
       "iqn.2024-01.org.x:d1"},
      {"port association only", id_reply({Ident{3, kNaa8, 1}}), -2, ""},
      {"other types only", id_reply({Ident{5, {0, 0, 0, 1}}}), -2, ""},
      {"no identifiers", id_reply({}), -2, ""},
      {"version not 16", with(id_reply({kNaa}), [](auto& d) { put32(d, 0, 15); }), -22, ""},
      {"shorter than the head", std::vector<uint8_t>{16, 0, 0, 0, 12, 0, 0, 0}, -22, ""},
      {"count beyond the identifiers present", with(id_reply({kNaa}), [](auto& d) { put32(d, 8, 1000); }), 0,
       "naa.60000C2900000001"},
      {"next offset beyond the reply", with(id_reply({kNaa, kVendor}), [&](auto& d) { put16(d, first + 10, 0xFFF0); }),
       0, "naa.60000C2900000001"},
      {"next offset 0 does not loop", with(id_reply({kVendor, kNaa}), [&](auto& d) { put16(d, first + 10, 0); }), 0,
       "t10.ATA     DISK1"},
      {"identifier size beyond the reply",
       with(id_reply({kNaa}), [&](auto& d) { put16(d, first + 8, 0x4000); }), -2, ""},
      {"reply cut inside an identifier", [] {
         auto d = id_reply({kVendor, kNaa});
         // The whole reply is 12 + 32 + 24 = 68 bytes. Cutting 4 leaves the NAA its head but only
         // half of its 8 bytes, while the size field still says 68. The vendor id before it is
         // complete and has to be the result.
         d.erase(d.end() - 4, d.end());
         return d;
       }(), 0, "t10.ATA     DISK1"},
      {"vendor id that is not UTF-8 is made valid", id_reply({Ident{1, bytes_of("ATA\xFF DISK1")}}), 0,
       "t10.ATA\xEF\xBF\xBD DISK1"},
      {"scsi name string that is not UTF-8 is made valid", id_reply({Ident{8, bytes_of("iqn.x:\xC0\xAF")}}), 0,
       "iqn.x:\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"identifier longer than a WWID is passed over",
       id_reply({kVendor, Ident{8, std::vector<uint8_t>(300, 'n')}}), 0, "t10.ATA     DISK1"},
  };
  for (const Case& c : cases) {
    // The preset shows that a failing parse leaves the caller's string alone, which an empty start
    // value could not tell from a cleared one.
    std::string wwid = "untouched";
    EXPECT_EQ(parse(c.reply, &wwid), c.rc) << c.name;
    EXPECT_EQ(wwid, c.rc == 0 ? c.wwid : "untouched") << c.name;
  }
}

TEST(WwidTest, EuisThatDifferOnlyAfterAZeroByteStayApart) {
  std::string a, b;
  ASSERT_EQ(parse(id_reply({kEuiZeroA}), &a), 0);
  ASSERT_EQ(parse(id_reply({kEuiZeroB}), &b), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(b, "eui.1122009944556677");
}

TEST(WwidTest, EqualityAndDevicePaths) {
  // The order of the arguments matters. An iqn on the disk's side matches a wanted nqn, whereas
  // FindingDisksByWwid shows that a disk's nqn is not found by an iqn.
  struct Case {
    std::string disk, wanted;
    bool equal;
  } cases[] = {
      {"naa.60000C2900000001", "naa.60000C2900000001", true},
      {"naa.60000C2900000001", "naa.60000C2900000002", false},
      {"iqn.2024-01.org.x:d1", "nqn.2024-01.org.x:d1", true},
      {"0123456789ABCDEF", "CDEF", true},   // a 16-character WWID and its last 4
      {"0123456789A", "", false},           // shorter than 12
      {"naa.60000C29", "", true},           // exactly 12: the rest is empty
      {"abc", "", false},                   // an empty wanted text is no error
      {"i", "", false},
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(wwid_equal(c.disk, c.wanted), c.equal) << c.disk << " / " << c.wanted;

  EXPECT_TRUE(is_win32_device_path("\\\\?\\scsi#disk&ven_nvme#x"));
  EXPECT_FALSE(is_win32_device_path("\\\\.\\PHYSICALDRIVE1"));
  EXPECT_FALSE(is_win32_device_path("\\\\?"));
}

// --- scripted disks ------------------------------------------------------------------------

// A disk whose property replies are given bytes (at most the caller's buffer); other
// requests answer a length of 1 MiB.
class ScriptedDisk : public sim::DeviceHandler {
 public:
  // Sent as it stands. An empty vector makes the request succeed with 0 bytes, which is how a test
  // plays a device that answers nothing.
  std::vector<uint8_t> device_reply;
  std::vector<uint8_t> id_reply;
  void control(std::shared_ptr<sim::IoRequest> r) override {
    auto out = r->output();
    if (r->code() == IOCTL_DISK_GET_LENGTH_INFO) {
      const uint64_t length = 1 << 20;
      std::memcpy(out.data(), &length, 8);
      r->complete(0, 8);
      return;
    }
    // A property query starts with its property id, so the first four input bytes tell the two
    // requests apart. Whatever is not StorageDeviceProperty gets the identification reply.
    uint32_t property = 0;
    std::memcpy(&property, r->input().data(), 4);
    const std::vector<uint8_t>& reply = property == StorageDeviceProperty ? device_reply : id_reply;
    // A reply longer than the caller's buffer is cut and still completes without an error, so the
    // code under test can judge it only by the byte count and its contents.
    const size_t n = std::min(reply.size(), out.size());
    std::memcpy(out.data(), reply.data(), n);
    r->complete(0, static_cast<DWORD>(n));
  }
};

// STORAGE_DEVICE_DESCRIPTOR with the product text at `product_offset` (0: none).
std::vector<uint8_t> device_reply(uint32_t product_offset, const std::string& tail) {
  // 40 is the size of the Windows structure with its padding, so a product offset of 40 points at
  // the first byte of `tail`. With a one-byte tail the reply has 41 bytes, and offset 41 is the
  // first one outside it.
  std::vector<uint8_t> d(40 + tail.size(), 0);
  put32(d, 0, 40);
  put32(d, 16, product_offset);
  std::memcpy(d.data() + 40, tail.data(), tail.size());
  put32(d, 4, static_cast<uint32_t>(d.size()));
  return d;
}

class ScriptedDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The registry gets the same object that the fixture keeps, so a test changes the device's
    // next answer by assigning to the reply members of `disk`. A failed ASSERT here keeps the test
    // body from running.
    ASSERT_TRUE(m->device_registry().add(sim::widen(path), disk, &error)) << error;
  }
  sim::ScopedMachine m;
  std::shared_ptr<ScriptedDisk> disk = std::make_shared<ScriptedDisk>();
  const std::string path = "\\\\?\\scripted#disk#0";
};

TEST_F(ScriptedDiskTest, ModelTable) {
  // The rows that hold a zero byte pass an explicit length, as the string would otherwise end
  // before it. In the last row 0xC3 opens a two-byte sequence that "(" cannot continue, so 0xC3
  // alone is replaced and "(" stays.
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    int rc;
    std::string model;
  } cases[] = {
      {"product text", device_reply(40, std::string("Virtual Disk\0", 13)), 0, "Virtual Disk"},
      {"no product id", device_reply(0, "x"), -2, ""},
      {"offset past the reply", device_reply(400, "x"), -22, ""},
      {"offset at the reply's end", device_reply(41, "x"), -22, ""},
      {"wrong version", [] {
         auto d = device_reply(40, "x");
         put32(d, 0, 39);
         return d;
       }(), -22, ""},
      {"text without terminator fills the buffer", device_reply(40, std::string(996, 'P')), 0, std::string(996, 'P')},
      {"text without terminator in a short reply", device_reply(40, "ABC"), 0, "ABC"},
      {"bytes that are not UTF-8 are replaced", device_reply(40, std::string("Disk\xFF\xC3(\0", 8)), 0,
       "Disk\xEF\xBF\xBD\xEF\xBF\xBD("},
  };
  for (const Case& c : cases) {
    // Set before the handle is opened and queried, so each row sees its own reply from the same
    // registered device.
    disk->device_reply = c.reply;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string model = "untouched";
    EXPECT_EQ(scsi_get_dev_model(h, &model), c.rc) << c.name;
    EXPECT_EQ(model, c.rc == 0 ? c.model : "untouched") << c.name;
    CloseHandle(h);
  }
}

TEST_F(ScriptedDiskTest, AnEmptyIdentityIsAFailure) {
  LogCapture log;
  disk->device_reply = device_reply(40, std::string("Disk\0", 5));
  std::string wwid, model;
  uint64_t size = 0;
  // A value other than 0, so that the check below proves the call wrote the flag even though it
  // failed.
  uint8_t flag = 9;
  // The first two replies are well formed but hold no identifier of the device, which gives -2.
  // The third is shorter than the head and gives -22.
  for (const auto& reply : {id_reply({}), id_reply({Ident{3, kNaa8, 1}}), std::vector<uint8_t>{}}) {
    disk->id_reply = reply;
    EXPECT_EQ(scsi_get_dev_info(path, &wwid, &model, &size, &flag), reply.empty() ? -22 : -2);
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(wwid.empty());
  }
  std::string id;
  uint32_t type = 0;
  // The device still has the empty reply of the loop's last round, hence -22 and not -2.
  EXPECT_EQ(probe_disk_path(path, &id, &type), -22);
  EXPECT_TRUE(id.empty());
  // The text has to match the logged message letter by letter, so a change to the wording there
  // needs the same change here.
  EXPECT_TRUE(log.has(spdlog::level::warn, "Faid to get WWID of " + path + ": -2"));

  // The same device with one usable identifier now succeeds, so the failures above came from the
  // identity and not from the model or the size.
  disk->id_reply = id_reply({kNaa});
  ASSERT_EQ(scsi_get_dev_info(path, &wwid, &model, &size, &flag), 0);
  EXPECT_EQ(wwid, "naa.60000C2900000001");
  EXPECT_EQ(model, "Disk");
  EXPECT_EQ(size, 1u << 20);
}

// --- disks of a machine -----------------------------------------------------------------

// The default machine (SCSI disks: the system disk, then the data disk) with a disk that
// belongs to one of the product's own virtual drives, and a plain one after it.
json machine_with_own_disk() {
  json d = sim::default_description();
  // The order of the two additions fixes the indexes kOwn and kPlain in MachineDiskTest. What
  // makes this disk an own one is the friendly name beginning with "kavri".
  d["scsi_disks"].push_back(json{{"vendor", "KAVRI"},
                                 {"product", "Virtual Drive"},
                                 {"friendly_name", "kavri Virtual Drive SCSI Disk Device"},
                                 {"blocks", 4096},
                                 {"identifiers", json::array({json{{"type", "scsi_name"},
                                                                   {"text", "nqn.2024-01.org.kavri:vd:0001"}}})}});
  // The hex digits are lower case here, while the tests expect them in upper case in the WWID, as
  // naa.5000C50000000002.
  d["scsi_disks"].push_back(json{{"vendor", "ACME"},
                                 {"product", "Disk"},
                                 {"blocks", 4096},
                                 {"identifiers", json::array({json{{"type", "naa"}, {"hex", "5000c50000000002"}}})}});
  return d;
}

class MachineDiskTest : public ::testing::Test {
 protected:
  sim::ScopedMachine m{machine_with_own_disk()};
  // The simulator keeps wide paths and the functions under test take narrow ones, so both helpers
  // convert.
  std::string nvme_disk(size_t i) { return sim::narrow(m->storage().nvme_disk_path(i)); }
  std::string scsi_disk(size_t i) { return sim::narrow(m->storage().scsi_disk_path(i)); }
  // The SCSI disks by index: the default machine's, then the two added above.
  static constexpr size_t kSystem = 0, kData = 1, kOwn = 2, kPlain = 3;
};

TEST_F(MachineDiskTest, ListingByOwnerAndKind) {
  std::set<std::string> nvme, own, scsi, own_nvme;
  ASSERT_EQ(list_disks(&nvme, false, true), 0);
  ASSERT_EQ(list_disks(&own, true, false), 0);
  ASSERT_EQ(list_disks(&own_nvme, true, true), 0);
  ASSERT_EQ(scsi_list_disks(&scsi), 0);
  // The expected set is built from the simulator, so the test holds for whatever number of NVMe
  // disks the default machine has.
  std::set<std::string> all_nvme;
  for (size_t i = 0; i < m->nvme().size(); ++i) all_nvme.insert(nvme_disk(i));
  EXPECT_EQ(nvme, all_nvme);
  EXPECT_EQ(own, std::set<std::string>{scsi_disk(kOwn)});
  EXPECT_TRUE(own_nvme.empty());
  EXPECT_EQ(scsi, (std::set<std::string>{scsi_disk(kSystem), scsi_disk(kData), scsi_disk(kPlain)}));
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  for (const std::string& p : nvme) EXPECT_EQ(p.rfind("\\\\?\\scsi#disk&ven_nvme", 0), 0u) << p;
  EXPECT_EQ(scsi_disk(kOwn).rfind("\\\\?\\scsi#disk&ven_kavri", 0), 0u);
}

TEST_F(MachineDiskTest, ProbeClassifiesAndIdentifies) {
  std::string id;
  uint32_t type = 0;
  ASSERT_EQ(probe_disk_path(nvme_disk(1), &id, &type), 0);
  EXPECT_EQ(type, kDriveTypeNvmePci);
  EXPECT_EQ(id, m->nvme().nqn(1));

  // The upper-case path still has to be taken for an NVMe disk and lead to the same controller.
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  std::string upper = nvme_disk(2);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  type = 0;
  ASSERT_EQ(probe_disk_path(upper, &id, &type), 0);
  EXPECT_EQ(type, kDriveTypeNvmePci);
  EXPECT_EQ(id, m->nvme().nqn(2));

  // Reset so that the 0 below shows an own disk is refused before any type is reported.
  type = 0;
  EXPECT_EQ(probe_disk_path(scsi_disk(kOwn), &id, &type), -22);
  EXPECT_EQ(type, 0u);

  ASSERT_EQ(probe_disk_path(scsi_disk(kPlain), &id, &type), 0);
  EXPECT_EQ(type, kDriveTypeScsi);
  EXPECT_EQ(id, "naa.5000C50000000002");

  // A path that does not open is treated as a SCSI disk and gives the negated Windows error.
  // ERROR_FILE_NOT_FOUND is 2, so the result is -2, the same number as for a disk without a usable
  // identifier.
  EXPECT_EQ(probe_disk_path("\\\\?\\short", &id, &type), -static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(type, kDriveTypeScsi);
}

TEST_F(MachineDiskTest, FindingDisksByWwid) {
  std::string path;
  ASSERT_EQ(scsi_get_devpath_by_wwid("naa.5000C50000000002", &path), 0);
  EXPECT_EQ(path, scsi_disk(kPlain));
  ASSERT_EQ(scsi_get_devpath_by_wwid("naa.600224800000000000000000000000A1", &path), 0);
  EXPECT_EQ(path, scsi_disk(kSystem));
  // The search by WWID leaves out the disks of own virtual drives, while
  // get_physical_drive_by_wwid below looks at nothing else. The same name therefore fails here and
  // is found there.
  EXPECT_EQ(scsi_get_devpath_by_wwid("nqn.2024-01.org.kavri:vd:0001", &path), -2);  // an own disk

  std::string drive;
  get_physical_drive_by_wwid("nqn.2024-01.org.kavri:vd:0001", &drive);
  // The expected drive number is the disk's index, which gives \\.\PHYSICALDRIVE2.
  EXPECT_EQ(drive, "\\\\.\\PHYSICALDRIVE" + std::to_string(kOwn));
  get_physical_drive_by_wwid("iqn.2024-01.org.kavri:vd:0001", &drive);  // only a disk's iqn matches an nqn
  EXPECT_EQ(drive, "N/A");
  get_physical_drive_by_wwid("naa.5000C50000000002", &drive);
  EXPECT_EQ(drive, "N/A");
}

TEST_F(MachineDiskTest, SizeAndInUse) {
  uint64_t bytes = 0;
  ASSERT_EQ(get_dev_total_size(nvme_disk(0), &bytes), 0);
  // 8388608 * 512 is 2^32, one more than 32 bits can hold, so a size cut to 32 bits would show up
  // as 0. The ull suffix keeps the product itself in 64 bits.
  EXPECT_EQ(bytes, 8388608ull * 512);
  EXPECT_EQ(get_dev_total_size("\\\\?\\missing", &bytes), -13);

  LogCapture log;
  EXPECT_TRUE(is_disk_in_use(scsi_disk(kSystem)));  // holds C:
  EXPECT_FALSE(is_disk_in_use(scsi_disk(kData)));
  EXPECT_FALSE(is_disk_in_use(scsi_disk(kPlain)));
  EXPECT_FALSE(is_disk_in_use(nvme_disk(0), kDriveTypeNvmePci));
  EXPECT_EQ(log.count_from(spdlog::level::err), 0u);
  // A disk that cannot be opened might be the Windows disk.
  EXPECT_TRUE(is_disk_in_use("\\\\?\\missing"));
  // The ordinal depends on the order of the device requests inside is_disk_in_use, so a change to
  // that order needs new numbers here and below.
  m->faults().fail_nth("DeviceIoControl", 2, ERROR_GEN_FAILURE);  // the disk's number
  EXPECT_TRUE(is_disk_in_use(nvme_disk(0)));
  // A volume that cannot be asked is passed over.
  m->faults().fail_nth("DeviceIoControl", 1, ERROR_GEN_FAILURE);
  // The same disk counted as in use above. With its volume skipped nothing ties it to a mount, so
  // the answer turns to false, whereas a failure on the disk itself gives true.
  EXPECT_FALSE(is_disk_in_use(scsi_disk(kSystem)));
}

TEST_F(MachineDiskTest, TransfersAtAnOffset) {
  const std::string disk = nvme_disk(0);
  // Covers the two blocks at 4096 and 8192 with a known byte, so the later checks can tell bytes
  // that were rewritten from bytes left alone.
  std::vector<uint8_t> fill(8192, 0xCD);
  ASSERT_EQ(dev_rw_at_offset(disk, fill.data(), 4096, fill.size(), false), 0);
  // A short write moves one block: the caller's bytes, then zeros.
  std::vector<uint8_t> small(512, 0xAB);
  ASSERT_EQ(dev_rw_at_offset(disk, small.data(), 4096, small.size(), false), 0);
  std::vector<uint8_t> back(8192, 0);
  ASSERT_EQ(dev_rw_at_offset(disk, back.data(), 4096, back.size(), true), 0);
  for (size_t i = 0; i < back.size(); ++i) {
    // Index i is disk offset 4096 + i. The 512-byte write replaced the whole first block, 512
    // bytes of 0xAB and 3584 zeros, and the second block keeps 0xCD.
    const uint8_t want = i < 512 ? 0xAB : i < 4096 ? 0 : 0xCD;
    ASSERT_EQ(back[i], want) << i;
  }
  // A short read gives the leading bytes only.
  std::vector<uint8_t> head(100, 0x77);
  // A guard byte just behind the 100 bytes asked for. It has to survive although a whole block is
  // read internally.
  head.push_back(0x55);
  ASSERT_EQ(dev_rw_at_offset(disk, head.data(), 8192, 100, true), 0);
  EXPECT_EQ(head[0], 0xCD);
  EXPECT_EQ(head[99], 0xCD);
  EXPECT_EQ(head[100], 0x55);

  LogCapture log;
  const uint64_t end = 8388608ull * 512;
  // The first of the two blocks still lies on the disk and the second does not, so a partly
  // possible transfer has to fail as a whole.
  EXPECT_EQ(dev_rw_at_offset(disk, back.data(), end - 4096, back.size(), true), -5);  // crosses the end
  EXPECT_EQ(dev_rw_at_offset(disk, back.data(), end, back.size(), false), -5);        // at the end
  // Lets the next WriteFile succeed but move only 100 bytes, so the failure can be noticed only by
  // comparing the count.
  m->faults().limit_transfer("WriteFile", 1, 100);
  EXPECT_EQ(dev_rw_at_offset(disk, fill.data(), 0, fill.size(), false), -5);         // a short write
  EXPECT_EQ(dev_rw_at_offset("\\\\?\\missing", back.data(), 0, 512, true), -13);
}

}  // namespace
}  // namespace kavri
