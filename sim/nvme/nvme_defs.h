#pragma once

// The NVMe records the simulated controller reads and writes, described by byte offsets:
// submission and completion queue entries, the register page, Identify data, the SMART /
// health log, and the opcode, feature and status values. Little-endian throughout; the
// accessors below make that explicit and never depend on a struct's packing.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sim::nvme {

static_assert(std::endian::native == std::endian::little,
              "the accessors copy little-endian fields as they lie in memory");

inline uint16_t get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Submission queue entry (64 bytes).
inline constexpr size_t kSqeSize = 64;
inline constexpr size_t kSqeOpcode = 0;  // u8
inline constexpr size_t kSqeFlags = 1;   // u8: FUSE bits 1:0, PSDT bits 7:6
inline constexpr size_t kSqeCid = 2;     // u16
inline constexpr size_t kSqeNsid = 4;    // u32
inline constexpr size_t kSqeMptr = 16;   // u64
inline constexpr size_t kSqePrp1 = 24;   // u64
inline constexpr size_t kSqePrp2 = 32;   // u64
inline constexpr size_t kSqeCdw10 = 40;  // u32 each, CDW10..CDW15
inline constexpr size_t kSqeCdw11 = 44;
inline constexpr size_t kSqeCdw12 = 48;
inline constexpr size_t kSqeCdw13 = 52;
inline constexpr size_t kSqeCdw14 = 56;
inline constexpr size_t kSqeCdw15 = 60;

// Completion queue entry (16 bytes).
inline constexpr size_t kCqeSize = 16;
inline constexpr size_t kCqeDw0 = 0;     // u32 command-specific result
inline constexpr size_t kCqeSqHead = 8;  // u16
inline constexpr size_t kCqeSqId = 10;   // u16
inline constexpr size_t kCqeCid = 12;    // u16
inline constexpr size_t kCqeStatus = 14; // u16: phase in bit 0, the status field in bits 15:1
inline constexpr size_t kCqeDw3 = 12;    // u32: CID, then phase and status

// The 15-bit status field as this model passes it around: SC in bits 7:0, SCT in 10:8,
// CRD in 12:11, More in 13, DNR in 14. In a CQE it sits one bit up, above the phase tag.
inline constexpr uint16_t make_status(uint8_t sct, uint8_t sc, bool dnr = false) {
  return static_cast<uint16_t>(sc | ((sct & 7u) << 8) | (dnr ? 0x4000u : 0u));
}
inline constexpr uint8_t status_sc(uint16_t status) { return status & 0xFF; }
inline constexpr uint8_t status_sct(uint16_t status) { return (status >> 8) & 7; }
inline constexpr bool status_dnr(uint16_t status) { return (status & 0x4000) != 0; }
// Success is SCT 0 and SC 0; the DNR and More bits do not make an error.
inline constexpr bool status_ok(uint16_t status) { return (status & 0x7FF) == 0; }

// Status code types.
inline constexpr uint8_t kSctGeneric = 0;
inline constexpr uint8_t kSctCommandSpecific = 1;
inline constexpr uint8_t kSctMedia = 2;

// Generic command status codes.
inline constexpr uint8_t kScSuccess = 0x00;
inline constexpr uint8_t kScInvalidOpcode = 0x01;
inline constexpr uint8_t kScInvalidField = 0x02;
inline constexpr uint8_t kScDataTransferError = 0x04;
inline constexpr uint8_t kScInternalError = 0x06;
inline constexpr uint8_t kScInvalidNamespace = 0x0B;
inline constexpr uint8_t kScCommandSequenceError = 0x0C;
inline constexpr uint8_t kScInvalidPrpOffset = 0x13;
inline constexpr uint8_t kScLbaOutOfRange = 0x80;
inline constexpr uint8_t kScNamespaceNotReady = 0x82;

// Command-specific status codes.
inline constexpr uint8_t kScCompletionQueueInvalid = 0x00;
inline constexpr uint8_t kScInvalidQueueId = 0x01;
inline constexpr uint8_t kScInvalidQueueSize = 0x02;
inline constexpr uint8_t kScInvalidLogPage = 0x09;
inline constexpr uint8_t kScInvalidQueueDeletion = 0x0C;
inline constexpr uint8_t kScFeatureNotSaveable = 0x0D;

// Media and data integrity status codes.
inline constexpr uint8_t kScWriteFault = 0x80;
inline constexpr uint8_t kScUnrecoveredReadError = 0x81;

