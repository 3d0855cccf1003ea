/*
 * Tests the NVMe bus mostly through whole simulated machines booted from JSON descriptions. The
 * restart tests boot twice on one temporary root, the second time without a description, so
 * whatever is still there must have come from files under that root. Other tests pass faulty
 * descriptions straight to parse_description(), or reach disks and controllers through the Win32
 * calls, which need a machine to be installed first. The small helpers build raw NVMe commands and
 * fold a Win32 result and its error into one number.
 */
#include "sim/machine/nvme_bus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/description.h"
#include "sim/machine/machine.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/machine/temp_root_test_util.h"
#include "sim/nvme/nvme_defs.h"
#include "sim/raiddrv/raid_driver.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_util::TempRoot;

// A null description makes the machine use the one stored under the root. A failed boot is
// reported here but still returns null, because ASSERT macros cannot be used in a function that
// returns a value, so callers assert on the result themselves.
std::shared_ptr<Machine> boot(const std::string& root, const json* description) {
  Machine::Options options;
  options.description = description;
  options.virtual_time = true;
  std::string error;
  auto m = Machine::create(root, options, &error);
  EXPECT_TRUE(m) << error;
  return m;
}

// Builds a one-block read or write for namespace 1. The block count field stays zero, which NVMe
// counts as one block, so the data buffer must be one block long. Only the low 32 bits of the
// address are stored, enough for the small addresses used here.
std::array<uint8_t, 64> rw(uint8_t opcode, uint64_t lba) {
  std::array<uint8_t, 64> s{};
  s[nvme::kSqeOpcode] = opcode;
  nvme::put32(s.data() + nvme::kSqeNsid, 1);
  nvme::put32(s.data() + nvme::kSqeCdw10, static_cast<uint32_t>(lba));
  return s;
}

