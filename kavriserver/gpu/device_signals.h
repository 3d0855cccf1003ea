#pragma once

// What the kernels tell the host besides printf: the assertion, the consistency-check
// event list and the per-drive DMA error counters. All of it goes through the IPC page and
// device variables the host reads while the kernels run, so every access is atomic.

#include <cstdint>

#include "kavriserver/gpu/device_atomic.h"
#include "kavriserver/gpu/device_module.h"
#include "kavriserver/gpu/device_printf.h"
#include "kavriserver/gpu/gpu_compat.h"
#include "kavriserver/gpu/ipc_page.h"

namespace kavri {

inline constexpr uint32_t kCcEventCapacity = 8192;

// True once any kernel asserted: every warp returns at its next step.
KAVRI_HD inline bool kernels_asserted(IPCPage* ipc) { return shared_ref(ipc->assert_code).load() != 0; }

// The assertion: logs the message through printf, then records `code` (non-zero) in the
// IPC page unless another warp asserted first (the first code stays). The caller's warp
// returns; the others return when they see the code. The host's watch stops at it.
template <class... Args>
KAVRI_HD void device_assert_fail(IPCPage* ipc, const PrintfRing& ring, const WarpAt& at, uint32_t code,
                                 const char* format, const Args&... args) {
  device_printf(ring, at.block, at.thread(), format, args...);
  uint32_t none = 0;
  shared_ref(ipc->assert_code).compare_exchange(&none, code == 0 ? 0xFFFFFFFFu : code);
}

// The consistency-check event list (cc_event_nr, cc_event_list) as one writer sees it.
struct CcEventList {
  uint32_t* count;
  uint64_t* records;  // kCcEventCapacity entries
};

// Hands `n` event records to the host: the records, then the count, then cc_events_ready,
// each published after the one before. Refused (false, nothing written) with no records,
// more than the list holds, or while the host has not taken the previous batch
// (cc_events_ready still set). One writer at a time: the warp that runs the check.
KAVRI_HD inline bool post_cc_events(IPCPage* ipc, const CcEventList& list, const uint64_t* records, uint32_t n) {
  if (n == 0 || n > kCcEventCapacity) return false;
  if (shared_ref(ipc->cc_events_ready).load() != 0) return false;
  for (uint32_t i = 0; i < n; ++i) shared_ref(list.records[i]).store(records[i], kRelaxed);
  shared_ref(*list.count).store(n, kRelease);
  shared_ref(ipc->cc_events_ready).store(1, kRelease);
  return true;
}

// Counts a DMA error against a physical-drive instance; other instances are not counted.
KAVRI_HD inline void count_dma_error(IPCPage* ipc, uint32_t instance) {
  if (instance < static_cast<uint32_t>(kIpcPdInstances)) shared_ref(ipc->dma_errors[instance]).fetch_add(1, kRelaxed);
}

}  // namespace kavri
