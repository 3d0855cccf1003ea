// Parity throughput of our fastest CPU variant against ISA-L, on the same buffers in one
// run: XOR (RAID 5) and P+Q (RAID 6) generation and the reconstruction of two lost data
// members, for k = 4, 8, 30 data members of 4 KiB, 64 KiB and 1 MiB.
//
// hot:  one stripe, processed again and again (it stays in the caches).
// cold: stripes rotated through a working set of at least 1 GiB, so every access misses the
//       caches; these are measured beside a memcpy of blocks of the same size through a
//       working set of the same size.
//
// Rates count the k data blocks of a stripe per second (decimal GB/s) for every operation;
// the memcpy rate counts the bytes copied. Single thread. After the usual benchmark output
// (one line per case with both rates as counters), a table pairs each case's two rates.

#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>
#include <sys/mman.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kavriserver/gpu/gf256.h"
#include "kavriserver/gpu/raid_impl.h"
#include "kavriserver/gpu/raid_math.h"

namespace {

using kavri::raid::Stripe;

constexpr size_t kColdWorkingSet = size_t{1} << 30;
constexpr size_t kMaxStripeBytes = 32 * (size_t{1} << 20);  // (30 + 2) members of 1 MiB
constexpr size_t kArenaBytes = kColdWorkingSet + kMaxStripeBytes;

enum class Op { kXor, kPq, kRecover2 };
enum class Temp { kHot, kCold };

const char* op_name(Op op) {
  switch (op) {
    case Op::kXor: return "xor";
    case Op::kPq: return "pq";
    case Op::kRecover2: return "rec2";
  }
  return "?";
}

std::string size_name(size_t len) {
  return len >= (size_t{1} << 20) ? std::to_string(len >> 20) + "M"
                                  : std::to_string(len >> 10) + "K";
}

// One buffer for everything, filled once: hugepage-backed where the kernel allows, so the
// cold runs measure the memory and not the TLB.
uint8_t* arena() {
  static uint8_t* a = [] {
    void* m = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      perror("mmap");
      exit(1);
    }
    madvise(m, kArenaBytes, MADV_HUGEPAGE);
    auto* p = static_cast<uint8_t*>(m);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kArenaBytes; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      memcpy(p + i, &x, 8);
    }
    return p;
  }();
  return a;
}

// Stripes laid out back to back in the arena: data 0..k-1, P, Q.
struct Layout {
  Layout(int k, size_t len, Temp temp) : k(k), len(len) {
    const size_t stripe_bytes = (static_cast<size_t>(k) + 2) * len;
    count = temp == Temp::kHot ? 1 : (kColdWorkingSet + stripe_bytes - 1) / stripe_bytes;
    uint8_t* base = arena();
    for (size_t s = 0; s < count; ++s) {
      for (int m = 0; m < k + 2; ++m) {
        uint8_t* b = base + s * stripe_bytes + static_cast<size_t>(m) * len;
        blocks.push_back(b);
        vblocks.push_back(b);
      }
    }
  }
  Stripe stripe(size_t s, bool with_q) const {
    Stripe st;
    st.data_count = k;
    st.len = len;
    st.data = &blocks[s * (k + 2)];
    st.p = blocks[s * (k + 2) + k];
    st.q = with_q ? blocks[s * (k + 2) + k + 1] : nullptr;
    return st;
  }
  void** isal(size_t s) { return &vblocks[s * (k + 2)]; }

  int k;
  size_t len;
  size_t count = 0;
  std::vector<uint8_t*> blocks;
  std::vector<void*> vblocks;
};

// The lost pair of every reconstruction case.
int lost_x(int) { return 0; }
int lost_y(int k) { return k / 2; }

// ISA-L rebuilds D_x and D_y as a matrix product over the k survivors (the other data
// members, P, Q); the rows follow from D_x = A dp + B dq, D_y = dp + D_x.
struct IsalDecoder {
  explicit IsalDecoder(const Layout& l) : k(l.k), tables(static_cast<size_t>(32) * 2 * l.k) {
    namespace r = kavri::raid;
    const int x = lost_x(k);
    const int y = lost_y(k);
    const uint8_t gd = r::gf_pow2(y - x);
    const uint8_t den = r::gf_inv(static_cast<uint8_t>(gd ^ 1));
    const uint8_t a = r::gf_mul(gd, den);
    const uint8_t b = r::gf_mul(r::gf_pow2_neg(x), den);
    std::vector<uint8_t> rows;
    std::vector<uint8_t> row_y;
    for (int i = 0; i < k; ++i) {
      if (i == x || i == y) continue;
      rows.push_back(static_cast<uint8_t>(a ^ r::gf_mul(b, r::gf_pow2(i))));
      row_y.push_back(static_cast<uint8_t>(1 ^ a ^ r::gf_mul(b, r::gf_pow2(i))));
    }
    rows.push_back(a);
    rows.push_back(b);
    row_y.push_back(static_cast<uint8_t>(1 ^ a));
    row_y.push_back(b);
    rows.insert(rows.end(), row_y.begin(), row_y.end());
    ec_init_tables(k, 2, rows.data(), tables.data());
    // Per stripe: the k sources, then the two outputs.
    for (size_t s = 0; s < l.count; ++s) {
      uint8_t* const* m = &l.blocks[s * (k + 2)];
      for (int i = 0; i < k; ++i) {
        if (i != x && i != y) ptrs.push_back(m[i]);
      }
      ptrs.push_back(m[k]);
      ptrs.push_back(m[k + 1]);
      ptrs.push_back(m[x]);
      ptrs.push_back(m[y]);
    }
  }
  void run(size_t s, size_t len) {
    uint8_t** p = &ptrs[s * (k + 2)];
    ec_encode_data(static_cast<int>(len), k, 2, tables.data(), p, p + k);
  }

