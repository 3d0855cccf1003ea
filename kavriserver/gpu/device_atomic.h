#pragma once

// The one way to touch memory that the host, the GPU kernels and the drives share (the IPC
// page, device variables the host reads while the kernels run, the printf ring, queue
// memory): an atomic reference with an explicit order. Under nvcc it is
// cuda::atomic_ref at system scope, so a store is seen by the host and by peer devices,
// not only by the GPU; everywhere else it is std::atomic_ref. Every access is one aligned
// load or store of the field's own width.
//
//   shared_ref(ipc->assert_code).load()            acquire
//   shared_ref(ipc->primary_stamps[b][w]).store(0) release
//   shared_ref(counter).fetch_add(1, kRelaxed)
//
// The orders default to acquire for loads, release for stores and acq_rel for
// read-modify-write operations; shared_fence() is a full fence at system scope.

#include <cstdint>

#include "kavriserver/gpu/gpu_compat.h"

#if defined(__CUDACC__)
#include <cuda/atomic>
#else
#include <atomic>
#endif

namespace kavri {

#if defined(__CUDACC__)
using MemoryOrder = cuda::std::memory_order;
inline constexpr MemoryOrder kRelaxed = cuda::std::memory_order_relaxed;
inline constexpr MemoryOrder kAcquire = cuda::std::memory_order_acquire;
inline constexpr MemoryOrder kRelease = cuda::std::memory_order_release;
inline constexpr MemoryOrder kAcqRel = cuda::std::memory_order_acq_rel;
inline constexpr MemoryOrder kSeqCst = cuda::std::memory_order_seq_cst;
template <class T>
using AtomicRefOf = cuda::atomic_ref<T, cuda::thread_scope_system>;
#else
using MemoryOrder = std::memory_order;
inline constexpr MemoryOrder kRelaxed = std::memory_order_relaxed;
inline constexpr MemoryOrder kAcquire = std::memory_order_acquire;
inline constexpr MemoryOrder kRelease = std::memory_order_release;
inline constexpr MemoryOrder kAcqRel = std::memory_order_acq_rel;
inline constexpr MemoryOrder kSeqCst = std::memory_order_seq_cst;
template <class T>
using AtomicRefOf = std::atomic_ref<T>;
#endif

template <class T>
class SharedRef {
 public:
  KAVRI_HD explicit SharedRef(T& field) : ref_(field) {}

  KAVRI_HD T load(MemoryOrder order = kAcquire) const { return ref_.load(order); }
  KAVRI_HD void store(T value, MemoryOrder order = kRelease) const { ref_.store(value, order); }
  KAVRI_HD T exchange(T value, MemoryOrder order = kAcqRel) const { return ref_.exchange(value, order); }
  KAVRI_HD T fetch_add(T value, MemoryOrder order = kAcqRel) const { return ref_.fetch_add(value, order); }
  // True when the field held *expected and now holds desired; else *expected is what it holds.
  KAVRI_HD bool compare_exchange(T* expected, T desired, MemoryOrder order = kAcqRel) const {
    return ref_.compare_exchange_strong(*expected, desired, order, kAcquire);
  }

 private:
  AtomicRefOf<T> ref_;
};

template <class T>
KAVRI_HD inline SharedRef<T> shared_ref(T& field) {
  return SharedRef<T>(field);
}

KAVRI_HD inline void shared_fence() {
#if defined(__CUDACC__)
  cuda::atomic_thread_fence(cuda::std::memory_order_seq_cst, cuda::thread_scope_system);
#elif defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model fences; a sequentially consistent read-modify-write is a
  // full barrier on the CPU and one that it understands.
  static std::atomic<unsigned> barrier{0};
  barrier.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace kavri
