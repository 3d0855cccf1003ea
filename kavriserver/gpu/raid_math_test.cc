/*
 * Checks the field arithmetic, the table of implementations, each variant this processor supports,
 * and the portable paths split over 32 lanes. The parameterized tests look a variant up by name
 * and hand it to the expect_ helpers, which build guarded stripes and compare with the reference.
 * The lane tests go around that table and call the paths through function pointers, because a
 * single lane does only its share and the result counts once all lanes have run. Where
 * KAVRI_HAVE_ISAL is defined, ISA-L provides a second source for P and Q, so an error in the
 * reference itself would show.
 */
#include "kavriserver/gpu/raid_math.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kavriserver/gpu/gf256.h"
#include "kavriserver/gpu/raid_impl.h"
#include "kavriserver/gpu/raid_math_test_util.h"

#if defined(KAVRI_HAVE_ISAL)
#include <isa-l/raid.h>
#endif

namespace kavri::raid::testing {
namespace {

TEST(GfTest, TablesAgreeWithBitwiseArithmetic) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const auto x = static_cast<uint8_t>(a);
      const auto y = static_cast<uint8_t>(b);
      ASSERT_EQ(gf_mul(x, y), gf_mul_bitwise(x, y)) << a << " * " << b;
      // Zero has no inverse, so division is checked for the other 255 divisors only.
      if (b != 0) {
        ASSERT_EQ(gf_div(gf_mul(x, y), y), x) << a << " * " << b << " / " << b;
      }
    }
  }
  // The field has 255 nonzero elements and 2^255 is 1 again, so the logarithm can return n itself
  // only for n from 0 to 254.
  for (int n = 0; n < 255; ++n) {
    EXPECT_EQ(gf_mul(gf_pow2(n), gf_pow2_neg(n)), 1) << n;
    EXPECT_EQ(gf_log(gf_pow2(n)), n);
  }
}

TEST(ImplTableTest, ReferenceFirstAndBestIsTheLastSupported) {
  const auto impls = all_impls();
  // An assertion that stops the test, since the next lines index entries 0 and 1.
  ASSERT_GE(impls.size(), 2u);
  EXPECT_STREQ(impls[0]->name, "ref");
  EXPECT_STREQ(impls[1]->name, "word64");
  const Impl* last = nullptr;
  for (const Impl* i : impls) {
    // The table order is a ranking: a later supported entry replaces an earlier one, and
    // best_impl() must return that same object. A new variant therefore belongs after the ones it
    // should beat.
    if (i->supported()) last = i;
    EXPECT_EQ(find_impl(i->name), i);
  }
  EXPECT_EQ(&best_impl(), last);
  EXPECT_EQ(find_impl("none"), nullptr);
#if defined(__x86_64__)
  // With AVX2 present something better than the word path must win; otherwise a vector variant
  // that dropped out of the table would go unnoticed.
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_STRNE(best_impl().name, "word64");
  }
#endif
}

class ImplTest : public ::testing::TestWithParam<std::string> {
 protected:
  // impl_named dereferences the lookup result without a null check, so the parameters must be
  // names found in the table.
  const Impl& impl() const { return impl_named(GetParam()); }
  // A fixed seed in a fixture built anew for each test: a failure repeats with the same data,
  // whichever other tests run.
  std::mt19937_64 rng_{20240611};
};

