// The long sweeps behind raid_math_test: every member count, many lengths and start
// alignments, for every variant this processor runs. Label "stress", outside the default run.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kavriserver/gpu/raid_impl.h"
#include "kavriserver/gpu/raid_math.h"
#include "kavriserver/gpu/raid_math_test_util.h"

namespace kavri::raid::testing {
namespace {

// Runs the shared parity checks over the whole range of stripe widths for the variant that the
// test parameter names. The tests choose only width, length, offset and RAID level; the helpers
// build a fresh stripe for each case, compute its parity with ref::generate and report mismatches.
// Within a test the cases share the random generator, so adding or reordering cases changes the
// data of the later ones.
class ImplSweep : public ::testing::TestWithParam<std::string> {
 protected:
  const Impl& impl() const { return impl_named(GetParam()); }
  std::mt19937_64 rng_{77};
};

TEST_P(ImplSweep, GenerateMatchesReference) {
  const size_t lens[] = {64, 128, 192, 256, 320, 448, 512, 576, 4096, 4160, 65536};
  for (int k = kMinDataMembers; k <= kMaxDataMembers; ++k) {
    for (size_t len : lens) {
      // A block starts exactly misalign bytes past a 64-byte boundary only because the lengths are
      // multiples of 64. Offset 63 leaves a single byte between the block and its guard page.
      for (size_t misalign : {0, 1, 31, 63}) {
        for (bool raid6 : {false, true}) {
          expect_generate_matches_ref(impl(), k, len, misalign, raid6, rng_);
        }
      }
    }
  }
  for (int k : {2, 4, 8, 16, 30, 31}) {
    for (size_t misalign : {0, 63}) {
      expect_generate_matches_ref(impl(), k, size_t{1} << 20, misalign, true, rng_);
      expect_generate_matches_ref(impl(), k, (size_t{1} << 20) + 64, misalign, false, rng_);
    }
  }
}

TEST_P(ImplSweep, RecoversEveryPatternOfEveryWidth) {
  for (int k = kMinDataMembers; k <= kMaxDataMembers; ++k) {
    for (size_t len : {64, 320, 4096 + 64}) {
      for (bool raid6 : {false, true}) {
        expect_recovers_every_pattern(impl(), k, len, len == 320 ? 17 : 0, raid6, rng_);
      }
    }
  }
}

TEST_P(ImplSweep, UpdateEqualsRegenerationForEveryWidth) {
  for (int k = kMinDataMembers; k <= kMaxDataMembers; ++k) {
    // Up to 8 members every count is tried. Wider stripes step by 7: k = 31 gives 1, 8, 15, 22 and
    // 29.
    for (int count = 1; count <= k; count += (k > 8 ? 7 : 1)) {
      // A random set of `count` distinct members in random order.
      std::vector<int> all(static_cast<size_t>(k));
      for (int i = 0; i < k; ++i) all[static_cast<size_t>(i)] = i;
      std::shuffle(all.begin(), all.end(), rng_);
      const std::vector<int> members(all.begin(), all.begin() + count);
      for (bool raid6 : {false, true}) {
        // Stepping by 7 alternates odd and even counts, so wide stripes still get both offsets.
        expect_update_matches_regeneration(impl(), k, 576, count % 2 ? 0 : 3, raid6, members, rng_);
      }
    }
  }
}

TEST_P(ImplSweep, CheckNamesTheWrongBlockForEveryWidth) {
  for (int k = kMinDataMembers; k <= kMaxDataMembers; ++k) {
    for (size_t len : {64, 4096}) {
      for (bool raid6 : {false, true}) {
        expect_check_names_the_wrong_block(impl(), k, len, k % 2 ? 0 : 9, raid6, rng_);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Supported, ImplSweep, ::testing::ValuesIn(supported_impl_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace kavri::raid::testing
