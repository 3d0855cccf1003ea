// Virtual drives as disks: lumport loaded at boot, a virtual drive made through the RAID
// driver's handle, and the product's disk functions over the disk the disk class builds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavriserver/platform/disk_storage.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_ioctl.h"
#include "lumport/test_engine.h"
#include "sim/raiddrv/dg_queue_consumer.h"
#include "sim/raiddrv/raid_driver.h"
#include "sim/machine/description.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/utf.h"
#include "sim/storport/lumport_boot.h"
#include "sim/storport/virtual_disks.h"
#include "sim/win32/win32.h"
#include "sim/win32/win32_disk_control.h"
#include "sim/win32/win32_passthrough.h"

namespace {

using namespace std::chrono_literals;

// Each test boots a simulated machine, opens the RAID driver's handle, creates drive group 0 and
// then a virtual drive in it, and waits for the adapter to go idle before it looks at the disk.
// Requests then go in through the disk's paths, and the test checks both the answer and what
// reached the engine's image. Reads and writes block until their queue command is completed, so
// they run on a second thread while the test thread completes the command with serve_one. The
// pass-through test lets a running consumer answer the queues instead.
constexpr char kNqn[] = "nqn.2024-01.org.kavri:vd-test";

// A window on a thread of its own that records the disk interface events it receives
// (event type and the path in the broadcast).
class DiskEvents {
 public:
  // The window belongs to the thread that creates it, so creation, registration and the message
  // loop all run there. The constructor returns only once window_ is set, which happens after the
  // registration; a drive created right after it therefore cannot arrive unnoticed.
  DiskEvents() {
    thread_ = std::thread([this] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &DiskEvents::proc;
      wc.lpszClassName = u"DiskEventsWindow";
      RegisterClassW(&wc);
      HWND w = CreateWindowExW(0, u"DiskEventsWindow", u"", WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
      DEV_BROADCAST_DEVICEINTERFACE_W filter{};
      filter.dbcc_size = sizeof(filter);
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = GUID_DEVINTERFACE_DISK;
      HDEVNOTIFY n = RegisterDeviceNotificationW(w, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
      // Set last on purpose: the constructor waits for this value, and a non-null window tells it
      // that the notifications are already registered.
      window_ = w;
      MSG msg;
      while (GetMessageW(&msg, w, 0, 0) > 0) DispatchMessageW(&msg);
      UnregisterDeviceNotification(n);
    });
    while (window_.load() == nullptr) std::this_thread::sleep_for(1ms);
  }
  ~DiskEvents() {
    // WM_QUIT makes GetMessageW return 0, which ends the loop; the thread then unregisters the
    // notification before it can be joined.
    PostMessageW(window_, WM_QUIT, 0, 0);
    thread_.join();
  }
  // Returns a copy made under the lock, so a caller can compare it while the window thread keeps
  // recording.
  static std::vector<std::pair<WPARAM, std::u16string>> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  static LRESULT proc(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
    // Device change messages without a structure carry lparam 0 and go to the default procedure.
    // The cast relies on the registration filter, which asks for device interface events only.
    if (message == WM_DEVICECHANGE && lparam != 0) {
      const auto* b = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lparam);
      std::lock_guard<std::mutex> lock(mutex_);
      // The name is copied because the broadcast structure is valid only while the message is
      // being handled.
      seen_.emplace_back(wparam, std::u16string(b->dbcc_name));
      return 0;
    }
    return DefWindowProcW(w, message, wparam, lparam);
  }
  static inline std::mutex mutex_;
  // Static because the window procedure has no object to reach. The list is not cleared, so it
  // holds the events of the whole process in the order they came.
  static inline std::vector<std::pair<WPARAM, std::u16string>> seen_;
  std::atomic<HWND> window_{nullptr};
  std::thread thread_;
};

// Parameters for a drive that starts at block 0 of its group, so an offset on the disk is also the
// offset in the group's image. Fields not named here stay zero.
kavri::KAVRI_VD_CREATE_PARAM vd_param(uint32_t dg, uint32_t vd, uint64_t blocks) {
  kavri::KAVRI_VD_CREATE_PARAM p{};
  p.block_offset = 0;
  p.block_num = blocks;
  p.dg_id = dg;
  p.vd_id = vd;
  p.state_flag = 1;
  p.io_size_kib = 4;
  // The size includes the terminating null, so the name ends inside the field.
  std::memcpy(p.nqn, kNqn, sizeof(kNqn));
  std::memset(p.model, ' ', sizeof(p.model));
  std::memset(p.serial, ' ', sizeof(p.serial));
  // The 19 characters go over the spaces set just before, without a null: the rest of the field
  // stays padded with spaces.
  std::memcpy(p.serial, "KVD0000000000000001", 19);
  std::memset(p.fw_rev, ' ', sizeof(p.fw_rev));
  p.transfer_shift = 9;
  return p;
}

// Serves the first command that shows up on any queue of group `dg`.
void serve_one(lumport_test::TestEngine& engine, uint32_t dg, uint32_t queues) {
  // The deadline turns a command that never comes into a recorded failure instead of an endless
  // poll.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The command may be on any queue, as requests are spread over the processors, so every queue
    // is polled. Queue numbers start at 1.
    for (uint32_t q = 1; q <= queues; ++q) {
      for (const auto& c : engine.fetch(dg, q, 0)) {
        // The data must be moved before the completion is posted, since the completion releases
        // the waiting caller. One call answers one command; a request that is split into two
        // commands needs two calls.
        EXPECT_TRUE(engine.transfer(c));
        engine.complete(dg, q, c.cid);
        return;
      }
    }
    std::this_thread::sleep_for(200us);
  }
  ADD_FAILURE() << "no command reached the queues of group " << dg;
}