// Lengths that exercise whole main-loop steps of every variant, their tails, and a mix;
// aligned stripes of 1 MiB and more, whose parity the vector variants stream past the cache.
TEST_P(ImplTest, GenerateMatchesReference) {
  for (int k = kMinDataMembers; k <= kMaxDataMembers; ++k) {
    // Length and offset both vary with k instead of being nested loops, which keeps the default
    // run short. For k = 10 this gives 64 * 5 = 320 bytes at offset 70 % 64 = 6.
    const size_t len = 64 * static_cast<size_t>(1 + k % 6);
    const size_t misalign = static_cast<size_t>(k * 7) % 64;
    expect_generate_matches_ref(impl(), k, len, misalign, false, rng_);
    expect_generate_matches_ref(impl(), k, len, misalign, true, rng_);
  }
  struct Case {
    int k;
    size_t len;
    size_t misalign;
  };
  // The sizes lie on both sides of 1 MiB of data: 4 * 65536 stays below it, 16 * 65600 = 1049600
  // is just above it and aligned, and 30 * 65728 is above it but starts 32 bytes off.
  for (const Case& c : {Case{3, 4096, 0}, Case{8, 4096 + 64, 1}, Case{31, 4096, 63},
                        Case{4, 65536, 0}, Case{30, 65536 + 192, 32}, Case{16, 65536 + 64, 0},
                        Case{5, 262144 + 64, 0}}) {
    expect_generate_matches_ref(impl(), c.k, c.len, c.misalign, false, rng_);
    expect_generate_matches_ref(impl(), c.k, c.len, c.misalign, true, rng_);
  }
}

TEST_P(ImplTest, RecoversEveryOneAndTwoFailurePattern) {
  for (int k : {2, 3, 4, 8, 17, 31}) {
    const size_t len = k % 2 ? 320 : 192;
    // Of these widths only k = 3 is divisible by 3, so it alone runs misaligned.
    expect_recovers_every_pattern(impl(), k, len, k % 3 ? 0 : 5, false, rng_);
    expect_recovers_every_pattern(impl(), k, len, k % 3 ? 0 : 5, true, rng_);
  }
  // 30 members with P and Q make 32 blocks: 1 + 32 + 496 = 529 loss patterns.
  expect_recovers_every_pattern(impl(), 30, 1024 + 64, 0, true, rng_);
}

TEST_P(ImplTest, UpdateEqualsRegeneration) {
  for (int k : {2, 5, 31}) {
    // Members are listed from high to low, as an update must not depend on their order. For k = 5
    // the sets built below are {4, 2, 0} and {4, 3, 2, 1, 0}.
    std::vector<std::vector<int>> sets = {{k - 1}, {0}, {k - 1, 0}};
    std::vector<int> every_other;
    std::vector<int> all;
    for (int i = k - 1; i >= 0; --i) {
      if (i % 2 == 0) every_other.push_back(i);
      all.push_back(i);
    }
    sets.push_back(every_other);
    sets.push_back(all);
    for (const auto& members : sets) {
      for (bool raid6 : {false, true}) {
        expect_update_matches_regeneration(impl(), k, 320, k == 5 ? 9 : 0, raid6, members, rng_);
      }
    }
  }
}

TEST_P(ImplTest, CheckNamesTheWrongBlock) {
  for (int k : {2, 6, 31}) {
    for (bool raid6 : {false, true}) {
      expect_check_names_the_wrong_block(impl(), k, 448, k == 6 ? 3 : 0, raid6, rng_);
    }
  }
  // A longer block, so that the flipped bits can also fall far from either end.
  expect_check_names_the_wrong_block(impl(), 8, 65536, 0, true, rng_);
}

