#pragma once

#include <cstdint>
#include <vector>

#include "sim/memory/physical_memory.h"

namespace sim {

// One piece of a command's data buffer, already translated to host memory.
struct DmaSegment {
  uint8_t* host;
  uint32_t len;
};

// Walks the PRP entries of a command that moves `len` bytes with memory pages of
// `page_size` bytes (4096 << CC.MPS) and appends the buffer's pieces, in order, to `out`.
//
// PRP1 may start anywhere dword-aligned in a page; the first piece runs to that page's
// end. When the rest fits one page, PRP2 is that page (offset 0). Otherwise PRP2 points
// (qword-aligned) into a PRP list that runs to the end of its page; when more pages
// remain than the list page has entries, its last entry points to the next list page.
// Every data page after the first must have offset 0.
//
// Returns 0 or an NVMe status field (nvme::make_status): Invalid PRP Offset for a
// misaligned entry, Data Transfer Error for an address outside the simulated physical
// memory (a list page included) or a list that ends in a pointer with no room for data.
uint16_t resolve_prps(const PhysicalMemory& memory, uint32_t page_size, uint64_t prp1,
                      uint64_t prp2, uint64_t len, std::vector<DmaSegment>* out);

// Copies a command's data between its pieces and one contiguous buffer of their total
// length: gather reads the host's pieces, scatter writes them.
void gather_segments(const std::vector<DmaSegment>& segments, uint8_t* dst);
void scatter_segments(const std::vector<DmaSegment>& segments, const uint8_t* src);

}  // namespace sim