// Admin command opcodes.
inline constexpr uint8_t kAdminDeleteIoSq = 0x00;
inline constexpr uint8_t kAdminCreateIoSq = 0x01;
inline constexpr uint8_t kAdminGetLogPage = 0x02;
inline constexpr uint8_t kAdminDeleteIoCq = 0x04;
inline constexpr uint8_t kAdminCreateIoCq = 0x05;
inline constexpr uint8_t kAdminIdentify = 0x06;
inline constexpr uint8_t kAdminSetFeatures = 0x09;
inline constexpr uint8_t kAdminGetFeatures = 0x0A;
inline constexpr uint8_t kAdminSecuritySend = 0x81;
inline constexpr uint8_t kAdminSecurityReceive = 0x82;

// NVM command set opcodes.
inline constexpr uint8_t kIoFlush = 0x00;
inline constexpr uint8_t kIoWrite = 0x01;
inline constexpr uint8_t kIoRead = 0x02;
inline constexpr uint8_t kIoWriteZeroes = 0x08;
inline constexpr uint8_t kIoDatasetManagement = 0x09;

// Read / Write / Write Zeroes CDW12 bits above the 0-based block count (bits 15:0).
inline constexpr uint32_t kCdw12Fua = 1u << 30;
// Dataset Management CDW11: attribute "deallocate"; each range is 16 bytes.
inline constexpr uint32_t kDsmDeallocate = 1u << 2;
inline constexpr size_t kDsmRangeSize = 16;
inline constexpr size_t kDsmRangeBlocks = 4;  // u32 length in logical blocks
inline constexpr size_t kDsmRangeSlba = 8;    // u64 starting LBA

// Identify CNS values, features and log pages.
inline constexpr uint8_t kCnsNamespace = 0x00;
inline constexpr uint8_t kCnsController = 0x01;
inline constexpr uint8_t kFeatureVolatileWriteCache = 0x06;
inline constexpr uint8_t kFeatureNumberOfQueues = 0x07;
inline constexpr uint8_t kLogSmartHealth = 0x02;
inline constexpr size_t kIdentifySize = 4096;
inline constexpr size_t kSmartLogSize = 512;

// Register page (BAR0).
inline constexpr size_t kRegCap = 0x00;    // u64
inline constexpr size_t kRegVs = 0x08;     // u32
inline constexpr size_t kRegIntms = 0x0C;  // u32
inline constexpr size_t kRegIntmc = 0x10;  // u32
inline constexpr size_t kRegCc = 0x14;     // u32
inline constexpr size_t kRegCsts = 0x1C;   // u32
inline constexpr size_t kRegNssr = 0x20;   // u32
inline constexpr size_t kRegAqa = 0x24;    // u32
inline constexpr size_t kRegAsq = 0x28;    // u64
inline constexpr size_t kRegAcq = 0x30;    // u64
inline constexpr size_t kRegDoorbells = 0x1000;

// Doorbell of submission queue y's tail and completion queue y's head; stride is
// 4 << CAP.DSTRD bytes.
inline constexpr uint64_t sq_tail_doorbell(uint16_t qid, uint32_t stride) {
  return kRegDoorbells + 2ull * qid * stride;
}
inline constexpr uint64_t cq_head_doorbell(uint16_t qid, uint32_t stride) {
  return kRegDoorbells + (2ull * qid + 1) * stride;
}

// CAP fields.
inline constexpr uint64_t kCapCqr = 1ull << 16;      // contiguous queues required
inline constexpr uint64_t kCapCssNvm = 1ull << 37;   // NVM command set
inline constexpr int kCapToShift = 24;
inline constexpr int kCapDstrdShift = 32;
inline constexpr int kCapMpsminShift = 48;
inline constexpr int kCapMpsmaxShift = 52;

// CC fields.
inline constexpr uint32_t kCcEnable = 1u << 0;
inline constexpr uint32_t cc_css(uint32_t cc) { return (cc >> 4) & 7; }
inline constexpr uint32_t cc_mps(uint32_t cc) { return (cc >> 7) & 0xF; }
inline constexpr uint32_t cc_ams(uint32_t cc) { return (cc >> 11) & 7; }
inline constexpr uint32_t cc_shn(uint32_t cc) { return (cc >> 14) & 3; }
inline constexpr uint32_t cc_iosqes(uint32_t cc) { return (cc >> 16) & 0xF; }
inline constexpr uint32_t cc_iocqes(uint32_t cc) { return (cc >> 20) & 0xF; }

// CSTS fields.
inline constexpr uint32_t kCstsReady = 1u << 0;
inline constexpr uint32_t kCstsFatal = 1u << 1;
inline constexpr uint32_t kCstsShutdownComplete = 2u << 2;

