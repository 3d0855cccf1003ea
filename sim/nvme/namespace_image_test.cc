#include "sim/nvme/namespace_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sim/nvme/nvme_defs.h"

namespace sim {
namespace {

TEST(LbaRangeTest, FitsAndOverlapEdges) {
  struct Fit {
    uint64_t blocks, lba, count;
    bool fits;
  };
  const Fit fits[] = {
      {100, 0, 100, true},          {100, 99, 1, true},   {100, 99, 2, false},
      {100, 100, 0, true},          {100, 100, 1, false}, {100, 101, 0, false},
      {100, 0, 0, true},            {100, UINT64_MAX, 1, false},
      {100, 1, UINT64_MAX, false},  {UINT64_MAX, UINT64_MAX - 1, 1, true},
  };
  for (const Fit& f : fits) {
    EXPECT_EQ(nvme::lba_range_fits(f.blocks, f.lba, f.count), f.fits)
        << f.blocks << " " << f.lba << " " << f.count;
  }
  struct Overlap {
    uint64_t a, a_count, b, b_count;
    bool overlap;
  };
  const Overlap overlaps[] = {
      {0, 10, 10, 5, false},  // touching
      {0, 10, 9, 5, true},
      {10, 5, 0, 10, false},
      {10, 5, 0, 11, true},
      {3, 1, 0, 10, true},    // contained
      {0, 0, 0, 10, false},   // empty
      {UINT64_MAX - 1, 1, UINT64_MAX - 2, 2, true},
  };
  for (const Overlap& o : overlaps) {
    EXPECT_EQ(nvme::lba_ranges_overlap(o.a, o.a_count, o.b, o.b_count), o.overlap)
        << o.a << "+" << o.a_count << " vs " << o.b << "+" << o.b_count;
  }
}

// Runs each case on a memory image and on a sparse file.
class NamespaceImageTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("nsimage_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path() const { return GetParam() ? (dir_ / "ns.img").string() : std::string(); }

  std::unique_ptr<NamespaceImage> open(uint64_t blocks, uint64_t cache_limit) {
    std::string error;
    auto image = NamespaceImage::open(path(), blocks, 9, cache_limit, &error);
    EXPECT_TRUE(image) << error;
    return image;
  }

  static std::vector<uint8_t> pattern(uint64_t blocks, uint32_t seed) {
    std::vector<uint8_t> v(blocks * 512);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }

  std::vector<uint8_t> read(NamespaceImage& image, uint64_t lba, uint64_t count) {
    std::vector<uint8_t> v(count * 512, 0xEE);
    EXPECT_EQ(image.read(lba, count, v.data()), 0);
    return v;
  }

  std::filesystem::path dir_;
};

TEST_P(NamespaceImageTest, CacheIsLostOnDropUnlessFlushedOrDurable) {
  auto image = open(64, 1 << 20);
  const auto a = pattern(4, 1);
  const auto b = pattern(4, 2);
  const auto c = pattern(2, 3);
  ASSERT_EQ(image->write(0, 4, a.data(), false), 0);
  ASSERT_EQ(image->flush(), 0);
  ASSERT_EQ(image->write(8, 4, b.data(), false), 0);
  EXPECT_EQ(read(*image, 8, 4), b) << "reads see the cache";
  // A durable write over a cached block replaces the older cached copy.
  ASSERT_EQ(image->write(10, 2, c.data(), true), 0);
  EXPECT_EQ(image->cached_blocks(), 2u);

  image->drop_cache();
  EXPECT_EQ(read(*image, 0, 4), a);
  std::vector<uint8_t> expected(4 * 512, 0);
  std::copy(c.begin(), c.end(), expected.begin() + 2 * 512);
  EXPECT_EQ(read(*image, 8, 4), expected);
}

TEST_P(NamespaceImageTest, ZeroDropsCachedBlocksAndReadsZero) {
  auto image = open(64, 1 << 20);
  const auto a = pattern(16, 4);
  ASSERT_EQ(image->write(0, 16, a.data(), true), 0);
  ASSERT_EQ(image->write(4, 2, a.data(), false), 0);
  ASSERT_EQ(image->zero(3, 4), 0);
  image->drop_cache();
  auto expected = a;
  std::fill(expected.begin() + 3 * 512, expected.begin() + 7 * 512, 0);
  EXPECT_EQ(read(*image, 0, 16), expected);
}

TEST_P(NamespaceImageTest, FullCacheWritesBack) {
  auto image = open(64, 4 * 512);
  const auto a = pattern(3, 5);
  const auto b = pattern(2, 6);
  ASSERT_EQ(image->write(0, 3, a.data(), false), 0);
  ASSERT_EQ(image->write(10, 2, b.data(), false), 0);  // 5 > 4: the first 3 go out
  EXPECT_EQ(image->cached_blocks(), 2u);
  image->drop_cache();
  EXPECT_EQ(read(*image, 0, 3), a);
  EXPECT_EQ(read(*image, 10, 2), std::vector<uint8_t>(2 * 512, 0));
}

TEST_P(NamespaceImageTest, RefusesRangesOutsideTheNamespace) {
  auto image = open(64, 1 << 20);
  std::vector<uint8_t> buf(2 * 512);
  EXPECT_EQ(image->read(63, 2, buf.data()), -ERANGE);
  EXPECT_EQ(image->write(64, 1, buf.data(), true), -ERANGE);
  EXPECT_EQ(image->zero(UINT64_MAX, 2), -ERANGE);
  EXPECT_EQ(image->read(63, 1, buf.data()), 0);
}

INSTANTIATE_TEST_SUITE_P(Backing, NamespaceImageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(NamespaceImageFileTest, DataSurvivesReopeningAndTheFileStaysSparse) {
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("nsimage_reopen_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "ns.img").string();
  constexpr uint64_t kBlocks = 1u << 21;  // 1 GiB of 512-byte blocks
  std::vector<uint8_t> data(8 * 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::string error;
  {
    auto image = NamespaceImage::open(path, kBlocks / 8, 12, 1 << 20, &error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->write(kBlocks / 8 - 8, 8, data.data(), false), 0);
    ASSERT_EQ(image->flush(), 0);
  }
  auto image = NamespaceImage::open(path, kBlocks / 8, 12, 1 << 20, &error);
  ASSERT_TRUE(image) << error;
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(image->read(kBlocks / 8 - 8, 8, back.data()), 0);
  EXPECT_EQ(back, data);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBlocks * 512);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{16} << 20);
  std::filesystem::remove_all(dir);
}

TEST(NamespaceImageFileTest, OpenFailsWithAReason) {
  std::string error;
  EXPECT_FALSE(NamespaceImage::open("/nonexistent-dir/x/ns.img", 8, 9, 0, &error));
  EXPECT_NE(error.find("/nonexistent-dir/x/ns.img"), std::string::npos) << error;
  EXPECT_FALSE(NamespaceImage::open("", 8, 8, 0, &error));
  EXPECT_FALSE(NamespaceImage::open("", 0, 9, 0, &error));
}

}  // namespace
}  // namespace sim
