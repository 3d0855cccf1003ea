/*
 * Checks how resolve_prps() turns PRP entries into host pieces, in simulated memory where each
 * page is allocated separately. A test allocates pages, writes list entries into some of them and
 * passes the physical addresses to expect(), which compares the status first and then the pieces.
 * The first two tests cover buffers that resolve, without and with a PRP list; the last covers
 * refusals and compares only the status. Some list slots are rewritten between calls, so the order
 * of statements within a test matters.
 */
#include "sim/nvme/prp.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/nvme/nvme_defs.h"

namespace sim {
namespace {

constexpr uint16_t kOk = 0;
constexpr uint16_t kBadOffset =
    nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidPrpOffset, true);
constexpr uint16_t kBadAddress = nvme::make_status(nvme::kSctGeneric, nvme::kScDataTransferError);

// Every page its own region, so that the walker cannot get away with assuming that the
// buffer is contiguous.
class PrpTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  uint64_t page(uint32_t size = 4096) {
    DmaRegion r;
    EXPECT_EQ(mem_.allocate(size, &r, size), 0);
    return r.paddr;
  }
  void entry(uint64_t list, int index, uint64_t value) {
    nvme::put64(mem_.translate(list + 8 * index, 8), value);
  }
  // Resolves and compares the pieces with (physical address, length) pairs.
  void expect(uint32_t page_size, uint64_t prp1, uint64_t prp2, uint64_t len, uint16_t status,
              const std::vector<std::pair<uint64_t, uint32_t>>& pieces = {}) {
    std::vector<DmaSegment> out;
    // A failed ASSERT leaves only this function, so the later expect() calls of the test still
    // run.
    ASSERT_EQ(resolve_prps(mem_, page_size, prp1, prp2, len, &out), status);
    if (status != kOk) return;
    ASSERT_EQ(out.size(), pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(out[i].host, mem_.translate(pieces[i].first, 1)) << "piece " << i;
      EXPECT_EQ(out[i].len, pieces[i].second) << "piece " << i;
    }
  }

  PhysicalMemory mem_;
};

TEST_F(PrpTest, Prp1AndPrp2) {
  const uint64_t p0 = page(), p1 = page();
  SCOPED_TRACE("one page; PRP2 is not looked at");
  expect(4096, p0, 0xDEAD0001, 4096, kOk, {{p0, 4096}});
  expect(4096, p0 + 512, 0xDEAD0001, 1024, kOk, {{p0 + 512, 1024}});
  SCOPED_TRACE("an offset in PRP1 spills into PRP2");
  // 4096 - 3584 = 512 bytes fit behind the offset, which leaves 3584 for p1.
  expect(4096, p0 + 3584, p1, 4096, kOk, {{p0 + 3584, 512}, {p1, 3584}});
  expect(4096, p0, p1, 8192, kOk, {{p0, 4096}, {p1, 4096}});
  SCOPED_TRACE("8 KiB memory pages");
  const uint64_t q0 = page(8192), q1 = page(8192);
  expect(8192, q0 + 4096, q1, 8192, kOk, {{q0 + 4096, 4096}, {q1, 4096}});
  // With no bytes to move, success and no pieces are expected even for a page size of 0.
  expect(0, 0, 0, 0, kOk);
}

TEST_F(PrpTest, Lists) {
  const uint64_t p[6] = {page(), page(), page(), page(), page(), page()};
  const uint64_t list = page();
  for (int i = 0; i < 4; ++i) entry(list, i, p[i + 1]);
  expect(4096, p[0], list, 5 * 4096, kOk,
         {{p[0], 4096}, {p[1], 4096}, {p[2], 4096}, {p[3], 4096}, {p[4], 4096}});
  SCOPED_TRACE("short last page, list pointer with an offset");
  for (int i = 0; i < 2; ++i) entry(list + 0x100, i, p[i + 4]);
  expect(4096, p[0] + 2048, list + 0x100, 2048 + 4096 + 100, kOk,
         {{p[0] + 2048, 2048}, {p[4], 4096}, {p[5], 100}});

  SCOPED_TRACE("a list of two slots at the page's end chains to the next list page");
  // 16 bytes hold two 8-byte slots, but four pages remain after p[0]. Slot 0 is therefore data and
  // slot 1 the link to list2, which names the other three.
  const uint64_t tail = list + 4096 - 16;
  const uint64_t list2 = page();
  entry(tail, 0, p[1]);
  entry(tail, 1, list2);
  for (int i = 0; i < 3; ++i) entry(list2, i, p[i + 2]);
  expect(4096, p[0], tail, 5 * 4096, kOk,
         {{p[0], 4096}, {p[1], 4096}, {p[2], 4096}, {p[3], 4096}, {p[4], 4096}});
  SCOPED_TRACE("the last slot is data when one page is left");
  entry(tail, 1, p[2]);
  expect(4096, p[0], tail, 3 * 4096, kOk, {{p[0], 4096}, {p[1], 4096}, {p[2], 4096}});
}

TEST_F(PrpTest, Refusals) {
  const uint64_t p0 = page(), p1 = page(), p2 = page();
  const uint64_t list = page();
  const uint64_t unmapped = p2 + 4096;  // the gap after a region
  entry(list, 0, p1);
  entry(list, 1, p2 + 512);
  struct Case {
    const char* name;
    uint64_t prp1, prp2, len;
    uint16_t status;
  };
  // The length selects how PRP2 is read: 8192 bytes leave one page after p0, so PRP2 is data,
  // while 3 * 4096 leave two, so it is a list pointer.
  const Case cases[] = {
      {"PRP1 not dword aligned", p0 + 2, p1, 512, kBadOffset},
      {"PRP2 data page with an offset", p0, p1 + 8, 8192, kBadOffset},
      {"list entry with an offset", p0, list, 3 * 4096, kBadOffset},
      {"list pointer not qword aligned", p0, list + 4, 3 * 4096, kBadOffset},
      {"PRP1 outside memory", unmapped, p1, 4096, kBadAddress},
      {"PRP2 outside memory", p0, unmapped, 8192, kBadAddress},
      {"list page outside memory", p0, unmapped, 3 * 4096, kBadAddress},
      {"last slot that can only point onwards", p0, list + 4096 - 8, 3 * 4096, kBadAddress},
  };
  // Two pages remain but the list has one slot, so that slot can only be a link. Linking to
  // itself, it would keep a walker without a check for this going round forever.
  entry(list + 4096 - 8, 0, list + 4096 - 8);  // pointing at itself
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect(4096, c.prp1, c.prp2, c.len, c.status);
  }
}

}  // namespace
}  // namespace sim