// Identify Controller offsets.
inline constexpr size_t kIdCtrlVid = 0;        // u16
inline constexpr size_t kIdCtrlSsvid = 2;      // u16
inline constexpr size_t kIdCtrlSerial = 4;     // 20 bytes, space padded
inline constexpr size_t kIdCtrlModel = 24;     // 40 bytes
inline constexpr size_t kIdCtrlFirmware = 64;  // 8 bytes
inline constexpr size_t kIdCtrlRab = 72;       // u8
inline constexpr size_t kIdCtrlMdts = 77;      // u8
inline constexpr size_t kIdCtrlCntlid = 78;    // u16
inline constexpr size_t kIdCtrlVer = 80;       // u32
inline constexpr size_t kIdCtrlCntrltype = 111;  // u8
inline constexpr size_t kIdCtrlOacs = 256;     // u16
inline constexpr size_t kIdCtrlAcl = 258;      // u8
inline constexpr size_t kIdCtrlAerl = 259;     // u8
inline constexpr size_t kIdCtrlFrmw = 260;     // u8
inline constexpr size_t kIdCtrlLpa = 261;      // u8
inline constexpr size_t kIdCtrlElpe = 262;     // u8
inline constexpr size_t kIdCtrlWctemp = 266;   // u16 kelvin
inline constexpr size_t kIdCtrlCctemp = 268;   // u16 kelvin
inline constexpr size_t kIdCtrlTnvmcap = 280;  // 16 bytes
inline constexpr size_t kIdCtrlSqes = 512;     // u8
inline constexpr size_t kIdCtrlCqes = 513;     // u8
inline constexpr size_t kIdCtrlMaxcmd = 514;   // u16
inline constexpr size_t kIdCtrlNn = 516;       // u32
inline constexpr size_t kIdCtrlOncs = 520;     // u16
inline constexpr size_t kIdCtrlVwc = 525;      // u8
inline constexpr size_t kIdCtrlSubnqn = 768;   // 256 bytes
inline constexpr size_t kIdCtrlPsd0 = 2048;    // 32 bytes: max power in 0.01 W at +0

inline constexpr uint16_t kOacsSecurity = 1u << 0;
inline constexpr uint16_t kOncsDatasetManagement = 1u << 2;
inline constexpr uint16_t kOncsWriteZeroes = 1u << 3;

// Identify Namespace offsets.
inline constexpr size_t kIdNsNsze = 0;     // u64
inline constexpr size_t kIdNsNcap = 8;     // u64
inline constexpr size_t kIdNsNuse = 16;    // u64
inline constexpr size_t kIdNsNlbaf = 25;   // u8, 0-based
inline constexpr size_t kIdNsFlbas = 26;   // u8
inline constexpr size_t kIdNsDlfeat = 33;  // u8
inline constexpr size_t kIdNsNvmcap = 48;  // 16 bytes
inline constexpr size_t kIdNsNguid = 104;  // 16 bytes
inline constexpr size_t kIdNsEui64 = 120;  // 8 bytes
inline constexpr size_t kIdNsLbaf0 = 128;  // 4 bytes: MS u16, LBADS u8, RP u8
inline constexpr size_t kLbafLbads = 2;    // within an LBA format entry

// SMART / health information log offsets.
inline constexpr size_t kSmartCriticalWarning = 0;   // u8
inline constexpr size_t kSmartTemperature = 1;       // u16 kelvin
inline constexpr size_t kSmartAvailableSpare = 3;    // u8 percent
inline constexpr size_t kSmartSpareThreshold = 4;    // u8 percent
inline constexpr size_t kSmartPercentageUsed = 5;    // u8
inline constexpr size_t kSmartDataUnitsRead = 32;    // 16 bytes, thousands of 512-byte units
inline constexpr size_t kSmartDataUnitsWritten = 48;
inline constexpr size_t kSmartHostReads = 64;
inline constexpr size_t kSmartHostWrites = 80;
inline constexpr size_t kSmartPowerCycles = 112;
inline constexpr size_t kSmartPowerOnHours = 128;
inline constexpr size_t kSmartUnsafeShutdowns = 144;
inline constexpr size_t kSmartMediaErrors = 160;
inline constexpr size_t kSmartTemperatureSensor1 = 200;  // u16 kelvin

// [lba, lba + count) lies inside a namespace of `blocks` blocks. Overflow-safe.
inline constexpr bool lba_range_fits(uint64_t blocks, uint64_t lba, uint64_t count) {
  return lba <= blocks && blocks - lba >= count;
}

// [a, a + a_count) and [b, b + b_count) share a block. Empty ranges share none.
inline constexpr bool lba_ranges_overlap(uint64_t a, uint64_t a_count, uint64_t b,
                                         uint64_t b_count) {
  if (a_count == 0 || b_count == 0) return false;
  return a < b ? b - a < a_count : a - b < b_count;
}

}  // namespace sim::nvme