TEST(VirtualDisksTest, VirtualDriveIsADiskTheDiskFunctionsKnowUntilItIsDestroyed) {
  sim::ScopedMachine m;  // the default machine: its SCSI and NVMe disks come first
  auto loaded = sim::storport::loaded_lumport(m.machine());
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(loaded->disks, nullptr);
  // Must exist before the drive is created, or its arrival would be missed.
  DiskEvents events;
  auto handle = kavri::open_kernel_interface();
  ASSERT_NE(handle, nullptr);

  kavri::KAVRI_DG_CREATE_PARAM dg{};
  dg.capacity = 1 << 20;
  ASSERT_EQ(kavri::ioctl_dg_create(handle, dg), 0);
  constexpr uint64_t kBlocks = 64;
  ASSERT_EQ(kavri::ioctl_vd_create(handle, vd_param(0, 1, kBlocks)), 0);
  // The disk is built while the adapter handles the unit's arrival; without this wait the list
  // below could still be empty.
  loaded->adapter->wait_idle();

  // A copy, so the paths in it remain usable after the drive is destroyed.
  const auto disks = loaded->disks->disks();
  ASSERT_EQ(disks.size(), 1u);
  // Numbered after the storage stack's disks: the SCSI disks, then the NVMe controllers'.
  const auto& d = sim::default_description();
  // Disk numbers start at 0, so the count of earlier disks is the next free number: two SCSI disks
  // and one NVMe controller would give 3.
  const size_t number = d["scsi_disks"].size() + d["nvme_controllers"].size();
  EXPECT_EQ(disks[0].number, number);
  EXPECT_EQ(disks[0].blocks, kBlocks);
  EXPECT_EQ(disks[0].block_size, 4096u);
  using Event = std::pair<WPARAM, std::u16string>;
  // Compares the whole list, so a second arrival or a different path fails as well.
  EXPECT_EQ(DiskEvents::seen(), (std::vector<Event>{Event{DBT_DEVICEARRIVAL, disks[0].interface_path}}));

  std::set<std::string> own, others;
  // The second argument selects the product's own disks or the others; the new disk must be in the
  // first set and missing from the second.
  kavri::list_disks(&own, true, false);
  kavri::list_disks(&others, false, false);
  ASSERT_EQ(own.size(), 1u);
  const std::string path = *own.begin();
  EXPECT_EQ(path, sim::narrow(disks[0].interface_path));
  EXPECT_EQ(others.count(path), 0u);
  std::string id;
  uint32_t type = 0;
  // The path is listed, yet this probe is expected to turn it down with -22.
  EXPECT_EQ(kavri::probe_disk_path(path, &id, &type), -22);
  std::string physical;
  // The name given at creation is the key that leads back to the physical drive path.
  kavri::get_physical_drive_by_wwid(kNqn, &physical);
  EXPECT_EQ(physical, "\\\\.\\PHYSICALDRIVE" + std::to_string(number));
  uint64_t bytes = 0;
  EXPECT_EQ(kavri::get_dev_total_size(path, &bytes), 0);
  // 64 blocks of 4096 bytes make 262144 bytes.
  EXPECT_EQ(bytes, kBlocks * 4096);

  // A block written through \\.\PHYSICALDRIVEn reaches the group's image through a queue
  // (the test serving it as the engine would) and reads back through the interface path.
  lumport_test::TestEngine engine(m.machine().memory());
  std::vector<uint8_t> block(4096);
  // The values run 1, 8, 15 and so on and repeat only after 256 bytes, so data shifted by a
  // smaller distance would not compare equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
  const uint32_t queues = loaded->kernel->processors();
  // Starts at 1 so that a 0 can only come from the finished call.
  std::atomic<int> write_rc{1};
  // The call returns only when its command is completed, and this test is what completes it, so it
  // needs its own thread. Offset 3 * 4096 = 12288 is the start of block 3.
  std::thread writer([&] { write_rc = kavri::dev_rw_at_offset(physical, block.data(), 3 * 4096, 4096, false); });
  serve_one(engine, 0, queues);
  writer.join();
  EXPECT_EQ(write_rc.load(), 0);
  EXPECT_EQ(std::memcmp(engine.image().data() + 3 * 4096, block.data(), 4096), 0);
  std::vector<uint8_t> back(4096, 0);
  std::atomic<int> read_rc{1};
  std::thread reader([&] { read_rc = kavri::dev_rw_at_offset(path, back.data(), 3 * 4096, 4096, true); });
  serve_one(engine, 0, queues);
  reader.join();
  EXPECT_EQ(read_rc.load(), 0);
  EXPECT_EQ(back, block);

  // The id is group * 8 + drive: group 0, drive 1 gives 1.
  ASSERT_EQ(kavri::ioctl_vd_destroy(handle, 0 * 8 + 1), 0);
  loaded->adapter->wait_idle();
  EXPECT_TRUE(loaded->disks->disks().empty());
  own.clear();
  kavri::list_disks(&own, true, false);
  EXPECT_TRUE(own.empty());
  // With the disk gone its old path no longer answers, and the size query reports -13.
  EXPECT_EQ(kavri::get_dev_total_size(path, &bytes), -13);
  EXPECT_EQ(DiskEvents::seen(), (std::vector<Event>{Event{DBT_DEVICEARRIVAL, disks[0].interface_path},
                                                    Event{DBT_DEVICEREMOVECOMPLETE, disks[0].interface_path}}));
}

