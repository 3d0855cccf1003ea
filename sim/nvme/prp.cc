/*
 * Turns a command's two PRP values into host memory segments and copies data through them.
 * resolve_prps appends segments in transfer order, their lengths adding up to len on success;
 * after a failure the ones already found stay in the vector. The gather and scatter functions walk
 * that order against a flat buffer, which must hold the sum of the lengths.
 */
#include "sim/nvme/prp.h"

#include <algorithm>
#include <cstring>

#include "sim/nvme/nvme_defs.h"

namespace sim {

namespace {

constexpr uint16_t kBadOffset =
    nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidPrpOffset, true);
constexpr uint16_t kBadAddress = nvme::make_status(nvme::kSctGeneric, nvme::kScDataTransferError);

}  // namespace

uint16_t resolve_prps(const PhysicalMemory& memory, uint32_t page_size, uint64_t prp1,
                      uint64_t prp2, uint64_t len, std::vector<DmaSegment>* out) {
  const uint64_t page_mask = page_size - 1;
  auto add = [&](uint64_t paddr, uint64_t n) -> uint16_t {
    uint8_t* host = memory.translate(paddr, n);
    if (host == nullptr) return kBadAddress;
    out->push_back(DmaSegment{host, static_cast<uint32_t>(n)});
    return 0;
  };

  if (len == 0) return 0;
  if ((prp1 & 3) != 0) return kBadOffset;
  // Only the first segment may start inside a page. With 4096-byte pages, prp1 0x1200 and len
  // 8192, it takes 3584 bytes and leaves 4608, too much for one page, so prp2 is read as a list.
  const uint64_t first = std::min<uint64_t>(len, page_size - (prp1 & page_mask));
  if (uint16_t status = add(prp1, first); status != 0) return status;
  uint64_t remaining = len - first;
  if (remaining == 0) return 0;

  if (remaining <= page_size) {
    if ((prp2 & page_mask) != 0) return kBadOffset;
    return add(prp2, remaining);
  }

  uint64_t list = prp2;
  while (remaining > 0) {
    if ((list & 7) != 0) return kBadOffset;
    const uint64_t slots = (page_size - (list & page_mask)) / 8;
    // A list page whose only entry must point onwards would never carry data (and a page
    // pointing at itself would never end).
    if (slots == 1 && remaining > page_size) return kBadAddress;
    const uint8_t* entries = memory.translate(list, slots * 8);
    if (entries == nullptr) return kBadAddress;
    for (uint64_t i = 0; i < slots && remaining > 0; ++i) {
      const uint64_t entry = nvme::get64(entries + 8 * i);
      // The last slot links to another list only while more than one page remains; otherwise it is
      // a data entry.
      if (i == slots - 1 && remaining > page_size) {
        list = entry;
        break;
      }
      if ((entry & page_mask) != 0) return kBadOffset;
      const uint64_t n = std::min<uint64_t>(remaining, page_size);
      if (uint16_t status = add(entry, n); status != 0) return status;
      remaining -= n;
    }
  }
  return 0;
}

void gather_segments(const std::vector<DmaSegment>& segments, uint8_t* dst) {
  for (const DmaSegment& s : segments) {
    std::memcpy(dst, s.host, s.len);
    dst += s.len;
  }
}

void scatter_segments(const std::vector<DmaSegment>& segments, const uint8_t* src) {
  for (const DmaSegment& s : segments) {
    std::memcpy(s.host, src, s.len);
    src += s.len;
  }
}

}  // namespace sim
