/*
 * Compares by name, walking the toolkit's map, so a constant that just our side has goes
 * unchecked.
 */
#include <gtest/gtest.h>

#include "sim/cuda/api_check.h"

TEST(CudaApiCheckTest, OurConstantsHaveTheToolkitsValues) {
  const auto ours = kavri_api_check::ours();
  const auto toolkit = kavri_api_check::toolkit();
  // An empty map would pass the loop unnoticed.
  ASSERT_GE(toolkit.size(), 70u);
  for (const auto& [name, value] : toolkit) {
    const auto it = ours.find(name);
    ASSERT_NE(it, ours.end()) << name;
    EXPECT_EQ(it->second, value) << name;
  }
}