// The sense buffer follows the request in one block, because the request names it by its offset
// from the start. The same block is passed as input and output.
struct PassThrough {
  SCSI_PASS_THROUGH_DIRECT sptd;
  uint8_t sense[32];
};

// IOCTL_SCSI_PASS_THROUGH_DIRECT on `path`: the Windows error (0: success).
DWORD pass_through(const std::string& path, PassThrough* p, std::vector<uint8_t> cdb, std::vector<uint8_t>* data) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  // Not ASSERT_NE: that macro returns without a value, which a function returning DWORD does not
  // allow.
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  p->sptd.Length = sizeof(p->sptd);
  p->sptd.CdbLength = static_cast<UCHAR>(cdb.size());
  // The copy stops at the 16 bytes of the field while CdbLength keeps the full size, so a command
  // that is too long can be sent without writing past the array.
  std::memcpy(p->sptd.Cdb, cdb.data(), std::min<size_t>(cdb.size(), sizeof(p->sptd.Cdb)));
  p->sptd.DataIn = SCSI_IOCTL_DATA_IN;
  p->sptd.DataTransferLength = static_cast<ULONG>(data->size());
  p->sptd.DataBuffer = data->data();
  p->sptd.SenseInfoLength = sizeof(p->sense);
  p->sptd.SenseInfoOffset = offsetof(PassThrough, sense);
  DWORD bytes = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, p, sizeof(*p), p, sizeof(*p), &bytes, nullptr);
  // Read before CloseHandle, which could replace the error.
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  return error;
}

