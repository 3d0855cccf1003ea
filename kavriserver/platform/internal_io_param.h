#pragma once

#include <cstddef>
#include <cstdint>

namespace kavri {

// Head of IOCTL_PCI_INTERNAL_IO: one read, write or flush of a drive's own blocks by the
// RAID kernel driver. For a write the data follow the head in the input; for a read they
// come back as the output. Little-endian, as the driver reads it.
enum KavriInternalIoType : uint32_t {
  KAVRI_INTERNAL_IO_READ = 0,
  KAVRI_INTERNAL_IO_WRITE = 1,
  KAVRI_INTERNAL_IO_FLUSH = 2,
};

struct KAVRI_INTERNAL_IO_PARAM {
  uint32_t pd_id;     // filled by the drive type's internal_io
  uint32_t instance;  // the drive's id inside the driver; filled by internal_io
  uint32_t type;      // KavriInternalIoType
  uint32_t reserved;
  uint64_t buffer;    // host address of the data
  uint64_t offset;    // byte offset on the drive
  uint64_t length;    // bytes
};
static_assert(sizeof(KAVRI_INTERNAL_IO_PARAM) == 40);
static_assert(offsetof(KAVRI_INTERNAL_IO_PARAM, pd_id) == 0);
static_assert(offsetof(KAVRI_INTERNAL_IO_PARAM, instance) == 4);
static_assert(offsetof(KAVRI_INTERNAL_IO_PARAM, type) == 8);
static_assert(offsetof(KAVRI_INTERNAL_IO_PARAM, buffer) == 16);
static_assert(offsetof(KAVRI_INTERNAL_IO_PARAM, offset) == 24);
static_assert(offsetof(KAVRI_INTERNAL_IO_PARAM, length) == 32);

}  // namespace kavri