  int k;
  std::vector<uint8_t> tables;
  std::vector<uint8_t*> ptrs;
};

uint64_t lost_mask(int k) { return uint64_t{1} << lost_x(k) | uint64_t{1} << lost_y(k); }

// Both implementations must agree on the first stripe before anything is timed.
bool outputs_agree(Op op, Layout& l, IsalDecoder* dec) {
  const auto& impl = kavri::raid::best_impl();
  const Stripe s = l.stripe(0, op != Op::kXor);
  const size_t len = l.len;
  std::vector<uint8_t> want_p(len);
  std::vector<uint8_t> want_q(len);
  std::vector<uint8_t> dx(s.data[lost_x(l.k)], s.data[lost_x(l.k)] + len);
  std::vector<uint8_t> dy(s.data[lost_y(l.k)], s.data[lost_y(l.k)] + len);
  if (op == Op::kXor) {
    xor_gen(l.k + 1, static_cast<int>(len), l.isal(0));
    memcpy(want_p.data(), s.p, len);
    memset(s.p, 0, len);
    impl.generate(s);
    return memcmp(want_p.data(), s.p, len) == 0;
  }
  pq_gen(l.k + 2, static_cast<int>(len), l.isal(0));
  memcpy(want_p.data(), s.p, len);
  memcpy(want_q.data(), s.q, len);
  memset(s.p, 0, len);
  memset(s.q, 0, len);
  impl.generate(s);
  if (memcmp(want_p.data(), s.p, len) != 0 || memcmp(want_q.data(), s.q, len) != 0) return false;
  if (op != Op::kRecover2) return true;
  uint8_t* bx = s.data[lost_x(l.k)];
  uint8_t* by = s.data[lost_y(l.k)];
  memset(bx, 0, len);
  memset(by, 0, len);
  dec->run(0, len);
  if (memcmp(bx, dx.data(), len) != 0 || memcmp(by, dy.data(), len) != 0) return false;
  memset(bx, 0, len);
  memset(by, 0, len);
  impl.recover(s, lost_mask(l.k));
  return memcmp(bx, dx.data(), len) == 0 && memcmp(by, dy.data(), len) == 0;
}

// Runs `n` operations of one side on consecutive stripes from *s on.
void run_batch(Op op, bool isal, Layout& l, IsalDecoder* dec, size_t* s, size_t n) {
  const auto& impl = kavri::raid::best_impl();
  const int k = l.k;
  const int ilen = static_cast<int>(l.len);
  for (size_t i = 0; i < n; ++i) {
    switch (op) {
      case Op::kXor:
        if (isal) {
          xor_gen(k + 1, ilen, l.isal(*s));
        } else {
          impl.generate(l.stripe(*s, false));
        }
        break;
      case Op::kPq:
        if (isal) {
          pq_gen(k + 2, ilen, l.isal(*s));
        } else {
          impl.generate(l.stripe(*s, true));
        }
        break;
      case Op::kRecover2:
        if (isal) {
          dec->run(*s, l.len);
        } else {
          impl.recover(l.stripe(*s, true), lost_mask(k));
        }
        break;
    }
    if (++*s == l.count) *s = 0;
  }
  benchmark::ClobberMemory();
}

// The median of a side's batch times: a batch during which the thread lost its processor to
// another process (a few in a hundred on a loaded machine, each one costing milliseconds)
// then moves neither side's rate.
double median_seconds(std::vector<std::chrono::steady_clock::duration>& t) {
  if (t.empty()) return 0;
  const auto mid = t.begin() + static_cast<std::ptrdiff_t>(t.size() / 2);
  std::nth_element(t.begin(), mid, t.end());
  return std::chrono::duration<double>(*mid).count();
}