TEST(VirtualDisksTest, ScsiPassThroughAndFlushReachTheUnit) {
  sim::ScopedMachine m;
  auto loaded = sim::storport::loaded_lumport(m.machine());
  ASSERT_NE(loaded, nullptr);
  // A flush becomes a command in the drive group's queues: the consumer answers it.
  sim::raiddrv::DgQueueConsumer consumer(*m.machine().raid_driver(), m.machine().memory());
  consumer.run();
  auto handle = kavri::open_kernel_interface();
  ASSERT_NE(handle, nullptr);
  kavri::KAVRI_DG_CREATE_PARAM dg{};
  dg.capacity = 1 << 20;
  ASSERT_EQ(kavri::ioctl_dg_create(handle, dg), 0);
  ASSERT_EQ(kavri::ioctl_vd_create(handle, vd_param(0, 0, 64)), 0);
  loaded->adapter->wait_idle();
  ASSERT_EQ(loaded->disks->disks().size(), 1u);
  const std::string path = sim::narrow(loaded->disks->disks()[0].physical_path);

  PassThrough p{};
  std::vector<uint8_t> data(96, 0);
  // INQUIRY with an allocation length of 96, the size of the buffer.
  ASSERT_EQ(pass_through(path, &p, {0x12, 0, 0, 0, 96, 0}, &data), 0u);
  EXPECT_EQ(p.sptd.ScsiStatus, 0);
  EXPECT_GE(p.sptd.DataTransferLength, 36u);
  // The vendor takes bytes 8 to 15 and the product bytes 16 to 31, both padded with spaces: 8 + 16
  // = 24 characters.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data()) + 8, 24), "Kavri   Virtual Drive   ");

  // A command the unit refuses: the request succeeds with CHECK CONDITION and the sense.
  p = PassThrough{};
  ASSERT_EQ(pass_through(path, &p, {0xFF, 0, 0, 0, 0, 0}, &data), 0u);
  EXPECT_EQ(p.sptd.ScsiStatus, 2);
  // The sense key is in byte 2, so at least three bytes must have come back before it is read.
  ASSERT_GE(p.sptd.SenseInfoLength, 3);
  EXPECT_EQ(p.sense[2] & 0x0F, 5);  // ILLEGAL REQUEST

  // One byte more than the 16 a CDB can have: the request itself fails, unlike the refused command
  // above.
  p = PassThrough{};
  EXPECT_EQ(pass_through(path, &p, std::vector<uint8_t>(17, 0), &data), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // FlushFileBuffers is SYNCHRONIZE CACHE(10): it succeeds exactly when the unit takes that
  // command (the unit may still refuse it).
  p = PassThrough{};
  std::vector<uint8_t> none;
  const DWORD sync = pass_through(path, &p, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &none);
  // Both parts are needed, because the request also succeeds when the unit answers with a check
  // condition.
  const bool unit_flushes = sync == 0 && p.sptd.ScsiStatus == 0;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(unit_flushes);
  EXPECT_EQ(FlushFileBuffers(h) != FALSE, unit_flushes);
  if (!unit_flushes) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  }
  CloseHandle(h);
  // Flushing needs write access, so a handle opened only for reading is turned down.
  HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(reader);
}

// DeviceIoControl on `path`: the Windows error (0: success).
DWORD control(const std::string& path, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  DWORD bytes = 0;
  // DeviceIoControl takes its input as a non-const pointer.
  const BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), in_size, out, out_size, &bytes, nullptr);
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  return error;
}

