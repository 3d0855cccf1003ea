/*
 * Checks the block image behind a simulated namespace, along with the two LBA range helpers. The
 * parameterised fixture runs its cases on 512-byte blocks, once in memory and once on a file in a
 * directory of its own. Several cases tell durable data from cached data by the same move: write,
 * call drop_cache(), then compare what still reads back. One replays random operations against a
 * simple map-based model. The last two tests call NamespaceImage::open directly, to reopen a
 * sparse file and to see bad arguments refused.
 */
#include "sim/nvme/namespace_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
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
  // The helper compares count with blocks - lba instead of adding. For {100, 1, UINT64_MAX} the
  // sum would wrap to 0 and seem to fit, while 100 - 1 = 99 is clearly too small. An empty range
  // may start at the end (100) but not past it (101).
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
  // The distance between the starts is compared with the length of the range that starts first.
  // For {10, 5, 0, 11} that is 10 - 0 = 10 < 11, an overlap; with length 10 the ranges only touch.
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
  // The process id keeps concurrent runs apart. A parameterised test's name contains a slash, so
  // the path is nested and needs create_directories. Clearing it first makes a file image start
  // out as one big hole.
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("nsimage_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path() const { return GetParam() ? (dir_ / "ns.img").string() : std::string(); }

  // Block count is in 512-byte blocks (shift 9), but cache_limit is in bytes. EXPECT is used
  // because gtest's ASSERT macros work only in functions returning void.
  std::unique_ptr<NamespaceImage> open(uint64_t blocks, uint64_t cache_limit) {
    std::string error;
    auto image = NamespaceImage::open(path(), blocks, 9, cache_limit, &error);
    EXPECT_TRUE(image) << error;
    return image;
  }

  // The same seed gives the same bytes, so a failing case can be repeated exactly.
  static std::vector<uint8_t> pattern(uint64_t blocks, uint32_t seed) {
    std::vector<uint8_t> v(blocks * 512);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }

  // The 0xEE fill makes a block that read() left untouched differ from one it filled with zeros.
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
  // The durable write covered blocks 10 and 11 of the cached 8 to 11, so only 8 and 9 remain
  // cached.
  EXPECT_EQ(image->cached_blocks(), 2u);

  image->drop_cache();
  EXPECT_EQ(read(*image, 0, 4), a);
  // Blocks 8 and 9 were never written back, so they fall back to the hole's zeros; 10 and 11 hold
  // the durable data.
  std::vector<uint8_t> expected(4 * 512, 0);
  std::copy(c.begin(), c.end(), expected.begin() + 2 * 512);
  EXPECT_EQ(read(*image, 8, 4), expected);
}

TEST_P(NamespaceImageTest, ZeroDropsCachedBlocksAndReadsZero) {
  auto image = open(64, 1 << 20);
  const auto a = pattern(16, 4);
  ASSERT_EQ(image->write(0, 16, a.data(), true), 0);
  ASSERT_EQ(image->write(4, 2, a.data(), false), 0);
  // Blocks 3 to 6 span the cached pair 4 and 5 plus a durable block on either side. With the cache
  // dropped afterwards, the zeros can come only from the image, and blocks 2 and 7 must be
  // unchanged.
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
  // The second write only made room by pushing out the first; its own two blocks were still only
  // in the cache when it was dropped.
  EXPECT_EQ(read(*image, 10, 2), std::vector<uint8_t>(2 * 512, 0));
}

// Overlapping cached writes, durable writes, zeroing, flushes and power cuts in random
// order, against a model that keeps each cached block on its own: reads, the cached count,
// and what a cut keeps agree at every step. The small limit makes the cache write back when
// full and reuse its storage after overwrites.
TEST_P(NamespaceImageTest, CacheAgreesWithABlockByBlockModel) {
  constexpr uint64_t kBlocks = 64;
  constexpr uint64_t kLimit = 16;
  auto image = open(kBlocks, kLimit * 512);
  std::vector<uint8_t> durable(kBlocks * 512, 0);
  std::map<uint64_t, std::vector<uint8_t>> cached;
  // Must run before the new blocks enter the model, since the image writes back what was cached
  // earlier and then caches the new write.
  auto model_flush = [&] {
    for (const auto& [lba, block] : cached) std::copy(block.begin(), block.end(), durable.begin() + lba * 512);
    cached.clear();
  };
  std::mt19937 rng(7);
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const uint64_t count = 1 + rng() % 6;
    // The highest start is kBlocks - count, so the range always fits and no step expects -ERANGE.
    const uint64_t lba = rng() % (kBlocks - count + 1);
    // Out of 20: one durable write, eleven cached writes, one zero, one flush, one power cut and
    // five reads.
    const uint32_t op = rng() % 20;
    if (op < 12) {
      const auto data = pattern(count, static_cast<uint32_t>(step));
      const bool is_durable = op == 0;
      ASSERT_EQ(image->write(lba, count, data.data(), is_durable), 0);
      // The room check counts the whole write, even blocks already cached. With 14 cached,
      // rewriting 3 of them gives 17 > 16 and flushes everything, leaving 3 cached rather than 14.
      // The model must follow this or the counts below drift apart.
      if (!is_durable && cached.size() + count > kLimit) model_flush();
      for (uint64_t i = 0; i < count; ++i) {
        std::vector<uint8_t> block(data.begin() + i * 512, data.begin() + (i + 1) * 512);
        if (is_durable) {
          cached.erase(lba + i);
          std::copy(block.begin(), block.end(), durable.begin() + (lba + i) * 512);
        } else {
          cached[lba + i] = std::move(block);
        }
      }
    } else if (op < 13) {
      ASSERT_EQ(image->zero(lba, count), 0);
      for (uint64_t i = 0; i < count; ++i) cached.erase(lba + i);
      std::fill(durable.begin() + lba * 512, durable.begin() + (lba + count) * 512, 0);
    } else if (op < 14) {
      ASSERT_EQ(image->flush(), 0);
      model_flush();
    } else if (op < 15) {
      image->drop_cache();
      cached.clear();
    } else {
      std::vector<uint8_t> expected(durable.begin() + lba * 512, durable.begin() + (lba + count) * 512);
      for (uint64_t i = 0; i < count; ++i) {
        auto it = cached.find(lba + i);
        if (it != cached.end()) std::copy(it->second.begin(), it->second.end(), expected.begin() + i * 512);
      }
      ASSERT_EQ(read(*image, lba, count), expected);
    }
    // The map holds each block once, so this also catches an overlapping write that is counted
    // twice or a run that is trimmed wrongly.
    ASSERT_EQ(image->cached_blocks(), cached.size());
  }
  // Dropping without a flush leaves only the image, which must match the model's durable bytes
  // over the whole namespace.
  image->drop_cache();
  EXPECT_EQ(read(*image, 0, kBlocks), durable);
}

