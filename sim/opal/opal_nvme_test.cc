// The Opal drive model on a simulated NVMe controller, reached through the storage stack's
// SCSI and ATA pass-through codes on the controller's disk.

#include "sim/opal/opal_nvme.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/machine/nvme_bus.h"
#include "sim/machine/scoped_machine.h"
#include "sim/machine/storage_stack.h"
#include "sim/win32/win32.h"
#include "sim/win32/win32_passthrough.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// One NVMe controller with a single namespace carries the drive model; the SCSI disk is there for
// the test of a disk without a security path.
json machine() {
  return json{{"format", 1},
              {"product_installed", false},
              {"nvme_controllers", {{{"serial", "P0"}, {"namespaces", {{{"blocks", 65536}}}}}}},
              {"scsi_disks", {{{"vendor", "Msft"}, {"product", "Virtual Disk"}, {"blocks", 65536}}}}};
}

// Holds a simulated machine and an open handle to its NVMe disk. The handle is closed in TearDown,
// before the machine is destroyed.
class OpalPassThroughTest : public ::testing::Test {
 protected:
  OpalPassThroughTest() : m_(machine()) {}
  void SetUp() override { disk_ = open(m_->storage().nvme_disk_path(0)); }
  void TearDown() override { CloseHandle(disk_); }
  static HANDLE open(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return h;
  }

  // A SCSI pass-through request of 256 bytes with sense room at 60; the request's error.
  struct Scsi {
    // The request is prepared in spt, but results must be read from buffer: send() copies spt to
    // its front, and the status and sense data come back there.
    SCSI_PASS_THROUGH_DIRECT spt{};
    Bytes buffer = Bytes(256, 0);
  };
  // Builds a 12-byte SECURITY PROTOCOL IN (A2) or OUT (B5) block: protocol in byte 1, ComID in
  // bytes 2 and 3, length in bytes 6 to 9, all big-endian. length is separate from the data size,
  // so a test can make them disagree. data must outlive the request, which keeps a pointer into
  // it.
  static Scsi scsi(uint8_t opcode, uint8_t protocol, uint16_t comid, uint32_t length, Bytes* data) {
    Scsi s;
    s.spt.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    s.spt.CdbLength = 12;
    s.spt.SenseInfoLength = 32;
    s.spt.SenseInfoOffset = 60;
    s.spt.DataIn = opcode == 0xB5 ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN;
    s.spt.DataTransferLength = static_cast<ULONG>(data->size());
    s.spt.DataBuffer = data->data();
    s.spt.Cdb[0] = opcode;
    s.spt.Cdb[1] = protocol;
    s.spt.Cdb[2] = static_cast<UCHAR>(comid >> 8);
    s.spt.Cdb[3] = static_cast<UCHAR>(comid);
    for (int k = 0; k < 4; ++k) s.spt.Cdb[6 + k] = static_cast<UCHAR>(length >> (24 - 8 * k));
    return s;
  }
  // Returns 0 when the request was carried out, which does not mean that the command succeeded: a
  // refused command also gives 0 here and shows its failure in buffer[2].
  DWORD send(HANDLE h, Scsi& s, DWORD out_size = 256) {
    std::memcpy(s.buffer.data(), &s.spt, sizeof(s.spt));
    DWORD bytes = 0;
    return DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, s.buffer.data(), 256, s.buffer.data(), out_size, &bytes,
                           nullptr)
               ? 0
               : GetLastError();
  }
  // The structure is both input and output, so the returned task file overwrites the one sent.
  DWORD send(ATA_PASS_THROUGH_DIRECT& a) {
    DWORD bytes = 0;
    return DeviceIoControl(disk_, IOCTL_ATA_PASS_THROUGH_DIRECT, &a, sizeof(a), &a, sizeof(a), &bytes, nullptr)
               ? 0
               : GetLastError();
  }
  // Fills the ATA registers: protocol in Features, 512-byte blocks in Sector Count (2048 bytes
  // give 4), and the ComID low byte first, the reverse of the SCSI block.
  static ATA_PASS_THROUGH_DIRECT ata(uint8_t command, uint8_t protocol, uint16_t comid, Bytes* data) {
    ATA_PASS_THROUGH_DIRECT a{};
    a.Length = sizeof(a);
    a.AtaFlags = command == 0x5E ? ATA_FLAGS_DATA_OUT : ATA_FLAGS_DATA_IN;
    a.DataTransferLength = static_cast<ULONG>(data->size());
    a.DataBuffer = data->data();
    a.CurrentTaskFile[0] = protocol;
    a.CurrentTaskFile[1] = static_cast<UCHAR>(data->size() / 512);
    a.CurrentTaskFile[3] = static_cast<UCHAR>(comid);
    a.CurrentTaskFile[4] = static_cast<UCHAR>(comid >> 8);
    a.CurrentTaskFile[6] = command;
    return a;
  }
  // The first discovery descriptor starts at byte 48 and must have feature code 0x0001, the TPer
  // feature.
  static bool tper_first(const Bytes& d) { return d.size() > 49 && d[48] == 0 && d[49] == 1; }

  ScopedMachine m_;
  HANDLE disk_ = INVALID_HANDLE_VALUE;
};

