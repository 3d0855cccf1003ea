#pragma once

// The control requests of the outside RAID driver as the driver reads them: control codes
// and the byte offsets of every record, little-endian. Written from the driver's side of
// the contract, independently of the product's structures, so that a layout mistake on
// either side shows up in a test.

#include <cstddef>
#include <cstdint>

#include "sim/nvme/nvme_defs.h"

namespace sim::raiddrv {

using nvme::get16;
using nvme::get32;
using nvme::get64;
using nvme::put16;
using nvme::put32;
using nvme::put64;

// Device type 4 (controller), buffered, any access; function 0x900 + n.
inline constexpr uint32_t code(uint32_t n) { return (4u << 16) | ((0x900u + n) << 2); }

inline constexpr uint32_t kDmaPoolGet = code(0);
inline constexpr uint32_t kMemMap = code(1);
inline constexpr uint32_t kMemUnmap = code(2);
inline constexpr uint32_t kPreallocGet = code(3);
inline constexpr uint32_t kNvmeQuery = code(4);
inline constexpr uint32_t kNvmeDealloc = code(5);
inline constexpr uint32_t kNvmeReset = code(6);
inline constexpr uint32_t kIdAlloc = code(7);
inline constexpr uint32_t kIdFree = code(8);
inline constexpr uint32_t kBlkCreate = code(9);
inline constexpr uint32_t kBlkDestroy = code(10);
inline constexpr uint32_t kBlkReset = code(11);
inline constexpr uint32_t kDgCreate = code(12);
inline constexpr uint32_t kDgDestroy = code(13);
inline constexpr uint32_t kVdCreate = code(14);
inline constexpr uint32_t kVdDestroy = code(15);
inline constexpr uint32_t kVdPause = code(16);
inline constexpr uint32_t kVdResume = code(17);
inline constexpr uint32_t kVdCheck = code(18);
inline constexpr uint32_t kCpuNrGet = code(19);
inline constexpr uint32_t kDestroyAll = code(20);
inline constexpr uint32_t kDgReset = code(21);
inline constexpr uint32_t kDblFwSetup = code(22);
inline constexpr uint32_t kDblFwClear = code(23);
inline constexpr uint32_t kVersionGet = code(24);
inline constexpr uint32_t kForceKmemSet = code(25);
inline constexpr uint32_t kInternalIo = code(27);
inline constexpr uint32_t kSecSend = code(29);
inline constexpr uint32_t kSecRecv = code(30);
inline constexpr uint32_t kPdSetDgId = code(31);
inline constexpr uint32_t kNvmeCtrlerDisable = code(32);
// The miniport's service requests arrive wrapped in this code.
inline constexpr uint32_t kMiniportServiceIrp = 0x4D038;

static_assert(kDmaPoolGet == 0x42400 && kNvmeQuery == 0x42410 && kDgCreate == 0x42430 && kCpuNrGet == 0x4244C &&
              kDgReset == 0x42454 && kInternalIo == 0x4246C && kSecSend == 0x42474 && kNvmeCtrlerDisable == 0x42480);

// Service request envelope: inner code, payload length n, payload, 8 bytes nobody reads.
inline constexpr size_t kSvcCode = 0;
inline constexpr size_t kSvcLength = 4;
inline constexpr size_t kSvcPayload = 8;
inline constexpr size_t kSvcTail = 8;

// Service request payloads.
// Drive-group creation: capacity in 4 KiB blocks, drive-group id, 4 bytes nobody reads.
inline constexpr size_t kDgCreateSize = 16;
inline constexpr size_t kDgCreateBlocks = 0;  // u64
inline constexpr size_t kDgCreateId = 8;      // u32
// Drive-group destruction and reset: the u32 drive-group id. Virtual-drive destruction,
// pause and check: the u32 key (drive group << 16 | virtual drive). Resume: a u64, the key
// in the low half and the drive group's optimal flag in the high half.
inline constexpr size_t kIdSize = 4;
inline constexpr size_t kResumeSize = 8;
// Virtual-drive creation.
inline constexpr size_t kVdCreateSize = 392;
inline constexpr size_t kVdStart = 0;         // u64, first drive-group block
inline constexpr size_t kVdBlocks = 8;        // u64, 4 KiB blocks
inline constexpr size_t kVdDg = 16;           // u32
inline constexpr size_t kVdId = 20;           // u32
inline constexpr size_t kVdOptimal = 24;      // u32
inline constexpr size_t kVdTransferKib = 28;  // u32
inline constexpr size_t kVdDataMinusOne = 32; // u32
inline constexpr size_t kVdNqn = 68;          // char[223], NUL-terminated
inline constexpr size_t kVdNqnSize = 223;
inline constexpr size_t kVdModel = 291;  // char[40], blank padded
inline constexpr size_t kVdModelSize = 40;
inline constexpr size_t kVdSerial = 331;  // char[20], blank padded
inline constexpr size_t kVdSerialSize = 20;
inline constexpr size_t kVdFwRev = 351;  // char[8], blank padded
inline constexpr size_t kVdFwRevSize = 8;
inline constexpr size_t kVdNguid = 359;  // 16 bytes
inline constexpr size_t kVdEui64 = 375;  // 8 bytes
inline constexpr size_t kVdShift = 383;      // u8
inline constexpr size_t kVdRedundant = 384;  // u8
inline constexpr size_t kVdNoForcedDblfw = 386;  // u8
inline constexpr uint32_t kDriveGroups = 4;
inline constexpr uint32_t kVdsPerGroup = 8;

// DMA pool table (output of kDmaPoolGet).
inline constexpr size_t kPoolSize = 4264;
inline constexpr size_t kPoolNodeNr = 0;
inline constexpr size_t kPoolKernPtStart = 4;
inline constexpr size_t kPoolGpuPtStart = 8;
inline constexpr size_t kPoolKernPages = 12;
inline constexpr size_t kPoolGpuPages = 16;
inline constexpr size_t kPoolNodeId = 36;      // u8[128]
inline constexpr size_t kPoolKernPaddr = 168;  // u64[128] by node number
inline constexpr size_t kPoolGpuPaddr = 1192;
inline constexpr size_t kPoolKernPtPaddr = 2216;
inline constexpr size_t kPoolGpuPtPaddr = 3240;
inline constexpr size_t kMaxNodes = 128;

// Preallocated-memory table (output of kPreallocGet): u64 physical addresses.
inline constexpr size_t kPreallocEntries = 5480;
inline constexpr size_t kPreallocSize = kPreallocEntries * 8;

// Memory map record (kMemMap in and out, kMemUnmap in).
inline constexpr size_t kMapSize = 24;
inline constexpr size_t kMapPaddr = 0;
inline constexpr size_t kMapUser = 8;
inline constexpr size_t kMapLength = 16;

// NVMe query record (kNvmeQuery in and out).
inline constexpr size_t kQuerySize = 384;
inline constexpr size_t kQueryBar0 = 0;         // u64
inline constexpr size_t kQuerySectors = 16;     // u64, 512-byte sectors
inline constexpr size_t kQueryInstance = 24;    // u32
inline constexpr size_t kQueryQueues = 28;      // u32
inline constexpr size_t kQueryDbStride = 32;    // u16, bytes
inline constexpr size_t kQueryDbForward = 34;   // u16
inline constexpr size_t kQueryQueueShift = 36;  // u16, log2 entries
inline constexpr size_t kQueryMdtsPages = 38;   // u16
inline constexpr size_t kQueryLbaShift = 40;    // u16
inline constexpr size_t kQueryMpsmin = 42;      // u16
inline constexpr size_t kQueryNqn = 76;         // char[223], in
inline constexpr size_t kQueryNqnSize = 223;
inline constexpr size_t kQueryModel = 299;      // char[40]
inline constexpr size_t kQueryTimeoutMs = 368;  // u32
inline constexpr size_t kQueryNsid = 372;       // u32

// Block drive registration (kBlkCreate in and out).
inline constexpr size_t kBlkSize = 776;
inline constexpr size_t kBlkInstance = 0;  // u32, out
inline constexpr size_t kBlkQueues = 4;    // u32
inline constexpr size_t kBlkPath = 8;      // char[256]
inline constexpr size_t kBlkPathSize = 256;
inline constexpr size_t kBlkPdo = 264;  // UTF-16[256]
inline constexpr size_t kBlkPdoChars = 256;

// Reset input (kNvmeReset, kBlkReset): drive group, instance.
inline constexpr size_t kResetSize = 8;
inline constexpr size_t kResetDg = 0;
inline constexpr size_t kResetInstance = 4;

// Doorbell forwarding set-up (kDblFwSetup).
inline constexpr size_t kFwSize = 12;
inline constexpr size_t kFwInstance = 0;
inline constexpr size_t kFwQueues = 4;
inline constexpr size_t kFwDg = 8;

// Internal I/O header (kInternalIo); a write's data follow it.
inline constexpr size_t kIoHeader = 40;
inline constexpr size_t kIoPdId = 0;
inline constexpr size_t kIoInstance = 4;
inline constexpr size_t kIoType = 8;
inline constexpr size_t kIoBuffer = 16;
inline constexpr size_t kIoOffset = 24;
inline constexpr size_t kIoLength = 32;
inline constexpr uint32_t kIoRead = 0;
inline constexpr uint32_t kIoWrite = 1;
inline constexpr uint32_t kIoFlush = 2;

// Security send / receive header; a send's data follow at 12.
inline constexpr size_t kSecHeader = 12;
inline constexpr size_t kSecInstance = 0;
inline constexpr size_t kSecProtocol = 4;
inline constexpr size_t kSecComId = 6;
inline constexpr size_t kSecLength = 8;

// Drive-group id of a drive (kPdSetDgId).
inline constexpr size_t kPdDgSize = 228;
inline constexpr size_t kPdDgName = 0;
inline constexpr size_t kPdDgNameSize = 224;
inline constexpr size_t kPdDgId = 224;

// Drive name of kForceKmemSet.
inline constexpr size_t kKmemNameSize = 223;

inline constexpr size_t kVersionSize = 64;

// Preallocated buffers: where each kind starts in the table, how many, how large.
inline constexpr size_t kIpcIndex = 0;
inline constexpr size_t kDgSqIndex = 1;
inline constexpr size_t kDgCqIndex = 513;
inline constexpr size_t kPdSqIndex = 1025;
inline constexpr size_t kPdCqIndex = 3105;
inline constexpr size_t kPageIndex = 5185;
inline constexpr size_t kUsedEntries = 5221;
inline constexpr uint32_t kInstances = 32;
inline constexpr uint32_t kPdQueues = 65;         // queue pairs per instance
inline constexpr uint32_t kPdQueueEntries = 512;  // what a 32 KiB submission queue holds
inline constexpr uint32_t kDgQueues = 128;

inline constexpr size_t pd_sq_index(uint32_t instance, uint32_t qid) {
  return kPdSqIndex + size_t{instance} * kPdQueues + qid - 1;
}
inline constexpr size_t pd_cq_index(uint32_t instance, uint32_t qid) {
  return kPdCqIndex + size_t{instance} * kPdQueues + qid - 1;
}
inline constexpr size_t pd_page_index(uint32_t instance) { return kPageIndex + instance; }

// The bytes behind table entry `index` (0 for the entries that are not used).
inline constexpr uint64_t prealloc_size(size_t index) {
  if (index == kIpcIndex) return 4096;
  if (index < kDgCqIndex) return 64 * 1024;
  if (index < kPdSqIndex) return 16 * 1024;
  if (index < kPdCqIndex) return 32 * 1024;
  if (index < kPageIndex) return 8 * 1024;
  if (index < kUsedEntries) return 4096;
  return 0;
}

// What the driver keeps out of every NVMe namespace it reports: room for the metadata the
// product keeps behind the sectors it uses.
inline constexpr uint64_t kNamespaceReserve = 64ull << 20;

}  // namespace sim::raiddrv