TEST(NvmeBusTest, TheDefaultMachineHasSixInboxControllersTheDataDiskAndTheDriver) {
  ScopedMachine m;
  NvmeBus& bus = m->nvme();
  ASSERT_EQ(bus.size(), 6u);
  for (size_t i = 0; i < bus.size(); ++i) {
    EXPECT_FALSE(bus.bound_to_raid(i));
    EXPECT_EQ(bus.nqn(i), "nqn.2024-01.org.kavri.sim:nvme:KVSIM000" + std::to_string(i + 1));
    // Buses are numbered from 1 while indexes start at 0, so the controller at index 2 sits on bus
    // 3.
    EXPECT_EQ(bus.desc(i).pci.bus, i + 1);
    const NvmeNamespaceConfig& ns = bus.controller(i).config().namespaces.at(0);
    // Blocks times block size: with a shift of 9, 4 GiB is 8388608 blocks of 512 bytes.
    EXPECT_EQ(ns.blocks << ns.lba_shift, 4ull << 30);
    EXPECT_EQ(ns.image_path, m.root() + "/nvme/nvme" + std::to_string(i + 1) + "n1.img");
    struct stat st;
    ASSERT_EQ(::stat(ns.image_path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 4ull << 30);
    // st_blocks counts units of 512 bytes whatever the file system's own block size. The file
    // claims 4 GiB, yet less than 1 MiB of it may be allocated.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1ull << 20) << "images are sparse";
  }
  // Beside the system disk, a 4 GiB SCSI data disk on a sparse image of its own.
  const std::string data_image = m.root() + "/disks/data1.img";
  struct stat st;
  ASSERT_EQ(::stat(data_image.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 4ull << 30);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1ull << 20) << "images are sparse";
  // The serial ending in 3 belongs to the third controller, which is index 2.
  EXPECT_EQ(bus.find("nqn.2024-01.org.kavri.sim:nvme:KVSIM0003"), std::optional<size_t>(2));
  EXPECT_FALSE(bus.find("nqn.nothing"));
  ASSERT_NE(m->raid_driver(), nullptr);
}

TEST(NvmeBusTest, BindingsAndNamespaceDataSurviveARestart) {
  // Declared outside the inner block so that the folder outlives the first machine and the second
  // finds its files.
  TempRoot root;
  // A starts on the RAID driver and has an image file; B names neither a binding nor an image, so
  // it starts on the inbox driver with its data in memory.
  const json description = {
      {"format", 1},
      {"nvme_controllers",
       {{{"serial", "A"}, {"binding", "raid"}, {"namespaces", {{{"blocks", 4096}, {"image", "nvme/a.img"}}}}},
        {{"serial", "B"}, {"namespaces", {{{"blocks", 4096}}}}}}}};
  std::vector<uint8_t> block(512, 0x5A);
  {
    // The first machine must be gone before the second boots on the same root, hence the block.
    auto m = boot(root.path(), &description);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->nvme().bound_to_raid(0));
    EXPECT_FALSE(m->nvme().bound_to_raid(1));
    std::string error;
    // Both bindings are flipped away from the description, so the values seen after the restart
    // can only come from the saved state.
    ASSERT_TRUE(m->nvme().set_bound_to_raid(0, false, &error)) << error;
    ASSERT_TRUE(m->nvme().set_bound_to_raid(1, true, &error)) << error;
    NvmeCompletion done;
    // The same pattern goes to block 7 of both controllers, so the two reads after the restart
    // differ only by where the namespace was kept.
    for (size_t c : {0, 1}) {
      ASSERT_EQ(m->nvme().controller(c).io(rw(nvme::kIoWrite, 7), block, &done), 0);
      ASSERT_TRUE(nvme::status_ok(done.status));
    }
    EXPECT_EQ(m->raid_driver(), nullptr) << "no \"raid_driver\": no driver";
  }
  // The same root boots again from its own machine.json.
  auto m = boot(root.path(), nullptr);
  ASSERT_TRUE(m);
  // The stored description still says "raid" for A, but the saved binding takes precedence.
  EXPECT_FALSE(m->nvme().bound_to_raid(0));
  EXPECT_TRUE(m->nvme().bound_to_raid(1));
  std::vector<uint8_t> back(512);
  NvmeCompletion done;
  ASSERT_EQ(m->nvme().controller(0).io(rw(nvme::kIoRead, 7), back, &done), 0);
  EXPECT_EQ(back, block) << "the image kept the data";
  ASSERT_EQ(m->nvme().controller(1).io(rw(nvme::kIoRead, 7), back, &done), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0)) << "a namespace in memory starts empty";
}