// Arguments that describe no stripe, update or survivable loss are refused, and nothing is
// written.
TEST_P(ImplTest, RefusesInvalidArguments) {
  TestStripe t(4, 128, 0, true, rng_);
  ASSERT_EQ(ref::generate(t.stripe()), 0);
  const auto clean = t.snapshot();
  // Only the second entry is null, so looking at the first pointer is not enough to refuse it.
  uint8_t* const with_null[] = {t.ptrs[0], nullptr, t.ptrs[2], t.ptrs[3]};

  struct Bad {
    const char* what;
    // A plain function pointer cannot carry captures, so the local array is passed in as an
    // argument.
    void (*mutate)(Stripe&, uint8_t* const* with_null);
  };
  const Bad bad_stripes[] = {
      {"one member", [](Stripe& s, uint8_t* const*) { s.data_count = 1; }},
      {"32 members", [](Stripe& s, uint8_t* const*) { s.data_count = 32; }},
      {"length 0", [](Stripe& s, uint8_t* const*) { s.len = 0; }},
      {"length 32", [](Stripe& s, uint8_t* const*) { s.len = 32; }},
      {"length 65", [](Stripe& s, uint8_t* const*) { s.len = 65; }},
      {"no member array", [](Stripe& s, uint8_t* const*) { s.data = nullptr; }},
      {"a null member", [](Stripe& s, uint8_t* const* n) { s.data = n; }},
      {"no P", [](Stripe& s, uint8_t* const*) { s.p = nullptr; }},
  };
  for (const Bad& b : bad_stripes) {
    // Each case starts from a valid stripe, leaving the mutated field as the only reason to
    // refuse.
    Stripe s = t.stripe();
    b.mutate(s, with_null);
    EXPECT_EQ(impl().generate(s), kErrInvalid) << b.what;
    // Mask 1 is the loss of member 0 alone, which a valid stripe survives, so the refusal must
    // come from the stripe.
    EXPECT_EQ(impl().recover(s, 1), kErrInvalid) << b.what;
    CheckResult r;
    EXPECT_EQ(impl().check(s, &r), kErrInvalid) << b.what;
  }

  Stripe raid5 = t.stripe();
  // A null q is what makes a stripe RAID 5.
  raid5.q = nullptr;
  struct BadLoss {
    const char* what;
    bool raid6;
    uint64_t lost;
  };
  // Parity blocks count towards the limit of one or two losses. With four members bits 0 to 3 are
  // in use, so 16, which is bit 4, names no member.
  for (const BadLoss& b : {BadLoss{"Q of RAID 5", false, kLostQ},
                           BadLoss{"two blocks of RAID 5", false, 1 | kLostP},
                           BadLoss{"two members of RAID 5", false, 3},
                           BadLoss{"three blocks", true, 1 | kLostP | kLostQ},
                           BadLoss{"three members", true, 7},
                           BadLoss{"member 4 of 4", true, 16},
                           BadLoss{"an unused bit", true, uint64_t{1} << 40}}) {
    EXPECT_EQ(impl().recover(b.raid6 ? t.stripe() : raid5, b.lost), kErrInvalid) << b.what;
  }

  const int two[] = {1, 2};
  const int dup[] = {1, 1};
  const int high[] = {1, 4};
  const int neg[] = {-1, 2};
  const uint8_t* olds[] = {t.ptrs[1], t.ptrs[2]};
  const uint8_t* news[] = {t.ptrs[3], t.ptrs[0]};
  const uint8_t* null_old[] = {t.ptrs[1], nullptr};
  struct BadUpdate {
    const char* what;
    int count;
    const int* members;
    const uint8_t* const* old_data;
    size_t len;
  };
  // The arrays hold two entries, so a count of 5 has to be refused before members[2] is read.
  // Length 96 is above 64 but no multiple of it.
  for (const BadUpdate& b : {BadUpdate{"no member", 0, two, olds, 128},
                             BadUpdate{"more members than the stripe", 5, two, olds, 128},
                             BadUpdate{"a member twice", 2, dup, olds, 128},
                             BadUpdate{"member 4 of 4", 2, high, olds, 128},
                             BadUpdate{"member -1", 2, neg, olds, 128},
                             BadUpdate{"a null old block", 2, two, null_old, 128},
                             BadUpdate{"length 96", 2, two, olds, 96}}) {
    Update u;
    u.data_count = 4;
    u.len = b.len;
    u.count = b.count;
    u.members = b.members;
    u.old_data = b.old_data;
    u.new_data = news;
    u.p = t.p();
    u.q = t.q();
    EXPECT_EQ(impl().update(u), kErrInvalid) << b.what;
  }
  // One comparison at the end covers data, P and Q for all the refused calls above.
  EXPECT_TRUE(t.snapshot() == clean);
}

