#pragma once

// kavridriver_dll: the outside RAID driver's kernel export library, as the virtual miniport
// calls it. Here the library is the RAID driver stand-in's (sim/raiddrv/kavridriver_dll.h);
// every function acts on the RAID driver of the current machine and fails (a negative
// status, a null address) on a machine without one.
//
// Queue memory: drive group d (0-3), queue q (1-128) has a submission queue of 1024 x 64
// bytes and a completion queue of 1024 x 16 bytes; the doorbell array of drive group d
// holds the SQ tail of queue q at q x 8 and its CQ head at q x 8 + 4 (u32 each). The
// engine behind the queues reads the tails and heads there and completes every command
// once, with its CID, an SQ head and the phase bit.
//
// DMA pages: kavri_alloc_pages hands out 4096-byte pages of the kernel pool of a NUMA node
// (the pool index) by their host addresses, the addresses the pool's memory mapping gives;
// the engine accepts a PRP list page in PRP2 as that address OR (pool index + 1).
//
// Levels: every function may be called at dispatch level or below. The notify routine runs
// on the library's own thread and must keep to what dispatch level allows (queueing DPCs);
// the simulated kernel sees that thread at passive level, on no processor. It is never
// called after kavri_unregister_vir_device has returned.

#include <cstddef>

#include "sim/storport/ntdef.h"

// Called with (context, reserved null, argument): argument bits 12-15 are a group of 12
// queue indexes (queue index = queue id - 1), bits 0-11 the queues of that group whose
// completion queues hold entries; 0xFFFF means nothing.
using PKAVRI_NOTIFY_ROUTINE = VOID (*)(PVOID context, PVOID reserved, ULONG argument);

struct KAVRI_VIR_DEVICE {
  ULONG64 Reserved;  // 0
  PKAVRI_NOTIFY_ROUTINE NotifyRoutine;
  PDEVICE_OBJECT DeviceObject;  // the adapter's device object; names the registration
  PVOID Context;
};
static_assert(sizeof(KAVRI_VIR_DEVICE) == 32);
static_assert(offsetof(KAVRI_VIR_DEVICE, NotifyRoutine) == 8);
static_assert(offsetof(KAVRI_VIR_DEVICE, DeviceObject) == 16);
static_assert(offsetof(KAVRI_VIR_DEVICE, Context) == 24);

extern "C" {

// One adapter registers at a time. STATUS_INVALID_PARAMETER without a record, routine or
// device object; STATUS_DEVICE_ALREADY_ATTACHED while another registration stands.
NTSTATUS kavri_register_vir_device(const KAVRI_VIR_DEVICE* device);
// Ends the registration of that device object; no notification runs after it returns.
VOID kavri_unregister_vir_device(PDEVICE_OBJECT device_object);

// Null or 0 for a drive group above 3 or a queue id outside 1-128.
PVOID kavri_vir_get_dbs_vaddr(ULONG dg_id);
PVOID kavri_vir_get_sq_vaddr(ULONG dg_id, ULONG queue_id);
ULONG64 kavri_vir_get_sq_paddr(ULONG dg_id, ULONG queue_id);
PVOID kavri_vir_get_cq_vaddr(ULONG dg_id, ULONG queue_id);
ULONG64 kavri_vir_get_cq_paddr(ULONG dg_id, ULONG queue_id);

// `count` pages of pool `pool_index` into pages[0..count): all or none. Failure (pages[0]
// is then null): STATUS_INVALID_PARAMETER (no such pool, count 0, no array),
// STATUS_INSUFFICIENT_RESOURCES (the pool has fewer free pages). The pages' contents are
// undefined (a poison pattern here), never zero by promise.
NTSTATUS kavri_alloc_pages(ULONG pool_index, ULONG count, PVOID* pages);
// Gives back pages that kavri_alloc_pages handed out from that pool. A page that is not
// out is a fault of the caller (the simulated system stops).
VOID kavri_free_pages(ULONG pool_index, ULONG count, PVOID* pages);

// One u64 physical address per page into a new list (*list); free it with FreePhyAddrList.
// From the pool: every page must be out from that pool. By address: page i is the page of
// buffer + i x 4096 (the first keeps the buffer's offset in its page), and all must lie in
// one allocation of memory that has physical addresses. STATUS_INVALID_PARAMETER otherwise, *list null.
NTSTATUS BuildPhyAddrListFromDmaPool(PULONG64* list, ULONG count, ULONG pool_index, PVOID* pages);
NTSTATUS BuildPhyAddrListByVa(PULONG64* list, PVOID buffer, ULONG page_count, BOOLEAN write);
VOID FreePhyAddrList(PULONG64 list);

// The device object of physical drive `pd_id` (0-31) that accepts the "NvmeMini"
// pass-through, or null. The stand-in has no such device objects yet: always null.
PDEVICE_OBJECT kavri_get_pd_object_by_id(ULONG pd_id);
VOID kavri_release_pd_object(PDEVICE_OBJECT device_object);

// Forwards the doorbells the product wrote for forwarding controllers; argument 0.
VOID DblFw_DoForward(ULONG reserved);

}  // extern "C"