TEST(VirtualDisksTest, LayoutCacheAndReadOnlyGoAsTheDiskClassSendsThem) {
  sim::ScopedMachine m;
  auto loaded = sim::storport::loaded_lumport(m.machine());
  ASSERT_NE(loaded, nullptr);
  auto handle = kavri::open_kernel_interface();
  ASSERT_NE(handle, nullptr);
  kavri::KAVRI_DG_CREATE_PARAM dg{};
  dg.capacity = 1 << 20;
  ASSERT_EQ(kavri::ioctl_dg_create(handle, dg), 0);
  constexpr uint64_t kBlocks = 64;
  ASSERT_EQ(kavri::ioctl_vd_create(handle, vd_param(0, 0, kBlocks)), 0);
  loaded->adapter->wait_idle();
  ASSERT_EQ(loaded->disks->disks().size(), 1u);
  const std::string path = sim::narrow(loaded->disks->disks()[0].physical_path);
  const uint32_t queues = loaded->kernel->processors();

  // Deleting the layout zeroes the first and the last five blocks, nothing between.
  lumport_test::TestEngine engine(m.machine().memory());
  // A value other than zero, so that blocks the request zeroed can be told from blocks it left
  // alone.
  std::fill(engine.image().begin(), engine.image().end(), 0xAA);
  std::atomic<DWORD> deleted{1};
  std::thread layout([&] { deleted = control(path, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0); });
  // Two commands are expected, one for each end of the disk, and each call completes one.
  serve_one(engine, 0, queues);
  serve_one(engine, 0, queues);
  layout.join();
  EXPECT_EQ(deleted.load(), 0u);
  for (uint64_t b = 0; b < kBlocks; ++b) {
    // With 64 blocks these are 0 to 4 and 59 to 63. The first and last byte of each block are
    // checked, which catches a range that is off by part of a block.
    const bool zeroed = b < 5 || b >= kBlocks - 5;
    EXPECT_EQ(engine.image()[b * 4096], zeroed ? 0 : 0xAA) << "block " << b;
    EXPECT_EQ(engine.image()[b * 4096 + 4095], zeroed ? 0 : 0xAA) << "block " << b;
  }

  // The cache switch reads the caching page and writes it back changed; what a later read
  // shows is what the unit kept (it may refuse the change).
  DISK_CACHE_INFORMATION before{};
  ASSERT_EQ(control(path, IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &before, sizeof(before)), 0u);
  // Starts from what was read, so the write cache switch is the only field that differs.
  DISK_CACHE_INFORMATION change = before;
  change.WriteCacheEnabled = !before.WriteCacheEnabled;
  const DWORD set = control(path, IOCTL_DISK_SET_CACHE_INFORMATION, &change, sizeof(change), nullptr, 0);
  DISK_CACHE_INFORMATION after{};
  ASSERT_EQ(control(path, IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &after, sizeof(after)), 0u);
  if (set == 0) {
    EXPECT_EQ(after.WriteCacheEnabled, change.WriteCacheEnabled);
  } else {
    EXPECT_EQ(set, static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_EQ(after.WriteCacheEnabled, before.WriteCacheEnabled);
  }

  // Read-only: writes fail before they reach the unit; reads still go.
  SET_DISK_ATTRIBUTES ro{};
  ro.Version = sizeof(ro);
  ro.Attributes = DISK_ATTRIBUTE_READ_ONLY;
  // The mask names the bits to change; Attributes gives their new values.
  ro.AttributesMask = DISK_ATTRIBUTE_READ_ONLY;
  ASSERT_EQ(control(path, IOCTL_DISK_SET_DISK_ATTRIBUTES, &ro, sizeof(ro), nullptr, 0), 0u);
  GET_DISK_ATTRIBUTES got{};
  ASSERT_EQ(control(path, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &got, sizeof(got)), 0u);
  EXPECT_EQ(got.Attributes, DISK_ATTRIBUTE_READ_ONLY);
  std::vector<uint8_t> block(4096, 1);
  // Nothing serves the queues at this point, so the write must be turned down before it becomes a
  // command.
  EXPECT_EQ(kavri::dev_rw_at_offset(path, block.data(), 0, 4096, false), -5);
  EXPECT_EQ(control(path, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  ro.Attributes = 0;
  // One more bit in the mask makes the whole request fail, even though the read-only bit beside it
  // is accepted on its own.
  ro.AttributesMask = DISK_ATTRIBUTE_READ_ONLY | 0x100;
  EXPECT_EQ(control(path, IOCTL_DISK_SET_DISK_ATTRIBUTES, &ro, sizeof(ro), nullptr, 0),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