// The result becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores; variant names must keep to that.
std::string impl_param_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

INSTANTIATE_TEST_SUITE_P(Supported, ImplTest, ::testing::ValuesIn(supported_impl_names()),
                         impl_param_name);

// The kernels run a warp of 32 lanes over one stripe. The portable paths run here the way
// the device runs them; the word path with the device's step of one word per lane.
struct DeviceWord : Word64 {
  static constexpr size_t kBigStep = 8;
  static constexpr size_t kBigStepNarrow = 8;
  static constexpr size_t kXorBigStep = 8;
  static constexpr size_t kXorBigStepNarrow = 8;
};
using DeviceKernels = detail::Kernels<DeviceWord>;

// Gives the portable paths one shape with an explicit lane argument. Here check fills a partial
// CheckAccum instead of a final CheckResult.
struct LaneApi {
  const char* name;
  int (*generate)(const Stripe&, Lanes);
  int (*update)(const Update&, Lanes);
  int (*recover)(const Stripe&, uint64_t, Lanes);
  int (*check)(const Stripe&, CheckAccum*, Lanes);
};

const LaneApi kLaneApis[] = {
    {"ref", ref::generate, ref::update, ref::recover, ref::check},
    {"word64", word::generate, word::update, word::recover, word::check},
    {"word64 device step",
     [](const Stripe& s, Lanes l) { return DeviceKernels::generate(s, l); },
     DeviceKernels::update, DeviceKernels::recover, DeviceKernels::check},
};

TEST(LanesTest, AWarpOfLanesDoesWhatOneCallDoes) {
  constexpr uint32_t kWarp = 32;
  std::mt19937_64 rng(7);
  for (const LaneApi& api : kLaneApis) {
    for (int k : {3, 31}) {
      // 64 * 37 bytes: not a multiple of the warp's span, so lanes get unequal shares.
      const size_t len = 64 * 37;
      SCOPED_TRACE(std::string(api.name) + " k=" + std::to_string(k));
      TestStripe t(k, len, 0, true, rng);
      // The lanes run one after another, each given its index and the warp size. Parity is
      // complete only after the last one, so nothing is compared inside the loop.
      for (uint32_t l = 0; l < kWarp; ++l) ASSERT_EQ(api.generate(t.stripe(), {l, kWarp}), 0);
      const auto generated = t.snapshot();
      ASSERT_EQ(ref::generate(t.stripe()), 0);
      EXPECT_TRUE(t.snapshot() == generated) << "generate";

      // The first and last members: for k = 3 the mask is 4 | 1 = 5.
      const uint64_t lost = uint64_t{1} << (k - 1) | 1;
      // Noise replaces both lost blocks, so a recover that wrote nothing would fail the
      // comparison.
      fill_random(t.ptrs[0], len, rng);
      fill_random(t.ptrs[k - 1], len, rng);
      for (uint32_t l = 0; l < kWarp; ++l) ASSERT_EQ(api.recover(t.stripe(), lost, {l, kWarp}), 0);
      EXPECT_TRUE(t.snapshot() == generated) << "recover";

      GuardedBlock fresh(len, 0);
      fill_random(fresh.data(), len, rng);
      const int member = 1;
      // The old data is the stripe's own block, which has to keep its old bytes until every lane
      // has run the update.
      const uint8_t* old_data[] = {t.ptrs[1]};
      const uint8_t* new_data[] = {fresh.data()};
      Update u;
      u.data_count = k;
      u.len = len;
      u.count = 1;
      u.members = &member;
      u.old_data = old_data;
      u.new_data = new_data;
      u.p = t.p();
      u.q = t.q();
      for (uint32_t l = 0; l < kWarp; ++l) ASSERT_EQ(api.update(u, {l, kWarp}), 0);
      const auto updated = t.snapshot();
      memcpy(t.ptrs[1], fresh.data(), len);
      ASSERT_EQ(ref::generate(t.stripe()), 0);
      const auto regenerated = t.snapshot();
      // Only P and Q are compared, because member 1 still held its old bytes when the first
      // snapshot was taken.
      EXPECT_TRUE(regenerated[k] == updated[k] && regenerated[k + 1] == updated[k + 1]) << "update";

      // One member corrupt in bytes that different lanes own: the merged result names it.
      t.ptrs[2][5] ^= 0x10;
      // Bytes 5 and 2365 lie in the first and the last of the 296 words.
      t.ptrs[2][len - 3] ^= 0x81;
      CheckAccum acc;
      for (uint32_t l = 0; l < kWarp; ++l) {
        CheckAccum lane;
        ASSERT_EQ(api.check(t.stripe(), &lane, {l, kWarp}), 0);
        // A lane sees only part of the damage, so the partial results are merged first and finish
        // draws the verdict once, from the sum of all 32.
        acc = merge(acc, lane);
      }
      const CheckResult r = finish(acc, k);
      EXPECT_EQ(r.verdict, Verdict::kDataCorrupt);
      EXPECT_EQ(r.member, 2);
    }
  }
}

