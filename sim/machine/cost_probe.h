#pragma once

// The CPU time the data path's own layers spend, per thread, for the data-path benchmark:
// lumport's StartIo and completion work and the drive-group kernels' grid rounds, apart
// from what the simulated machine around them spends. Compiled in only when the build
// defines KAVRI_COST_PROBES (the CMake option of the same name, for a benchmark build);
// otherwise KAVRI_COST_PROBE is empty and nothing else here exists.
//
// A probe measures its thread's CPU clock (CLOCK_THREAD_CPUTIME_ID) from its construction
// to its destruction and adds it to its layer. Time is exclusive: a probe opened inside
// another (the stand-in's request completion called from lumport's completion work, say)
// pauses the outer one, so each nanosecond lands in one layer only.

#if defined(KAVRI_COST_PROBES)

#include <time.h>

#include <atomic>
#include <cstdint>

namespace sim::cost {

enum Layer : int {
  kStartIo,     // lumport's HwStartIo
  kCompletion,  // lumport's completion polling and the completion of its requests
  kGridRound,   // the kernels' warp steps of one round of the grid runner
  kStandIn,     // the simulated machine called from inside one of the above
  kLayerCount,
};

inline const char* layer_name(int l) {
  static const char* const kNames[] = {"startio", "completion", "kernels", "stand-in"};
  return l >= 0 && l < kLayerCount ? kNames[l] : "?";
}

struct Snapshot {
  uint64_t ns[kLayerCount] = {};
  uint64_t probes[kLayerCount] = {};
};

struct Totals {
  std::atomic<uint64_t> ns[kLayerCount] = {};
  std::atomic<uint64_t> probes[kLayerCount] = {};
};

inline Totals& totals() {
  static Totals t;
  return t;
}

inline Snapshot snapshot() {
  Snapshot s;
  for (int l = 0; l < kLayerCount; ++l) {
    s.ns[l] = totals().ns[l].load(std::memory_order_relaxed);
    s.probes[l] = totals().probes[l].load(std::memory_order_relaxed);
  }
  return s;
}

// Nanoseconds of a clock read through `get` (clock_gettime), whatever its time type.
template <class Time>
uint64_t clock_ns(int (*get)(clockid_t, Time*), clockid_t clock) {
  Time t{};
  get(clock, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

inline uint64_t thread_cpu_ns() { return clock_ns(&clock_gettime, CLOCK_THREAD_CPUTIME_ID); }

class Probe {
 public:
  explicit Probe(Layer layer) : layer_(layer), outer_(current()) {
    const uint64_t now = thread_cpu_ns();
    if (outer_ != nullptr) outer_->add(now);
    start_ = now;
    current() = this;
  }
  ~Probe() {
    const uint64_t now = thread_cpu_ns();
    add(now);
    totals().probes[layer_].fetch_add(1, std::memory_order_relaxed);
    current() = outer_;
    if (outer_ != nullptr) outer_->start_ = now;
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

 private:
  static Probe*& current() {
    static thread_local Probe* p = nullptr;
    return p;
  }
  void add(uint64_t now) {
    totals().ns[layer_].fetch_add(now - start_, std::memory_order_relaxed);
    start_ = now;
  }

  const Layer layer_;
  Probe* const outer_;
  uint64_t start_ = 0;
};

}  // namespace sim::cost

#define KAVRI_COST_PROBE_CAT2(a, b) a##b
#define KAVRI_COST_PROBE_CAT(a, b) KAVRI_COST_PROBE_CAT2(a, b)
#define KAVRI_COST_PROBE(layer) \
  ::sim::cost::Probe KAVRI_COST_PROBE_CAT(kavri_cost_probe_, __LINE__)(::sim::cost::layer)

#else

#define KAVRI_COST_PROBE(layer) static_cast<void>(0)

#endif
