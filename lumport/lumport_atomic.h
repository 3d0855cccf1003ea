#pragma once

// Reads and writes of words that other processors, the timer, the notify routine or the
// engine behind the queues share: acquire loads, release stores, and the full fence before
// a doorbell. Compiler built-ins, so they order the same for the compiler and the processor.

template <typename T>
inline T LoadAcquire(const volatile T* p) {
  return __atomic_load_n(const_cast<const T*>(p), __ATOMIC_ACQUIRE);
}

template <typename T>
inline void StoreRelease(volatile T* p, T value) {
  __atomic_store_n(const_cast<T*>(p), value, __ATOMIC_RELEASE);
}

template <typename T>
inline T ExchangeAcqRel(volatile T* p, T value) {
  return __atomic_exchange_n(const_cast<T*>(p), value, __ATOMIC_ACQ_REL);
}

// true when *p was `expected` and is now `desired`.
template <typename T>
inline bool CompareSwap(volatile T* p, T expected, T desired) {
  return __atomic_compare_exchange_n(const_cast<T*>(p), &expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// A doorbell write that no earlier store passes (an exchange: a full fence on x64).
template <typename T>
inline void WriteDoorbell(volatile T* doorbell, T value) {
  (void)__atomic_exchange_n(const_cast<T*>(doorbell), value, __ATOMIC_SEQ_CST);
}

// Zeroes memory that the library or the engine may read meanwhile (a completion queue), a
// 64-bit word at a time; bytes must be a multiple of 8 and the memory 8-byte aligned.
inline void ZeroShared(void* memory, unsigned long long bytes) {
  auto* words = static_cast<unsigned long long*>(memory);
  for (unsigned long long i = 0; i < bytes / 8; ++i) __atomic_store_n(&words[i], 0ull, __ATOMIC_RELEASE);
}