// One iteration is a batch of ours and then a batch of ISA-L's of about 4 MiB of data
// each, each batch timed on its own: the two sides alternate every few hundred
// microseconds, so load from other processes falls on both alike, and each side's rate is
// taken from its median batch, so that the batches stretched by a loss of the processor
// count for neither.
// Cold batches never revisit the stripes the other side just touched.
void bench_case(benchmark::State& state, Op op, int k, size_t len, Temp temp) {
  Layout l(k, len, temp);
  IsalDecoder* dec = nullptr;
  std::vector<IsalDecoder> holder;
  if (op == Op::kRecover2) {
    holder.emplace_back(l);
    dec = &holder.back();
  }
  if (!outputs_agree(op, l, dec)) {
    state.SkipWithError("our output differs from ISA-L's");
    return;
  }
  const size_t stripe_data = static_cast<size_t>(k) * len;
  const size_t batch = std::max<size_t>(1, (size_t{4} << 20) / stripe_data);
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::duration> ours;
  std::vector<Clock::duration> isal;
  size_t s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    run_batch(op, false, l, dec, &s, batch);
    const auto t1 = Clock::now();
    run_batch(op, true, l, dec, &s, batch);
    const auto t2 = Clock::now();
    ours.push_back(t1 - t0);
    isal.push_back(t2 - t1);
  }
  const double bytes = static_cast<double>(batch) * static_cast<double>(stripe_data);
  state.counters["ours_GBps"] = bytes / median_seconds(ours) / 1e9;
  state.counters["isal_GBps"] = bytes / median_seconds(isal) / 1e9;
}

// memcpy of len-byte blocks from the first half of a 1 GiB working set to the second.
void bench_memcpy(benchmark::State& state, size_t len) {
  uint8_t* base = arena();
  const size_t half = kColdWorkingSet / 2;
  const size_t count = half / len;
  size_t s = 0;
  for (auto _ : state) {
    memcpy(base + half + s * len, base + s * len, len);
    benchmark::ClobberMemory();
    if (++s == count) s = 0;
  }
  state.counters["copy_GBps"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(len) / 1e9,
      benchmark::Counter::kIsRate);
}

struct Case {
  Op op;
  int k;
  size_t len;
  Temp temp;
  std::string name() const {
    return std::string(op_name(op)) + "/k" + std::to_string(k) + "/" + size_name(len) + "/" +
           (temp == Temp::kHot ? "hot" : "cold");
  }
};

// Shows and keeps, for the closing table, the median over the repetitions of each counter.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (r.error_occurred) shown.push_back(r);
      if (r.error_occurred || (!median && !single)) continue;
      shown.push_back(r);
      for (const auto& [name, counter] : r.counters) {
        values_[r.run_name.function_name + "/" + name] = counter.value;
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  double get(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases;
  const size_t sizes[] = {size_t{4} << 10, size_t{64} << 10, size_t{1} << 20};
  for (Op op : {Op::kXor, Op::kPq, Op::kRecover2}) {
    for (int k : {4, 8, 30}) {
      for (size_t len : sizes) {
        for (Temp temp : {Temp::kHot, Temp::kCold}) cases.push_back({op, k, len, temp});
      }
    }
  }
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.name().c_str(), bench_case, c.op, c.k, c.len, c.temp)
        ->UseRealTime();
  }
  for (size_t len : sizes) {
    benchmark::RegisterBenchmark(("memcpy/" + size_name(len) + "/cold").c_str(), bench_memcpy, len)
        ->UseRealTime();
  }

  // Defaults that keep the whole run to a few minutes; flags given on the command line come
  // later and win.
  std::vector<char*> args = {argv[0]};
  std::string min_time = "--benchmark_min_time=0.2";
  std::string repetitions = "--benchmark_repetitions=3";
  args.push_back(min_time.data());
  args.push_back(repetitions.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nargs, args.data())) return 1;
  printf("ours = %s\n", kavri::raid::best_impl().name);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  printf("\nours = %s; rates in GB/s of data blocks; cold runs also as a fraction of memcpy\n",
         kavri::raid::best_impl().name);
  printf("%-5s %3s %5s %-5s %9s %9s %7s %9s %9s\n", "op", "k", "len", "temp", "ours", "ISA-L",
         "ratio", "ours/cpy", "isal/cpy");
  for (const Case& c : cases) {
    const double ours = reporter.get(c.name() + "/ours_GBps");
    const double isal = reporter.get(c.name() + "/isal_GBps");
    if (ours == 0 && isal == 0) continue;
    printf("%-5s %3d %5s %-5s %9.2f %9.2f %7.3f", op_name(c.op), c.k, size_name(c.len).c_str(),
           c.temp == Temp::kHot ? "hot" : "cold", ours, isal, isal > 0 ? ours / isal : 0.0);
    const double copy = reporter.get("memcpy/" + size_name(c.len) + "/cold/copy_GBps");
    if (c.temp == Temp::kCold && copy > 0) {
      printf(" %9.3f %9.3f", ours / copy, isal / copy);
    }
    printf("\n");
  }
  for (size_t len : sizes) {
    const double copy = reporter.get("memcpy/" + size_name(len) + "/cold/copy_GBps");
    if (copy > 0) printf("memcpy %5s cold %9.2f GB/s\n", size_name(len).c_str(), copy);
  }
  benchmark::Shutdown();
  return 0;
}