TEST(NvmeBusTest, InvalidEntriesAreRefusedWithTheReason) {
  // The outer braces make a list and the next pair an object, so this is a list of one namespace.
  // A pair of braces fewer would turn it into a plain object.
  const json ns = {{{"blocks", 4096}}};
  struct Case {
    json entry;
    const char* reason;
  };
  // Apart from its one fault each entry is valid, so the parser has nothing else to complain
  // about.
  const Case cases[] = {
      {json{{"namespaces", ns}, {"colour", "red"}}, "nvme_controllers[0]: unknown key \"colour\""},
      {json{{"serial", "A"}}, "nvme_controllers[0]: \"namespaces\" must be a non-empty list"},
      {json{{"namespaces", {{{"blocks", 4096}, {"lba_shift", 10}}}}}, "\"lba_shift\" must be 9 or 12"},
      {json{{"namespaces", {{{"blocks", 4096}, {"image", "../outside.img"}}}}}, "relative path below the root"},
      {json{{"namespaces", {{{"blocks", 4096}, {"image", "/tmp/x.img"}}}}}, "relative path below the root"},
      {json{{"namespaces", {{{"blocks", 0}}}}}, "\"blocks\" must not be 0"},
      {json{{"namespaces", {{{"blocks", 1}, {"nguid", "12"}}}}}, "\"nguid\" must be 32 hexadecimal digits"},
      {json{{"namespaces", ns}, {"binding", "both"}}, "\"binding\" must be \"inbox\" or \"raid\""},
      {json{{"namespaces", ns}, {"mdts", 21}}, "\"mdts\" must be an unsigned number up to 20"},
      {json{{"namespaces", ns}, {"opal", {{"locked", true}}}}, "\"opal\" needs a \"password\""},
      {json{{"namespaces", ns}, {"opal", {{"password", "x"}, {"pin", 1}}}}, "\"opal\": unknown key \"pin\""},
      {json{{"namespaces", ns}, {"opal", {{"password", "x"}, {"salt", 7}}}}, "\"opal\": \"salt\" must be a string"},
      {json{{"namespaces", ns}, {"opal", "x"}}, "\"opal\" must be an object"},
  };
  for (const Case& c : cases) {
    Description d;
    std::string error;
    // The entry is wrapped as the only controller, which is why the reasons that name a position
    // say index 0.
    EXPECT_FALSE(parse_description(json{{"format", 1}, {"nvme_controllers", {c.entry}}}, &d, &error)) << c.reason;
    // Reasons are matched as part of the message, so a case may leave out the prefix that locates
    // the entry.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  Description d;
  std::string error;
  // Both entries give only the bus, so the remaining parts default to 0 and the locations collide.
  // The error names the second entry, index 1, as the one that came too late.
  const json twice = {
      {"format", 1},
      {"nvme_controllers", {{{"pci", {{"bus", 5}}}, {"namespaces", ns}}, {{"pci", {{"bus", 5}}}, {"namespaces", ns}}}}};
  EXPECT_FALSE(parse_description(twice, &d, &error));
  EXPECT_EQ(error, "nvme_controllers[1]: PCI location 00000:05:00.0 is taken");
  // Node 0 is in range but listed twice, so this tests the distinctness rule and not the limit.
  EXPECT_FALSE(parse_description(json{{"format", 1}, {"raid_driver", {{"numa_nodes", {0, 0}}}}}, &d, &error));
  EXPECT_EQ(error, "raid_driver: \"numa_nodes\" holds distinct numbers 0 to 127");
  EXPECT_FALSE(parse_description(json{{"format", 1}, {"raid_driver", {{"speed", 1}}}}, &d, &error));
  EXPECT_EQ(error, "raid_driver: unknown key \"speed\"");
}

TEST(NvmeBusTest, DeallocationSupportAndItsZeroReadsAreDescribedApart) {
  const json ns = {{{"blocks", 4096}}};
  const json description = {{"format", 1},
                            {"nvme_controllers",
                             {{{"serial", "A"}, {"namespaces", ns}},
                              {{"serial", "B"}, {"dataset_management", false}, {"namespaces", ns}},
                              {{"serial", "C"}, {"dealloc_reads_zero", false}, {"namespaces", ns}}}}};
  ScopedMachine m(description);
  // What a controller should report: the Dataset Management bit of its optional commands, and the
  // low three bits of the namespace's deallocation features, where 1 means that deallocated blocks
  // read as zeros.
  struct Row {
    uint16_t oncs_dsm;
    uint8_t dlfeat;
  };
  // A has both by default. B turns the command off, and the promise of zeros goes with it though
  // its entry never mentions that. C keeps the command and drops only the promise.
  const Row rows[] = {{nvme::kOncsDatasetManagement, 1}, {0, 0}, {nvme::kOncsDatasetManagement, 0}};
  for (size_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> ctrl(4096), space(4096);
    std::array<uint8_t, 64> sqe{};
    sqe[nvme::kSqeOpcode] = nvme::kAdminIdentify;
    nvme::put32(sqe.data() + nvme::kSqeCdw10, nvme::kCnsController);
    NvmeCompletion done;
    ASSERT_EQ(m->nvme().controller(i).admin(sqe, ctrl, &done), 0);
    // The command is reused: the opcode stays Identify, and only the namespace and the kind of
    // structure asked for change.
    nvme::put32(sqe.data() + nvme::kSqeNsid, 1);
    nvme::put32(sqe.data() + nvme::kSqeCdw10, nvme::kCnsNamespace);
    ASSERT_EQ(m->nvme().controller(i).admin(sqe, space, &done), 0);
    EXPECT_EQ(nvme::get16(ctrl.data() + nvme::kIdCtrlOncs) & nvme::kOncsDatasetManagement, rows[i].oncs_dsm) << i;
    EXPECT_EQ(space[nvme::kIdNsDlfeat] & 7, rows[i].dlfeat) << i;
  }
  Description d;
  std::string error;
  // A string where a boolean belongs must be refused, with the key named in the error.
  EXPECT_FALSE(parse_description(
      json{{"format", 1}, {"nvme_controllers", {{{"dealloc_reads_zero", "no"}, {"namespaces", ns}}}}}, &d, &error));
  EXPECT_NE(error.find("dealloc_reads_zero"), std::string::npos) << error;
}

// Reads the optional admin command support field, a little-endian 16-bit value at byte 256 of the
// Identify Controller data. Bit 0 stands for Security Send and Security Receive, which carry the
// Opal traffic.
uint16_t identify_oacs(NvmeController& c) {
  std::vector<uint8_t> id(4096);
  std::array<uint8_t, 64> sqe{};
  sqe[nvme::kSqeOpcode] = nvme::kAdminIdentify;
  nvme::put32(sqe.data() + nvme::kSqeCdw10, nvme::kCnsController);
  NvmeCompletion done;
  EXPECT_EQ(c.admin(sqe, id, &done), 0);
  return nvme::get16(id.data() + 256);
}

TEST(NvmeBusTest, DescribedOpalDrivesAreAttachedLockedAtEveryBoot) {
  TempRoot root;
  const json ns = {{{"blocks", 4096}}};
  const json description = {
      {"format", 1},
      {"nvme_controllers",
       {{{"serial", "A"}, {"opal", {{"password", "right key"}, {"try_limit", 3}}}, {"namespaces", ns}},
        {{"serial", "B"}, {"opal", {{"password", "other"}, {"locked", false}, {"salt", "SALT"}}}, {"namespaces", ns}},
        {{"serial", "C"}, {"namespaces", ns}}}}};
  // A names no salt, so its credential is expected to be derived with this default; B brings its
  // own, and must not match the default.
  const std::string product_salt = "KAVRI-OPAL-SALT-0001";
  auto salt = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  {
    auto m = boot(root.path(), &description);
    ASSERT_TRUE(m);
    const auto a = m->nvme().opal_drive(0);
    const auto b = m->nvme().opal_drive(1);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(m->nvme().opal_drive(2));
    // A's entry does not mention "locked", so this is the default; B asks explicitly to be
    // unlocked.
    EXPECT_TRUE(a->locked());
    EXPECT_FALSE(b->locked());
    EXPECT_EQ(a->config().admin1_credential, OpalDrive::credential_from_password("right key", salt(product_salt)));
    EXPECT_EQ(a->config().try_limit, 3u);
    EXPECT_EQ(b->config().admin1_credential, OpalDrive::credential_from_password("other", salt("SALT")));
    EXPECT_NE(b->config().admin1_credential, OpalDrive::credential_from_password("other", salt(product_salt)));
    EXPECT_EQ(identify_oacs(m->nvme().controller(0)) & 1, 1) << "security commands answered";
    EXPECT_EQ(identify_oacs(m->nvme().controller(2)) & 1, 0);
    // The host unlocks it for this boot.
    OpalDriveConfig open = a->config();
    open.read_locked = false;
    open.write_locked = false;
    a->configure(open);
    EXPECT_FALSE(a->locked());
  }
  auto m = boot(root.path(), nullptr);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->nvme().opal_drive(0));
  EXPECT_TRUE(m->nvme().opal_drive(0)->locked()) << "locked again after the restart";
  EXPECT_EQ(m->nvme().opal_drive(0)->stats().failed_auth, 0u) << "a fresh drive";
}

