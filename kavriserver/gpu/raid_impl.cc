/*
 * Gathers the parity implementations in one table and selects from it by processor support or by
 * name. Thin adapters give the ref and word functions the signatures that Impl's pointers require.
 */
#include "kavriserver/gpu/raid_impl.h"

#if defined(KAVRI_RAID_X86)
#include "kavriserver/gpu/raid_x86.h"
#endif

namespace kavri::raid {
namespace {

bool always() { return true; }

int ref_generate(const Stripe& s) { return ref::generate(s); }
int ref_update(const Update& u) { return ref::update(u); }
int ref_recover(const Stripe& s, uint64_t lost) { return ref::recover(s, lost); }
int ref_check(const Stripe& s, CheckResult* result) {
  CheckAccum acc;
  const int rc = ref::check(s, &acc);
  // On failure the caller's result stays untouched, as the accumulator is local.
  if (rc == 0) *result = finish(acc, s.data_count);
  return rc;
}

int word_generate(const Stripe& s) { return word::generate(s); }
int word_update(const Update& u) { return word::update(u); }
int word_recover(const Stripe& s, uint64_t lost) { return word::recover(s, lost); }
int word_check(const Stripe& s, CheckResult* result) {
  CheckAccum acc;
  const int rc = word::check(s, &acc);
  if (rc == 0) *result = finish(acc, s.data_count);
  return rc;
}

constexpr Impl kRef{"ref", always, ref_generate, ref_update, ref_recover, ref_check};
constexpr Impl kWord{"word64", always, word_generate, word_update, word_recover, word_check};

// Order decides the choice: best_impl() keeps the last supported entry, so a faster variant must
// come later.
constexpr const Impl* kImpls[] = {
    &kRef,
    &kWord,
#if defined(KAVRI_RAID_X86)
    &x86::kAvx2,
    &x86::kAvx2Gfni,
    &x86::kAvx512,
    &x86::kAvx512Gfni,
#endif
};

}  // namespace

std::span<const Impl* const> all_impls() { return kImpls; }

const Impl& best_impl() {
  // With AVX2 but neither GFNI nor AVX-512, b moves from ref to word64 to avx2 and stays there.
  static const Impl* const best = [] {
    const Impl* b = kImpls[0];
    for (const Impl* i : kImpls) {
      if (i->supported()) b = i;
    }
    return b;
  }();
  return *best;
}

// The match may be unsupported here, so check supported() before calling it.
const Impl* find_impl(std::string_view name) {
  for (const Impl* i : kImpls) {
    if (name == i->name) return i;
  }
  return nullptr;
}

}  // namespace kavri::raid
