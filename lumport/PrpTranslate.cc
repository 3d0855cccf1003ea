// PRP entries and lists of a request: straight from its data buffer, or through DMA-pool
// pages of its processor's NUMA node.

#include <string.h>

#include "lumport/lumport.h"

// Turns a data buffer into the PRP1 and PRP2 values of an NVMe command. The buffer is either
// described in place by its physical pages or replaced by pool pages, into which write data is
// copied first. The first page goes into PRP1; PRP2 takes the second page, or a page that lists
// all the others. Pool pages taken on the way are recorded with a count in the caller's array, and
// for a request ReturnPoolPages gives them back.
static constexpr char kLogFile[] = "PrpTranslate";

VOID ReturnPoolPages(SRB_EXT* ext) {
  // A second call finds a count of zero and frees nothing, so an error path and the later
  // completion can both call it.
  if (ext->pool_pages_held != 0) {
    kavri_free_pages(ext->pool_index, ext->pool_pages_held, ext->pool_pages);
    memset(ext->pool_pages, 0, sizeof(PVOID) * ext->pool_pages_held);
  }
  ext->pool_pages_held = 0;
  ext->bounced = 0;
}

// The pages move data_length bytes (the CDB's count x 4096, which StartIo has checked the
// buffer holds), so PRPs and the NVMe block count describe the same transfer.
BOOLEAN BuildPrpForIo(SRB_EXT* ext, PULONG64 prp1, PULONG64 prp2) {
  const ULONG length = ext->data_length;
  const ULONG pages = (length + kPageSize - 1) / kPageSize;
  // Exactly kMaxPoolPages is refused too: from three pages on, a list page is appended behind the
  // data pages, and its index must stay below kMaxPoolPages.
  if (pages == 0 || pages >= kMaxPoolPages) return false;
  VD_RECORD* vd = ext->vd;
  const BOOLEAN bounce = (reinterpret_cast<ULONG_PTR>(ext->data) & (kPageSize - 1)) != 0 ||
                         (vd->redundant && ext->is_write) ||
                         (vd->redundant && !ext->is_write && LoadAcquire(&vd->group_optimal) == 0);
  PULONG64 list = nullptr;
  if (bounce) {
    NTSTATUS status = kavri_alloc_pages(ext->pool_index, pages, ext->pool_pages);
    if (!NT_SUCCESS(status) || ext->pool_pages[0] == nullptr) {
      ext->pool_pages[0] = nullptr;
      return false;
    }
    ext->pool_pages_held = pages;
    ext->bounced = 1;
    if (ext->is_write) {
      for (ULONG i = 0; i < pages; ++i) {
        // The last piece is what remains: 10000 bytes take 3 pages, with pieces of 4096, 4096 and
        // 1808.
        const ULONG piece = (i + 1 < pages) ? kPageSize : length - i * kPageSize;
        memcpy(ext->pool_pages[i], ext->data + static_cast<SIZE_T>(i) * kPageSize, piece);
      }
    }
    status = BuildPhyAddrListFromDmaPool(&list, pages, ext->pool_index, ext->pool_pages);
    if (!NT_SUCCESS(status) || list == nullptr) {
      LOG_ERROR("failed to build physical address list of srbDataBuf from DMA\n");
      ReturnPoolPages(ext);
      if (list != nullptr) FreePhyAddrList(list);
      return false;
    }
  } else {
    const NTSTATUS status = BuildPhyAddrListByVa(&list, ext->data, pages, ext->is_write);
    if (!NT_SUCCESS(status) || list == nullptr) {
      LOG_ERROR("failed to build physical address list of srbDataBuf by VA\n");
      if (list != nullptr) FreePhyAddrList(list);
      return false;
    }
  }

  if (pages <= 2) {
    *prp1 = list[0];
    *prp2 = pages == 2 ? list[1] : 0;
  } else {
    PVOID page = nullptr;
    const NTSTATUS status = kavri_alloc_pages(ext->pool_index, 1, &page);
    if (!NT_SUCCESS(status) || page == nullptr) {
      ReturnPoolPages(ext);
      FreePhyAddrList(list);
      return false;
    }
    memset(page, 0, kPageSize);
    // PRP1 holds the first entry, so the list page gets the rest: for 5 pages, 4 entries or 32
    // bytes.
    memcpy(page, list + 1, sizeof(ULONG64) * (pages - 1));
    *prp1 = list[0];
    *prp2 = reinterpret_cast<ULONG64>(page) | (ext->pool_index + 1);
    // Recorded behind the data pages so that ReturnPoolPages frees it with them. A request
    // described in place then holds one page while bounced stays 0, so the held count alone does
    // not say that data was copied.
    ext->pool_pages[ext->pool_pages_held++] = page;
  }
  ext->data_pages = pages;
  FreePhyAddrList(list);
  return true;
}

// Takes bare arrays and counts instead of a request, because write-back entries use it as well.
// The held count is assigned, not added to, so pages of an earlier attempt must have gone back
// before the call. On failure the pages taken here are freed again.
BOOLEAN BuildBouncedPrp(ULONG pool_index, const UCHAR* data, ULONG length, BOOLEAN copy_in, PVOID* pages,
                        PULONG held, PULONG data_pages, PULONG64 prp1, PULONG64 prp2) {
  const ULONG n = (length + kPageSize - 1) / kPageSize;
  if (n == 0 || n >= kMaxPoolPages) return false;
  NTSTATUS status = kavri_alloc_pages(pool_index, n, pages);
  if (!NT_SUCCESS(status) || pages[0] == nullptr) {
    pages[0] = nullptr;
    return false;
  }
  *held = n;
  if (copy_in) {
    for (ULONG i = 0; i < n; ++i) {
      const ULONG piece = (i + 1 < n) ? kPageSize : length - i * kPageSize;
      memcpy(pages[i], data + static_cast<SIZE_T>(i) * kPageSize, piece);
    }
  }
  PULONG64 list = nullptr;
  status = BuildPhyAddrListFromDmaPool(&list, n, pool_index, pages);
  if (!NT_SUCCESS(status) || list == nullptr) {
    LOG_ERROR("failed to build physical address list of srbDataBuf from DMA\n");
    if (list != nullptr) FreePhyAddrList(list);
    kavri_free_pages(pool_index, n, pages);
    *held = 0;
    return false;
  }
  if (n <= 2) {
    *prp1 = list[0];
    *prp2 = n == 2 ? list[1] : 0;
  } else {
    PVOID page = nullptr;
    status = kavri_alloc_pages(pool_index, 1, &page);
    if (!NT_SUCCESS(status) || page == nullptr) {
      FreePhyAddrList(list);
      kavri_free_pages(pool_index, n, pages);
      *held = 0;
      return false;
    }
    memset(page, 0, kPageSize);
    memcpy(page, list + 1, sizeof(ULONG64) * (n - 1));
    *prp1 = list[0];
    *prp2 = reinterpret_cast<ULONG64>(page) | (pool_index + 1);
    pages[(*held)++] = page;
  }
  *data_pages = n;
  FreePhyAddrList(list);
  return true;
}

// A request submitted again always goes through pool pages.
BOOLEAN BuildPrpForRetryIo(SRB_EXT* ext, PULONG64 prp1, PULONG64 prp2) {
  if (!BuildBouncedPrp(ext->pool_index, ext->data, ext->data_length, ext->is_write, ext->pool_pages,
                       &ext->pool_pages_held, &ext->data_pages, prp1, prp2)) {
    return false;
  }
  ext->bounced = 1;
  return true;
}