// What get_dev_total_size asks of a disk: its length in bytes, or the error.
int64_t disk_length(const std::u16string& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int64_t>(GetLastError());
  GET_LENGTH_INFORMATION info{};
  DWORD bytes = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &bytes, nullptr);
  // Read before CloseHandle(), which may overwrite the thread's last error.
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  return ok ? static_cast<int64_t>(info.Length.QuadPart) : -static_cast<int64_t>(error);
}

TEST(NvmeBusTest, ADisksLengthQueryFailsItsFirstTimes) {
  const json description = {{"format", 1},
                            {"nvme_controllers", {{{"serial", "A"}, {"namespaces", {{{"blocks", 4096}}}}}}},
                            {"scsi_disks", {{{"serial", "S"}, {"blocks", 8192}}}}};
  ScopedMachine m(description);
  StorageStack& s = m->storage();
  ASSERT_TRUE(s.fail_length_queries(s.scsi_disk_path(0), 2, ERROR_GEN_FAILURE));
  // No error is given here, and the query below shows that the default is ERROR_IO_DEVICE.
  ASSERT_TRUE(s.fail_length_queries(s.nvme_disk_path(0), 1));
  EXPECT_EQ(disk_length(s.scsi_disk_path(0)), -static_cast<int64_t>(ERROR_GEN_FAILURE));
  EXPECT_EQ(disk_length(s.nvme_disk_path(0)), -static_cast<int64_t>(ERROR_IO_DEVICE));
  // The counts are kept per disk: the single NVMe failure is used up, while the SCSI disk still
  // has one of its two left for the next query.
  EXPECT_EQ(disk_length(s.nvme_disk_path(0)), 4096 * 512) << "one failure only";
  EXPECT_EQ(disk_length(s.scsi_disk_path(0)), -static_cast<int64_t>(ERROR_GEN_FAILURE));
  EXPECT_EQ(disk_length(s.scsi_disk_path(0)), 8192 * 512);
  // Setting a new count replaces the old one, so the 0 that follows cancels all five failures
  // before any query meets them.
  ASSERT_TRUE(s.fail_length_queries(s.scsi_disk_path(0), 5));
  ASSERT_TRUE(s.fail_length_queries(s.scsi_disk_path(0), 0));
  EXPECT_EQ(disk_length(s.scsi_disk_path(0)), 8192 * 512) << "0 times takes back what was set";
  // A path that belongs to no disk is refused instead of being remembered.
  EXPECT_FALSE(s.fail_length_queries(u"\\\\?\\scsi#nothing", 1));
}