TEST(LanesTest, LaneOutsideTheWarpIsRefused) {
  std::mt19937_64 rng(8);
  TestStripe t(3, 64, 0, true, rng);
  for (const LaneApi& api : kLaneApis) {
    // Indices run from 0 to count - 1, so lane 4 of 4 is one too far, and a count of 0 has no
    // valid lane. The stripe itself is valid.
    EXPECT_EQ(api.generate(t.stripe(), {4, 4}), kErrInvalid) << api.name;
    EXPECT_EQ(api.generate(t.stripe(), {0, 0}), kErrInvalid) << api.name;
  }
}

#if defined(KAVRI_HAVE_ISAL)
// An implementation written by others computes the same P and Q.
TEST(IsalOracleTest, ParityEqualsIsal) {
  std::mt19937_64 rng(11);
  for (int k = kMinDataMembers; k <= kMaxDataMembers; ++k) {
    for (size_t len : {size_t{64}, size_t{4096}, size_t{65536 + 64}}) {
      // The long length runs only for k = 2, 9, 16, 23 and 30, to save time.
      if (len > 4096 && k % 7 != 2) continue;
      SCOPED_TRACE("k=" + std::to_string(k) + " len=" + std::to_string(len));
      TestStripe t(k, len, 0, true, rng);
      std::vector<void*> pq(t.ptrs.begin(), t.ptrs.end());
      pq.push_back(t.p());
      pq.push_back(t.q());
      // ISA-L takes sources and parity in one array, P and Q last, and its count includes them: k
      // + 2 here, k + 1 for xor_gen.
      ASSERT_EQ(pq_gen(k + 2, static_cast<int>(len), pq.data()), 0);
      const auto isal_pq = t.snapshot();
      std::vector<void*> x(t.ptrs.begin(), t.ptrs.end());
      x.push_back(t.p());
      ASSERT_EQ(xor_gen(k + 1, static_cast<int>(len), x.data()), 0);
      EXPECT_TRUE(t.snapshot() == isal_pq) << "xor_gen";

      for (const std::string& name : supported_impl_names()) {
        const Impl* impl = &impl_named(name);
        // Overwrites the parity left by ISA-L or the previous variant, so each variant has to
        // produce it itself.
        fill_random(t.p(), len, rng);
        fill_random(t.q(), len, rng);
        ASSERT_EQ(impl->generate(t.stripe()), 0);
        EXPECT_TRUE(t.snapshot() == isal_pq) << impl->name;
      }
    }
  }
}
#endif

}  // namespace
}  // namespace kavri::raid::testing