// The cache's memory beyond its first MiB stays resident across write-backs and goes back
// only when an idle drive has nothing cached: what is cached survives a release, and the
// memory given back works again for the writes after it.
TEST_P(NamespaceImageTest, AnIdleReleaseKeepsWhatIsCached) {
  constexpr uint64_t kBlocks = 16384;  // 8 MiB
  // The 4 MiB limit is 8192 blocks, so each write below fits without forcing a write-back.
  auto image = open(kBlocks, 4 << 20);
  const auto first = pattern(6144, 1);   // 3 MiB
  const auto second = pattern(3072, 2);  // 1.5 MiB over the start of the first
  ASSERT_EQ(image->write(0, 6144, first.data(), false), 0);
  ASSERT_EQ(image->flush(), 0);
  ASSERT_EQ(image->write(0, 3072, second.data(), false), 0);
  image->release_idle();  // something is cached: nothing goes
  EXPECT_EQ(read(*image, 0, 3072), second);
  ASSERT_EQ(image->flush(), 0);
  image->release_idle();
  // At 3 MiB this reaches well past the first MiB, into the memory just given back.
  const auto third = pattern(6144, 3);
  ASSERT_EQ(image->write(8192, 6144, third.data(), false), 0);
  EXPECT_EQ(read(*image, 8192, 6144), third);
  image->drop_cache();
  // The second pattern replaced blocks 0 to 3071; blocks 3072 to 6143 still come from the first
  // flush.
  std::vector<uint8_t> expected = first;
  std::copy(second.begin(), second.end(), expected.begin());
  EXPECT_EQ(read(*image, 0, 6144), expected);
  EXPECT_EQ(read(*image, 8192, 6144), std::vector<uint8_t>(6144 * 512, 0));
}

TEST_P(NamespaceImageTest, RefusesRangesOutsideTheNamespace) {
  auto image = open(64, 1 << 20);
  std::vector<uint8_t> buf(2 * 512);
  EXPECT_EQ(image->read(63, 2, buf.data()), -ERANGE);
  EXPECT_EQ(image->write(64, 1, buf.data(), true), -ERANGE);
  // UINT64_MAX + 2 wraps to 1, so a check on the plain sum would let this through.
  EXPECT_EQ(image->zero(UINT64_MAX, 2), -ERANGE);
  EXPECT_EQ(image->read(63, 1, buf.data()), 0);
}

// The parameter picks the backing: false gives an empty path and so memory, true gives a file.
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
    // The inner scope closes the image before it is opened again. Closing does not write the cache
    // back, so the flush is what puts the data in the file.
    auto image = NamespaceImage::open(path, kBlocks / 8, 12, 1 << 20, &error);
    ASSERT_TRUE(image) << error;
    // Writing the last eight 4096-byte blocks leaves almost the whole 1 GiB before them as a hole.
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
  // st_blocks counts 512-byte units actually allocated. Only 32 KiB was written, so 16 MiB leaves
  // ample slack while still failing if the hole were filled in.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{16} << 20);
  std::filesystem::remove_all(dir);
}

TEST(NamespaceImageFileTest, OpenFailsWithAReason) {
  std::string error;
  EXPECT_FALSE(NamespaceImage::open("/nonexistent-dir/x/ns.img", 8, 9, 0, &error));
  EXPECT_NE(error.find("/nonexistent-dir/x/ns.img"), std::string::npos) << error;
  // A shift of 8 (256-byte blocks) and, below, a namespace of zero blocks are both refused.
  EXPECT_FALSE(NamespaceImage::open("", 8, 8, 0, &error));
  EXPECT_FALSE(NamespaceImage::open("", 0, 9, 0, &error));
}

}  // namespace
}  // namespace sim