TEST_F(OpalPassThroughTest, ScsiSecurityProtocolInAndOut) {
  // Without a drive model the controller does not know Security Receive: CHECK CONDITION,
  // ILLEGAL REQUEST, in the caller's sense area.
  Bytes data(2048, 0xEE);
  Scsi s = scsi(0xA2, 1, 1, 2048, &data);
  ASSERT_EQ(send(disk_, s), 0u);
  // Byte 2 is ScsiStatus, 0x02 being CHECK CONDITION. The sense data starts at 60: 0x70 is the
  // fixed format, the sense key is at + 2 and the additional sense code at + 12.
  EXPECT_EQ(s.buffer[2], 0x02);
  EXPECT_EQ(s.buffer[60], 0x70);
  EXPECT_EQ(s.buffer[62], 0x05);
  EXPECT_EQ(s.buffer[72], 0x24);

  // The disk was opened before the drive is attached, and the same handle reaches it from here on.
  auto drive = attach_opal_drive(m_->nvme().controller(0), OpalDriveConfig{});
  s = scsi(0xA2, 1, 1, 2048, &data);
  ASSERT_EQ(send(disk_, s), 0u);
  EXPECT_EQ(s.buffer[2], 0x00);
  EXPECT_EQ(s.buffer[60], 0x00) << "no sense data on success";
  EXPECT_TRUE(tper_first(data));
  EXPECT_EQ(drive->stats().discoveries, 1u);

  // INC_512: the length counts 512-byte blocks.
  std::fill(data.begin(), data.end(), 0xEE);
  s = scsi(0xA2, 1, 1, 4, &data);
  // Bit 7 of byte 4 is INC_512, so a length of 4 means 2048 bytes. Read as plain bytes, it would
  // leave the 0xEE at the end of the buffer.
  s.spt.Cdb[4] = 0x80;
  ASSERT_EQ(send(disk_, s), 0u);
  EXPECT_EQ(data[2047], 0x00) << "all four blocks written";

  // A send reaches the drive.
  Bytes command(512, 0);
  s = scsi(0xB5, 1, 0x1000, 512, &command);
  ASSERT_EQ(send(disk_, s), 0u);
  EXPECT_EQ(s.buffer[2], 0x00);
  EXPECT_EQ(drive->stats().sends, 1u);

  // What the drive refuses, and what the stack does not carry.
  s = scsi(0xA2, 2, 1, 512, &data);
  ASSERT_EQ(send(disk_, s), 0u);
  EXPECT_EQ(s.buffer[2], 0x02);
  EXPECT_EQ(s.buffer[72], 0x24) << "INVALID FIELD IN CDB";
  // INQUIRY is a valid SCSI command but not one this path carries, so it fails on the opcode and
  // not on a field.
  s = scsi(0x12, 0, 0, 36, &data);
  ASSERT_EQ(send(disk_, s), 0u);
  EXPECT_EQ(s.buffer[72], 0x20) << "INVALID COMMAND OPERATION CODE";
}