// A SMART / health read as nvme_get_smart_by_path makes it: 0 with the temperature
// (bytes 1-2 of the log), or -(the error).
int64_t smart_temperature(const std::u16string& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -static_cast<int64_t>(GetLastError());
  // The request is an 8-byte query header and 40 bytes of protocol data. The answer has the same
  // two sizes in front of the 512-byte log.
  std::vector<uint8_t> in(8 + 40, 0), out(8 + 40 + 512, 0);
  nvme::put32(in.data(), StorageAdapterProtocolSpecificProperty);
  nvme::put32(in.data() + 4, PropertyStandardQuery);
  nvme::put32(in.data() + 8, ProtocolTypeNvme);
  nvme::put32(in.data() + 12, NVMeDataTypeLogPage);
  // The log page wanted: number 2 is SMART / Health Information.
  nvme::put32(in.data() + 16, 2);
  // The offset counts from the start of the protocol data, not of the buffer, so the log begins at
  // byte 8 + 40 = 48 of the answer.
  nvme::put32(in.data() + 24, 40);
  nvme::put32(in.data() + 28, 512);
  DWORD bytes = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, in.data(), static_cast<DWORD>(in.size()),
                                  out.data(), static_cast<DWORD>(out.size()), &bytes, nullptr);
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return -static_cast<int64_t>(error);
  // Little-endian kelvin: bytes 0x34 and 0x01 give 52 + 256 = 308.
  return out[48 + 1] | (out[48 + 2] << 8);
}

