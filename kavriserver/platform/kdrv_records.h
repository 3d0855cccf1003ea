#pragma once

// The control requests of the outside RAID kernel driver and the records they carry:
// control codes, payload records, the service-request envelope that takes drive-group and
// virtual-drive requests to the miniport, and the tables the driver fills. Layout only:
// fixed-width little-endian fields, every offset the other side reads checked below.
// The internal I/O header lives in internal_io_param.h.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "kavriserver/platform/internal_io_param.h"
#include "port/win32.h"

namespace kavri {

static_assert(std::endian::native == std::endian::little, "the driver reads these records little-endian");

// --- control codes ---------------------------------------------------------------------

// Device type controller, buffered, any access, function 0x900 + n.
constexpr DWORD kavri_ioctl_code(DWORD n) {
  return CTL_CODE(FILE_DEVICE_CONTROLLER, 0x900 + n, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

inline constexpr DWORD IOCTL_DMAPOOL_GET = kavri_ioctl_code(0);
inline constexpr DWORD IOCTL_MEM_MAP = kavri_ioctl_code(1);
inline constexpr DWORD IOCTL_MEM_UNMAP = kavri_ioctl_code(2);
inline constexpr DWORD IOCTL_PREALLOC_GET = kavri_ioctl_code(3);
inline constexpr DWORD IOCTL_PCI_NVME_QUERY = kavri_ioctl_code(4);
inline constexpr DWORD IOCTL_PCI_NVME_DEALLOC = kavri_ioctl_code(5);
inline constexpr DWORD IOCTL_PCI_NVME_RESET = kavri_ioctl_code(6);
inline constexpr DWORD IOCTL_ID_ALLOC = kavri_ioctl_code(7);
inline constexpr DWORD IOCTL_ID_FREE = kavri_ioctl_code(8);
inline constexpr DWORD IOCTL_BLK_CREATE = kavri_ioctl_code(9);
inline constexpr DWORD IOCTL_BLK_DESTROY = kavri_ioctl_code(10);
inline constexpr DWORD IOCTL_BLK_RESET = kavri_ioctl_code(11);
// Inner codes of service requests, served by the miniport.
inline constexpr DWORD IOCTL_DG_CREATE = kavri_ioctl_code(12);
inline constexpr DWORD IOCTL_DG_DESTROY = kavri_ioctl_code(13);
inline constexpr DWORD IOCTL_VD_CREATE = kavri_ioctl_code(14);
inline constexpr DWORD IOCTL_VD_DESTROY = kavri_ioctl_code(15);
inline constexpr DWORD IOCTL_VD_PAUSE = kavri_ioctl_code(16);
inline constexpr DWORD IOCTL_VD_RESUME = kavri_ioctl_code(17);
inline constexpr DWORD IOCTL_VD_CHECK = kavri_ioctl_code(18);
inline constexpr DWORD IOCTL_CPUNR_GET = kavri_ioctl_code(19);
inline constexpr DWORD IOCTL_DESTROY_ALL = kavri_ioctl_code(20);
inline constexpr DWORD IOCTL_DG_RESET = kavri_ioctl_code(21);
inline constexpr DWORD IOCTL_DBLFW_SETUP = kavri_ioctl_code(22);
inline constexpr DWORD IOCTL_DBLFW_CLEAR = kavri_ioctl_code(23);
inline constexpr DWORD IOCTL_VERSION_GET = kavri_ioctl_code(24);
inline constexpr DWORD IOCTL_FORCEKMEM_SET = kavri_ioctl_code(25);
// Functions 0x91A and 0x91C are not used.
inline constexpr DWORD IOCTL_PCI_INTERNAL_IO = kavri_ioctl_code(27);
inline constexpr DWORD IOCTL_SEC_SEND = kavri_ioctl_code(29);
inline constexpr DWORD IOCTL_SEC_RECV = kavri_ioctl_code(30);
inline constexpr DWORD IOCTL_PD_SET_DG_ID = kavri_ioctl_code(31);
inline constexpr DWORD IOCTL_PCI_NVME_CTRLER_DISABLE = kavri_ioctl_code(32);

static_assert(IOCTL_DMAPOOL_GET == 0x42400 && IOCTL_PREALLOC_GET == 0x4240C && IOCTL_PCI_NVME_QUERY == 0x42410 &&
              IOCTL_BLK_RESET == 0x4242C && IOCTL_DG_CREATE == 0x42430 && IOCTL_VD_RESUME == 0x42444 &&
              IOCTL_CPUNR_GET == 0x4244C && IOCTL_DESTROY_ALL == 0x42450 && IOCTL_DG_RESET == 0x42454 &&
              IOCTL_FORCEKMEM_SET == 0x42464 && IOCTL_PCI_INTERNAL_IO == 0x4246C && IOCTL_SEC_SEND == 0x42474 &&
              IOCTL_PD_SET_DG_ID == 0x4247C && IOCTL_PCI_NVME_CTRLER_DISABLE == 0x42480);
static_assert(IOCTL_MINIPORT_PROCESS_SERVICE_IRP == 0x4D038);

// --- identifiers -----------------------------------------------------------------------

// The key of a virtual drive in the miniport's requests.
constexpr uint32_t kavri_vd_key(uint32_t dg_id, uint32_t vd_id) { return (dg_id << 16) | (vd_id & 0xFFFF); }

// The payload of IOCTL_VD_RESUME: the key, and in the high half the virtual drive's new
// state flag (1 when its drive group is optimal or initialising).
constexpr uint64_t kavri_vd_resume_payload(uint32_t vd_key, bool active) {
  return uint64_t{vd_key} | (uint64_t{active ? 1u : 0u} << 32);
}

// --- service requests ------------------------------------------------------------------

// The buffer of IOCTL_MINIPORT_PROCESS_SERVICE_IRP, sent as input and output: this head,
// the payload of `length` bytes, then kServiceRequestTail bytes that neither side reads
// (sent as zero).
struct KAVRI_SERVICE_REQUEST {
  uint32_t code;    // inner control code
  uint32_t length;  // payload bytes
};
static_assert(sizeof(KAVRI_SERVICE_REQUEST) == 8);
static_assert(offsetof(KAVRI_SERVICE_REQUEST, code) == 0 && offsetof(KAVRI_SERVICE_REQUEST, length) == 4);
inline constexpr size_t kServiceRequestTail = 8;

struct KAVRI_DG_CREATE_PARAM {
  uint64_t capacity;  // 4 KiB blocks
  uint32_t dg_id;     // 0-3
  uint32_t reserved;  // sent as zero
};
static_assert(sizeof(KAVRI_DG_CREATE_PARAM) == 16);
static_assert(offsetof(KAVRI_DG_CREATE_PARAM, capacity) == 0 && offsetof(KAVRI_DG_CREATE_PARAM, dg_id) == 8);

// A virtual drive as the miniport exposes it.
struct KAVRI_VD_CREATE_PARAM {
  uint64_t block_offset;           // first drive-group block, 4 KiB units
  uint64_t block_num;              // 4 KiB blocks
  uint32_t dg_id;                  // 0-3
  uint32_t vd_id;                  // 0-7
  uint32_t state_flag;             // 1: the drive group is optimal, initialising or resyncing
  uint32_t io_size_kib;            // kavri_vd_io_geometry
  uint32_t stripe_data_minus_one;  // kavri_vd_io_geometry
  uint8_t dev_name[32];            // not read by the miniport; sent as zero
  char nqn[223];                   // NUL-terminated, 1-222 characters; zero after the NUL
  char model[40];                  // blank padded, no terminator
  char serial[20];                 // blank padded, no terminator
  char fw_rev[8];                  // blank padded, no terminator
  uint8_t nguid[16];
  uint8_t eui64[8];
  uint8_t transfer_shift;  // kavri_vd_io_geometry
  uint8_t redundant;       // 1 for every mode but RAID0
  uint8_t reserved0;       // 0
  // 1 when no member drive of the drive group has doorbell forwarding forced, whether by
  // its own flag or by the driver's query; else 0.
  uint8_t no_forced_dblfw;
  uint8_t reserved1[5];  // sent as zero
};
static_assert(sizeof(KAVRI_VD_CREATE_PARAM) == 392);
static_assert(offsetof(KAVRI_VD_CREATE_PARAM, block_offset) == 0 && offsetof(KAVRI_VD_CREATE_PARAM, block_num) == 8 &&
              offsetof(KAVRI_VD_CREATE_PARAM, dg_id) == 16 && offsetof(KAVRI_VD_CREATE_PARAM, vd_id) == 20 &&
              offsetof(KAVRI_VD_CREATE_PARAM, state_flag) == 24 && offsetof(KAVRI_VD_CREATE_PARAM, io_size_kib) == 28 &&
              offsetof(KAVRI_VD_CREATE_PARAM, stripe_data_minus_one) == 32 &&
              offsetof(KAVRI_VD_CREATE_PARAM, dev_name) == 36 && offsetof(KAVRI_VD_CREATE_PARAM, nqn) == 68 &&
              offsetof(KAVRI_VD_CREATE_PARAM, model) == 291 && offsetof(KAVRI_VD_CREATE_PARAM, serial) == 331 &&
              offsetof(KAVRI_VD_CREATE_PARAM, fw_rev) == 351 && offsetof(KAVRI_VD_CREATE_PARAM, nguid) == 359 &&
              offsetof(KAVRI_VD_CREATE_PARAM, eui64) == 375 && offsetof(KAVRI_VD_CREATE_PARAM, transfer_shift) == 383 &&
              offsetof(KAVRI_VD_CREATE_PARAM, redundant) == 384 &&
              offsetof(KAVRI_VD_CREATE_PARAM, no_forced_dblfw) == 386 &&
              offsetof(KAVRI_VD_CREATE_PARAM, reserved1) == 387);

// Drive-group modes, numbered as the API's drive-group mode.
enum KavriRaidMode : uint32_t {
  KAVRI_RAID0 = 1,
  KAVRI_RAID1 = 2,
  KAVRI_RAID10 = 3,
  KAVRI_RAID5 = 4,
  KAVRI_RAID6 = 5,
};

// The I/O size, transfer shift and stripe word of a virtual drive, from its drive group's
// mode and member count.
struct KavriVdIoGeometry {
  uint32_t io_size_kib = 0;            // at most 2048
  uint8_t transfer_shift = 0;          // largest transfer 2^shift x 4 KiB, 5-9
  uint32_t stripe_data_minus_one = 0;  // data members - 1 for RAID5 and RAID6, else 0
};

constexpr uint8_t kavri_floor_log2(uint32_t v) {
  uint8_t s = 0;
  while (v > 1) {
    v >>= 1;
    ++s;
  }
  return s;
}

constexpr KavriVdIoGeometry kavri_vd_io_geometry(uint32_t mode, uint32_t members) {
  KavriVdIoGeometry g;
  if (mode == KAVRI_RAID5 || mode == KAVRI_RAID6) {
    const uint32_t parity = mode == KAVRI_RAID5 ? 1 : 2;
    // A group without data members is refused before it gets here; one keeps this total.
    const uint32_t d = members > parity ? members - parity : 1;
    const uint32_t unit = 4 * d;
    const uint32_t limit = 124 * d < 2048 ? 124 * d : 2048;
    g.io_size_kib = unit * (limit / unit);
    const uint32_t shift = kavri_floor_log2(g.io_size_kib) - 2u;
    g.transfer_shift = static_cast<uint8_t>(g.io_size_kib < 256 ? 5 : (shift > 9 ? 9 : shift));
    g.stripe_data_minus_one = d - 1;
  } else if (mode == KAVRI_RAID1) {
    g.io_size_kib = 128;
    g.transfer_shift = 5;
  } else {
    const uint32_t m = members == 0 ? 1 : members;
    g.io_size_kib = 128 * m < 2048 ? 128 * m : 2048;
    const uint32_t shift = 5u + kavri_floor_log2(m);
    g.transfer_shift = static_cast<uint8_t>(shift > 9 ? 9 : shift);
  }
  return g;
}

// --- direct requests -------------------------------------------------------------------

// Registers a block, SCSI or fabric drive with the driver.
struct KAVRI_BLK_CREATE_PARAM {
  uint32_t instance;    // out: the driver's instance id
  uint32_t queues;      // 65
  char path[256];       // the disk's interface path (UTF-8); sent empty
  WCHAR pdo_name[256];  // the disk's PDO name, UTF-16, zero filled
};
static_assert(sizeof(KAVRI_BLK_CREATE_PARAM) == 776);
static_assert(offsetof(KAVRI_BLK_CREATE_PARAM, instance) == 0 && offsetof(KAVRI_BLK_CREATE_PARAM, queues) == 4 &&
              offsetof(KAVRI_BLK_CREATE_PARAM, path) == 8 && offsetof(KAVRI_BLK_CREATE_PARAM, pdo_name) == 264);
static_assert(sizeof(WCHAR) == 2);

// In and out of IOCTL_PCI_NVME_QUERY: the caller zeroes it and fills the NQN.
struct KAVRI_NVME_QUERY_PARAM {
  uint64_t bar0_paddr;  // the controller's registers; doorbells 4096 bytes above
  uint8_t reserved0[8];
  uint64_t sector_num;  // namespace capacity, 512-byte sectors; 0: the reply is not valid
  uint32_t instance;
  uint32_t nr_io_queues;
  uint16_t db_stride;     // bytes
  uint16_t dblfw_forced;  // nonzero: the driver requires doorbell forwarding
  uint16_t qlen_shift;    // log2 of the queue entries
  uint16_t mdts_pages;
  uint16_t lba_shift;
  uint16_t mpsmin;
  uint8_t reserved1[32];
  char nqn[223];  // in, NUL-terminated
  char model[40];
  uint8_t reserved2[29];
  uint32_t timeout_ms;
  uint32_t nsid;
  uint8_t reserved3[8];
};
static_assert(sizeof(KAVRI_NVME_QUERY_PARAM) == 384);
static_assert(offsetof(KAVRI_NVME_QUERY_PARAM, bar0_paddr) == 0 && offsetof(KAVRI_NVME_QUERY_PARAM, sector_num) == 16 &&
              offsetof(KAVRI_NVME_QUERY_PARAM, instance) == 24 &&
              offsetof(KAVRI_NVME_QUERY_PARAM, nr_io_queues) == 28 &&
              offsetof(KAVRI_NVME_QUERY_PARAM, db_stride) == 32 &&
              offsetof(KAVRI_NVME_QUERY_PARAM, dblfw_forced) == 34 &&
              offsetof(KAVRI_NVME_QUERY_PARAM, qlen_shift) == 36 &&
              offsetof(KAVRI_NVME_QUERY_PARAM, mdts_pages) == 38 && offsetof(KAVRI_NVME_QUERY_PARAM, lba_shift) == 40 &&
              offsetof(KAVRI_NVME_QUERY_PARAM, mpsmin) == 42 && offsetof(KAVRI_NVME_QUERY_PARAM, nqn) == 76 &&
              offsetof(KAVRI_NVME_QUERY_PARAM, model) == 299 && offsetof(KAVRI_NVME_QUERY_PARAM, timeout_ms) == 368 &&
              offsetof(KAVRI_NVME_QUERY_PARAM, nsid) == 372);

struct KAVRI_MEM_MAP_PARAM {
  uint64_t phys_addr;
  uint64_t user_addr;  // out of IOCTL_MEM_MAP, in of IOCTL_MEM_UNMAP
  uint64_t length;
};
static_assert(sizeof(KAVRI_MEM_MAP_PARAM) == 24);
static_assert(offsetof(KAVRI_MEM_MAP_PARAM, user_addr) == 8 && offsetof(KAVRI_MEM_MAP_PARAM, length) == 16);

struct KAVRI_DBLFW_SETUP_PARAM {
  uint32_t instance;
  uint32_t nr_io_queues;
  uint32_t dg_id;  // 0-3
};
static_assert(sizeof(KAVRI_DBLFW_SETUP_PARAM) == 12);
static_assert(offsetof(KAVRI_DBLFW_SETUP_PARAM, nr_io_queues) == 4 && offsetof(KAVRI_DBLFW_SETUP_PARAM, dg_id) == 8);

// Input of IOCTL_PCI_NVME_RESET and IOCTL_BLK_RESET.
struct KAVRI_RESET_PARAM {
  uint32_t dg_id;
  uint32_t instance;
};
static_assert(sizeof(KAVRI_RESET_PARAM) == 8 && offsetof(KAVRI_RESET_PARAM, instance) == 4);

struct KAVRI_PD_DG_ID_PARAM {
  char name[224];  // the drive's identifier, NUL-padded
  uint32_t dg_id;
};
static_assert(sizeof(KAVRI_PD_DG_ID_PARAM) == 228 && offsetof(KAVRI_PD_DG_ID_PARAM, dg_id) == 224);

// The drive name of IOCTL_FORCEKMEM_SET, and the version text of IOCTL_VERSION_GET.
inline constexpr size_t kForceKmemNameSize = 223;
inline constexpr size_t kVersionTextSize = 64;

// Head of IOCTL_SEC_SEND and IOCTL_SEC_RECV. A send carries the data at offset 12 and 4
// zero bytes after them; a receive is the head and 4 zero bytes, with a transfer length
// of 0 (the output buffer's size is what is received).
struct KAVRI_SECURITY_CMD {
  uint32_t instance;  // the drive's instance in the driver
  uint8_t protocol;
  uint8_t reserved;  // 0
  uint16_t comid;
  uint32_t length;  // data bytes of a send; 0 for a receive
};
static_assert(sizeof(KAVRI_SECURITY_CMD) == 12);
static_assert(offsetof(KAVRI_SECURITY_CMD, protocol) == 4 && offsetof(KAVRI_SECURITY_CMD, comid) == 6 &&
              offsetof(KAVRI_SECURITY_CMD, length) == 8);

// --- tables the driver fills -----------------------------------------------------------

// Reply of IOCTL_DMAPOOL_GET: a kernel pool and a GPU pool per NUMA node, each ending in
// a page table; the address arrays are indexed by node number.
struct KAVRI_DMA_Pool {
  uint32_t node_nr;        // valid entries of node_id
  uint32_t kern_pt_start;  // the kernel pools' page tables are kern_pages - kern_pt_start pages
  uint32_t gpu_pt_start;
  uint32_t kern_pages;  // pages of each node's kernel pool
  uint32_t gpu_pages;
  uint8_t reserved0[16];
  uint8_t node_id[128];
  uint8_t reserved1[4];
  uint64_t kern_paddr[128];
  uint64_t gpu_paddr[128];
  uint64_t kern_pt_paddr[128];
  uint64_t gpu_pt_paddr[128];
};
static_assert(sizeof(KAVRI_DMA_Pool) == 4264);
static_assert(offsetof(KAVRI_DMA_Pool, kern_pt_start) == 4 && offsetof(KAVRI_DMA_Pool, gpu_pt_start) == 8 &&
              offsetof(KAVRI_DMA_Pool, kern_pages) == 12 && offsetof(KAVRI_DMA_Pool, gpu_pages) == 16 &&
              offsetof(KAVRI_DMA_Pool, node_id) == 36 && offsetof(KAVRI_DMA_Pool, kern_paddr) == 168 &&
              offsetof(KAVRI_DMA_Pool, gpu_paddr) == 1192 && offsetof(KAVRI_DMA_Pool, kern_pt_paddr) == 2216 &&
              offsetof(KAVRI_DMA_Pool, gpu_pt_paddr) == 3240);

// Reply of IOCTL_PREALLOC_GET: the physical addresses of the driver's preallocated
// buffers.
struct KAVRI_PREALLOC_TABLE {
  static constexpr size_t kEntries = 5480;
  static constexpr size_t kIpcPage = 0;   // 4 KiB
  static constexpr size_t kDgSq = 1;      // 512 x 64 KiB: group d, queue q (1-128) at kDgSq + d x 128 + q - 1
  static constexpr size_t kDgCq = 513;    // 512 x 16 KiB, the same indexing
  static constexpr size_t kPdSq = 1025;   // 2080 x 32 KiB: instance i, queue q (1-65) at kPdSq + i x 65 + q - 1
  static constexpr size_t kPdCq = 3105;   // 2080 x 8 KiB, the same indexing
  static constexpr size_t kPages = 5185;  // 36 x 4 KiB: one per instance (0-31), one per group (32-35)
  uint64_t paddr[kEntries];
};
static_assert(sizeof(KAVRI_PREALLOC_TABLE) == 43840);

}  // namespace kavri