TEST_F(OpalPassThroughTest, MalformedScsiRequestsAreRefused) {
  attach_opal_drive(m_->nvme().controller(0), OpalDriveConfig{});
  Bytes data(512, 0);
  struct Case {
    const char* name;
    void (*spoil)(Scsi&);
    DWORD out_size;
    DWORD error;
  };
  // Each row spoils one field of a valid request. The second turns the length 0x0200 into 0x0400,
  // so 1024 bytes are asked for with a 512-byte buffer. These fail the call itself, unlike the
  // refusals that arrive as sense data.
  const Case cases[] = {
      {"wrong Length", [](Scsi& s) { s.spt.Length = 44; }, 256, ERROR_INVALID_PARAMETER},
      {"longer than the buffer", [](Scsi& s) { s.spt.Cdb[8] = 0x04; }, 256, ERROR_INVALID_PARAMETER},
      {"no buffer", [](Scsi& s) { s.spt.DataBuffer = nullptr; }, 256, ERROR_INVALID_PARAMETER},
      {"wrong direction", [](Scsi& s) { s.spt.DataIn = SCSI_IOCTL_DATA_OUT; }, 256, ERROR_INVALID_PARAMETER},
      {"output shorter than the structure", [](Scsi&) {}, 40, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scsi s = scsi(0xA2, 1, 1, 512, &data);
    c.spoil(s);
    EXPECT_EQ(send(disk_, s, c.out_size), c.error);
  }

  // A disk of the SCSI adapter has no security path; a vanished controller none either.
  HANDLE scsi_disk = open(m_->storage().scsi_disk_path(0));
  Scsi s = scsi(0xA2, 1, 1, 512, &data);
  EXPECT_EQ(send(scsi_disk, s), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(scsi_disk);
  // Comes last because the controller is gone afterwards and disk_ can carry no more commands.
  m_->nvme().controller(0).vanish();
  s = scsi(0xA2, 1, 1, 512, &data);
  EXPECT_EQ(send(disk_, s), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

TEST_F(OpalPassThroughTest, AtaTrustedReceiveAndSend) {
  auto drive = attach_opal_drive(m_->nvme().controller(0), OpalDriveConfig{});
  Bytes data(2048, 0xEE);
  ATA_PASS_THROUGH_DIRECT a = ata(0x5C, 1, 1, &data);
  ASSERT_EQ(send(a), 0u);
  // On return the same slots hold results: index 6 is Status and index 0 is Error. 0x50 is ready
  // without the ERR bit, and 0x51 is the same with it.
  EXPECT_EQ(a.CurrentTaskFile[6], 0x50);
  EXPECT_EQ(a.CurrentTaskFile[0], 0x00);
  EXPECT_TRUE(tper_first(data));

  Bytes command(512, 0);
  a = ata(0x5E, 1, 0x1000, &command);
  ASSERT_EQ(send(a), 0u);
  EXPECT_EQ(a.CurrentTaskFile[6], 0x50);
  EXPECT_EQ(drive->stats().sends, 1u);

  // Refused by the drive, or not a trusted command: ERR with ABRT.
  for (uint8_t command_code : {uint8_t{0x5C}, uint8_t{0xEC}}) {
    a = ata(command_code, 2, 1, &data);
    ASSERT_EQ(send(a), 0u);
    EXPECT_EQ(a.CurrentTaskFile[6], 0x51);
    EXPECT_EQ(a.CurrentTaskFile[0], 0x04);
  }
  a = ata(0x5C, 1, 1, &data);
  a.CurrentTaskFile[1] = 5;  // 2560 bytes into 2048
  EXPECT_EQ(send(a), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  a = ata(0x5C, 1, 1, &data);
  // The data direction must agree with the command: 0x5C receives, so a request marked as data out
  // is rejected.
  a.AtaFlags = ATA_FLAGS_DATA_OUT;
  EXPECT_EQ(send(a), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace sim