TEST(NvmeBusTest, SmartReadsAreHeldUntilReleasedAndAbortedWhenTheMachineGoes) {
  TempRoot root;
  const json description = {{"format", 1},
                            {"nvme_controllers",
                             {{{"serial", "A"}, {"namespaces", {{{"blocks", 4096}}}}},
                              {{"serial", "B"}, {"namespaces", {{{"blocks", 4096}}}}}}}};
  auto m = boot(root.path(), &description);
  ASSERT_TRUE(m);
  // The Win32 calls in the helpers act on the installed machine, so this one must be in place
  // before the first read. The previous one is kept to be put back.
  const auto previous = install(m);
  StorageStack& s = m->storage();
  s.hold_smart_reads(0, true);
  EXPECT_EQ(smart_temperature(s.controller_path(1)), 308) << "only controller 0 holds";

  int64_t through_port = 0, through_disk = 0;
  // A held read blocks its caller, so each one needs a thread of its own.
  std::thread a([&] { through_port = smart_temperature(s.controller_path(0)); });
  // Waiting until the first read is held before starting the second fixes their order, which the
  // single release below relies on. The ten seconds are a limit, not a delay.
  ASSERT_TRUE(s.wait_smart_reads_held(0, 1, std::chrono::seconds(10)));
  std::thread b([&] { through_disk = smart_temperature(s.nvme_disk_path(0)); });
  ASSERT_TRUE(s.wait_smart_reads_held(0, 2, std::chrono::seconds(10))) << "the disk passes it to its controller";
  // The temperature changes while both reads are held. Getting 350 instead of 308 therefore proves
  // that the log is filled in at release and not when the read was issued.
  NvmeHealth hot;
  hot.temperature_kelvin = 350;
  m->nvme().controller(0).set_health(hot);
  EXPECT_EQ(s.release_smart_reads(0, 1), 1u);
  // Returns only if the release picked the read that was held first; had the other one gone, this
  // join would not finish.
  a.join();
  EXPECT_EQ(through_port, 350) << "served when released";
  EXPECT_EQ(s.held_smart_reads(0), 1u);
  s.hold_smart_reads(0, false);
  EXPECT_EQ(s.held_smart_reads(0), 1u) << "turning holding off releases nothing";
  // A new read now passes straight through, although an older one is still waiting.
  EXPECT_EQ(smart_temperature(s.controller_path(0)), 350);
  EXPECT_EQ(s.release_smart_reads(0), 1u);
  b.join();
  EXPECT_EQ(through_disk, 350);

  // A read still held when the machine goes fails; the next machine on the root holds none.
  s.hold_smart_reads(0, true);
  // Writing through_port again is fine because thread a, its earlier writer, has been joined.
  std::thread c([&] { through_port = smart_temperature(s.controller_path(0)); });
  ASSERT_TRUE(s.wait_smart_reads_held(0, 1, std::chrono::seconds(10)));
  m->shut_down();
  c.join();
  EXPECT_EQ(through_port, -static_cast<int64_t>(ERROR_OPERATION_ABORTED));
  // `s` refers into the machine, so this check has to come before the reset below.
  EXPECT_EQ(s.held_smart_reads(0), 0u);
  // The first machine is uninstalled and let go before the same root boots again.
  install(previous);
  m.reset();
  m = boot(root.path(), nullptr);
  ASSERT_TRUE(m);
  install(m);
  // Back to 308: neither the health set above nor the holding is carried over to the next boot.
  EXPECT_EQ(smart_temperature(m->storage().controller_path(0)), 308);
  install(previous);
}

TEST(NvmeBusTest, NqnIsTheSubnqnOrBuiltFromTheIdentity) {
  NvmeControllerConfig c;
  c.vid = 0x144D;
  c.ssvid = 0x144D;
  c.serial = "S1234";
  c.model = "Disk";
  // The trailing spaces are padding and must not end up in the NQN.
  c.subnqn = "nqn.2014-08.com.example:x   ";
  EXPECT_EQ(controller_nqn(c), "nqn.2014-08.com.example:x");
  // Two IDs of four lower-case hex digits, then the serial padded to 20 characters, here 5 plus 15
  // spaces, then the model without its padding.
  const std::string built = "nqn.2014.08.org.nvmexpress:144d144dS1234" + std::string(15, ' ') + "Disk";
  // The subsystem NQN is still filled in, so the version alone decides here.
  c.version = 0;
  EXPECT_EQ(controller_nqn(c), built) << "version 0: always built";
  c.version = 0x10400;
  // A field of nothing but spaces counts as empty, even at a version that has the field.
  c.subnqn = "   ";
  EXPECT_EQ(controller_nqn(c), built);
}

}  // namespace
}  // namespace sim
