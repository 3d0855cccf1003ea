#pragma once

// One wrapper per control request of the outside RAID kernel driver, and the two stubs
// for requests this platform lacks.
//
// Every wrapper takes the shared driver handle first, sends exactly one request through
// overlapped_ioctl (no retries) and blocks until the driver completes it. Results:
// 0 on success; -5 when the request failed or its reply is shorter than what the wrapper
// reads of it (the whole record, the whole read, at least one byte of the version text:
// "the driver answered N bytes" then counts as ERROR_INVALID_DATA) (the transport's log
// line comes first, then the wrapper's own, "{}" being the Windows error); -12 when a request buffer cannot be
// allocated (nothing is sent); -22 when the caller's text or length does not fit the
// record (nothing is sent). Wrappers that read a value return it instead of 0. Thread-safe:
// wrappers keep no state and may run concurrently on one handle.

#include <cstdint>
#include <memory>
#include <string>

#include "kavriserver/platform/internal_io_param.h"
#include "kavriserver/platform/kavri_handle.h"
#include "kavriserver/platform/kdrv_records.h"

namespace kavri {

using KavriHandlePtr = std::shared_ptr<KavriHandle>;

// The driver fills its DMA pool table. 0; -5 ("Failed to get DMA pool\n").
int ioctl_dmapool_get(const KavriHandlePtr& handle, KAVRI_DMA_Pool* pool);
// Maps a physical range into the process: its user address, 0 on failure.
uint64_t ioctl_mem_map(const KavriHandlePtr& handle, uint64_t phys_addr, uint64_t length);
// Removes a mapping: the transport's result (nonzero on success), which callers ignore.
int ioctl_mem_unmap(const KavriHandlePtr& handle, uint64_t phys_addr, uint64_t user_addr, uint64_t length);
// The physical addresses of the driver's preallocated buffers. 0; -5
// ("Failed to get prealloc memory\n").
int ioctl_prealloc_get(const KavriHandlePtr& handle, KAVRI_PREALLOC_TABLE* table);

// Describes the bound controller whose NQN the caller put into `param`. 0; -12 when the
// driver answers with capacity 0 (not valid yet); -5.
int ioctl_pci_nvme_query(const KavriHandlePtr& handle, KAVRI_NVME_QUERY_PARAM* param);
// Deallocates the whole namespace. 0; -5.
int ioctl_pci_nvme_dealloc(const KavriHandlePtr& handle, uint32_t instance);
int ioctl_pci_nvme_reset(const KavriHandlePtr& handle, uint32_t dg_id, uint32_t instance);
int ioctl_pci_nvme_ctrler_disable(const KavriHandlePtr& handle, uint32_t instance);

// A free instance id (0 is valid); -5 ("Failed to alloc ID").
int ioctl_id_alloc(const KavriHandlePtr& handle);
// 0; -5 ("Failed to free ID").
int ioctl_id_free(const KavriHandlePtr& handle, uint32_t id);

// Registers the disk whose interface path the caller put at `path`: the PDO name is looked
// up first (its failure code is returned, nothing sent), the path is then sent empty, and
// the driver's instance id comes back at `instance`. 0; -22 when the path does not end
// inside its field; the lookup's -2 or -22; -5.
int ioctl_blk_create(const KavriHandlePtr& handle, KAVRI_BLK_CREATE_PARAM* param);
int ioctl_blk_destroy(const KavriHandlePtr& handle, uint32_t instance);
int ioctl_blk_reset(const KavriHandlePtr& handle, uint32_t dg_id, uint32_t instance);

// Service requests to the miniport: 0; -16 when the miniport answers that the object is
// busy (ERROR_BUSY); -5; -12 ("Failed to alloc buffer"). The reserved
// bytes of the records and the envelope's tail are sent as zero whatever the caller left
// in them.
int ioctl_dg_create(const KavriHandlePtr& handle, const KAVRI_DG_CREATE_PARAM& param);
int ioctl_dg_destroy(const KavriHandlePtr& handle, uint32_t dg_id);
int ioctl_dg_reset(const KavriHandlePtr& handle, uint32_t dg_id);
int ioctl_vd_create(const KavriHandlePtr& handle, const KAVRI_VD_CREATE_PARAM& param);
int ioctl_vd_destroy(const KavriHandlePtr& handle, uint32_t vd_key);
// `payload`: kavri_vd_resume_payload.
int ioctl_vd_resume(const KavriHandlePtr& handle, uint64_t payload);

// The driver's processor count; -5 ("Failed to get cpu nr\n").
int ioctl_cpunr_get(const KavriHandlePtr& handle);
int ioctl_dblfw_setup(const KavriHandlePtr& handle, const KAVRI_DBLFW_SETUP_PARAM& param);
int ioctl_dblfw_clear(const KavriHandlePtr& handle, uint32_t instance);
// The driver's version text (at most 64 bytes, up to its first NUL) into *version, which
// is left alone on failure. 0; -5.
int ioctl_version_get(const KavriHandlePtr& handle, std::string* version);
// The controller's queues go to kernel memory. 0; -22 for a name longer than 222 bytes;
// -5.
int ioctl_forcekmem_set(const KavriHandlePtr& handle, const std::string& nqn);
// Reads, writes or flushes `length` bytes at `offset` of the drive, the data at the host
// address `buffer` (pd_id and instance as the caller filled them). 0; -22 for a length
// that does not fit a request; -12; -5. A read or write completes whole or fails.
int ioctl_pci_internal_io(const KavriHandlePtr& handle, KAVRI_INTERNAL_IO_PARAM* param);
// The driver records the drive group of the drive. 0; -22 for an identifier longer than
// 223 bytes; -5.
int ioctl_pd_set_dg_id(const KavriHandlePtr& handle, const std::string& identifier, int dg_id);

// Stand for requests this platform does not offer; they send nothing.
// The stripe-cache removal of a virtual drive: -130.
template <typename... Args>
int os_not_supported(Args&&...) {
  return -130;
}
// Every request of the GPU BAR1 path (set-up probe, address publication and withdrawal,
// GPU page pin and un-pin, host mapping of a BAR1 range): -1.
template <typename... Args>
int kdrv_not_supported(Args&&...) {
  return -1;
}

}  // namespace kavri
