/*
 * Turns each driver request into a function that packs its parameters, sends them and maps the
 * outcome to a small result code. Everything passes through send(), which calls overlapped_ioctl
 * and also refuses replies that are too short. Requests for drive groups and virtual disks are
 * first wrapped in an envelope for the miniport by service_request(), while the others go to the
 * driver directly. Most functions return 0 or a negative number, but some return an id, a count,
 * an address or TRUE and FALSE. The one state shared between calls is the replaceable allocator
 * for request buffers.
 */
#include "kavriserver/platform/kdrv_ioctl.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "kavriserver/platform/kdrv_ioctl_internal.h"
#include "kavriserver/platform/pdo_name.h"

namespace kavri {

namespace internal {

namespace {
void* heap_alloc(size_t size) { return std::malloc(size); }
// Atomic, so the allocator can be swapped while another thread is sending. Buffers are released
// with std::free, so a replacement has to return null or memory that std::free accepts.
std::atomic<KdrvAlloc> g_alloc{&heap_alloc};
}  // namespace

// Returns the allocator that was in use, so the caller can put it back later; null selects malloc
// again.
KdrvAlloc set_kdrv_alloc(KdrvAlloc alloc) { return g_alloc.exchange(alloc ? alloc : &heap_alloc); }

}  // namespace internal

namespace {

void* alloc_buffer(size_t size) { return internal::g_alloc.load()(size); }

// The Windows errors ERROR_INVALID_DATA and ERROR_BUSY.
constexpr DWORD kErrorInvalidData = 13;
constexpr DWORD kErrorBusy = 170;

// Sends one request on the handle's native handle; sizes are known to fit an int. With
// an output, the reply must fill `reply_need` bytes of it (all of it when the default
// is left): a shorter one fails as ERROR_INVALID_DATA, since the rest of the caller's
// buffer would be read as if the driver had written it.
constexpr size_t kWholeOutput = ~size_t{0};
bool send(const KavriHandlePtr& handle, DWORD code, void* input, size_t input_size, void* output, size_t output_size,
          size_t reply_need = kWholeOutput, DWORD* returned = nullptr) {
  // An empty pointer is turned into INVALID_HANDLE_VALUE, so the failure comes back through the
  // usual error path and no null pointer is followed.
  const HANDLE native = handle ? handle->get_handle() : INVALID_HANDLE_VALUE;
  DWORD local = 0;
  DWORD& bytes = returned != nullptr ? *returned : local;
  if (overlapped_ioctl(native, static_cast<int>(code), input, static_cast<int>(input_size), output,
                       static_cast<int>(output_size), &bytes) == FALSE) {
    return false;
  }
  // kWholeOutput is a marker and not a size. For a 4-byte output and the default, a reply of 2
  // bytes fails; with reply_need 0 even an empty reply passes. Requests without an output skip the
  // check.
  const size_t need = reply_need == kWholeOutput ? output_size : reply_need;
  if (output != nullptr && bytes < need) {
    spdlog::error("[{}]the driver answered {} bytes; the reply holds {}", code, bytes, need);
    SetLastError(kErrorInvalidData);
    return false;
  }
  return true;
}

// A request whose failure the wrapper reports as "<name> with error <code>".
int send_named(const KavriHandlePtr& handle, DWORD code, void* input, size_t input_size, const char* name) {
  // No output is passed, so success rests on the status alone. Each failure becomes -5, and the
  // exact Windows error is found only in the log.
  if (send(handle, code, input, input_size, nullptr, 0)) return 0;
  spdlog::error("{} with error {}", name, GetLastError());
  return -5;
}

int send_u32(const KavriHandlePtr& handle, DWORD code, uint32_t value, const char* name) {
  return send_named(handle, code, &value, sizeof(value), name);
}

int send_reset(const KavriHandlePtr& handle, DWORD code, uint32_t dg_id, uint32_t instance, const char* name) {
  KAVRI_RESET_PARAM param{dg_id, instance};
  return send_named(handle, code, &param, sizeof(param), name);
}

// Wraps the payload in a service request for the miniport. The envelope is zeroed first,
// so its tail carries no heap contents.
int service_request(const KavriHandlePtr& handle, DWORD inner, const void* payload, uint32_t length, const char* name) {
  // The buffer holds the request head, then the payload, then a tail of fixed size.
  const size_t size = sizeof(KAVRI_SERVICE_REQUEST) + length + kServiceRequestTail;
  auto* buffer = static_cast<uint8_t*>(alloc_buffer(size));
  if (buffer == nullptr) {
    spdlog::error("Failed to alloc buffer");
    return -12;
  }
  std::memset(buffer, 0, size);
  // The head names the inner request and the payload's length without the tail. It is built on the
  // stack and copied in, so the raw bytes are never accessed as a structure.
  const KAVRI_SERVICE_REQUEST head{inner, length};
  std::memcpy(buffer, &head, sizeof(head));
  std::memcpy(buffer + sizeof(head), payload, length);
  int rc = 0;
  // The miniport's answer is its status alone; nothing of the returned buffer is read.
  if (!send(handle, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, buffer, size, buffer, size, /*reply_need=*/0)) {
    // Read before logging, which may change it. Busy gets its own result, -16, so a caller can
    // tell a device in use from a request that failed.
    const DWORD error = GetLastError();
    spdlog::error("{} with error {}", name, error);
    rc = error == kErrorBusy ? -16 : -5;
  }
  std::free(buffer);
  return rc;
}

}  // namespace

// A reply shorter than the whole structure is a failure too, and the contents of pool are then not
// to be used.
int ioctl_dmapool_get(const KavriHandlePtr& handle, KAVRI_DMA_Pool* pool) {
  if (!send(handle, IOCTL_DMAPOOL_GET, nullptr, 0, pool, sizeof(*pool))) {
    spdlog::error("Failed to get DMA pool\n");
    return -5;
  }
  return 0;
}

// The same structure goes in with user_addr 0 and comes back with the address filled in. 0 is the
// failure result, so callers must test for it before using the address.
uint64_t ioctl_mem_map(const KavriHandlePtr& handle, uint64_t phys_addr, uint64_t length) {
  KAVRI_MEM_MAP_PARAM param{phys_addr, 0, length};
  if (!send(handle, IOCTL_MEM_MAP, &param, sizeof(param), &param, sizeof(param))) return 0;
  return param.user_addr;
}

// Unlike most functions here this returns TRUE (1) on success and FALSE (0) on failure, so a check
// written for "0 is success" would read it the wrong way round.
int ioctl_mem_unmap(const KavriHandlePtr& handle, uint64_t phys_addr, uint64_t user_addr, uint64_t length) {
  KAVRI_MEM_MAP_PARAM param{phys_addr, user_addr, length};
  return send(handle, IOCTL_MEM_UNMAP, &param, sizeof(param), nullptr, 0) ? TRUE : FALSE;
}

int ioctl_prealloc_get(const KavriHandlePtr& handle, KAVRI_PREALLOC_TABLE* table) {
  if (!send(handle, IOCTL_PREALLOC_GET, nullptr, 0, table, sizeof(*table))) {
    spdlog::error("Failed to get prealloc memory\n");
    return -5;
  }
  return 0;
}

int ioctl_pci_nvme_query(const KavriHandlePtr& handle, KAVRI_NVME_QUERY_PARAM* param) {
  if (!send(handle, IOCTL_PCI_NVME_QUERY, param, sizeof(*param), param, sizeof(*param))) return -5;
  // The driver can answer successfully and still report no sectors. That counts as a failure with
  // its own number, -12, and param has been overwritten by then.
  return param->sector_num == 0 ? -12 : 0;
}

int ioctl_pci_nvme_dealloc(const KavriHandlePtr& handle, uint32_t instance) {
  return send_u32(handle, IOCTL_PCI_NVME_DEALLOC, instance, "IOCTL_PCI_NVME_DEALLOC");
}

int ioctl_pci_nvme_reset(const KavriHandlePtr& handle, uint32_t dg_id, uint32_t instance) {
  return send_reset(handle, IOCTL_PCI_NVME_RESET, dg_id, instance, "IOCTL_PCI_NVME_RESET");
}

int ioctl_pci_nvme_ctrler_disable(const KavriHandlePtr& handle, uint32_t instance) {
  if (send(handle, IOCTL_PCI_NVME_CTRLER_DISABLE, &instance, sizeof(instance), nullptr, 0)) return 0;
  // The error is needed for both the log line and the result, so it is read once before logging. A
  // device that is no longer connected gives -19 instead of -5.
  const DWORD error = GetLastError();
  spdlog::error("{} with error {}", "IOCTL_PCI_NVME_CTRLER_DISABLE", error);
  return error == ERROR_DEVICE_NOT_CONNECTED ? -19 : -5;
}

int ioctl_id_alloc(const KavriHandlePtr& handle) {
  uint32_t id = 0;
  // An id beyond int's range could not be told from a failure.
  if (!send(handle, IOCTL_ID_ALLOC, nullptr, 0, &id, sizeof(id)) || id > INT_MAX) {
    spdlog::error("Failed to alloc ID");
    return -5;
  }
  return static_cast<int>(id);
}

int ioctl_id_free(const KavriHandlePtr& handle, uint32_t id) {
  if (!send(handle, IOCTL_ID_FREE, &id, sizeof(id), nullptr, 0)) {
    spdlog::error("Failed to free ID");
    return -5;
  }
  return 0;
}

int ioctl_blk_create(const KavriHandlePtr& handle, KAVRI_BLK_CREATE_PARAM* param) {
  // get_pdo_name and the log line below take the path as a C string, so there must be a NUL within
  // the array.
  if (std::memchr(param->path, 0, sizeof(param->path)) == nullptr) {
    spdlog::error("IOCTL_BLK_CREATE: the device path does not fit its {} bytes", sizeof(param->path));
    return -22;
  }
  if (const int rc = get_pdo_name(param); rc < 0) {
    spdlog::error("Failed to get PDO name of {}", param->path);
    return rc;
  }
  // The path is needed only for the lookup above, so it must not be cleared earlier. This changes
  // the caller's structure: path is empty on return, whether the request succeeds or fails.
  param->path[0] = '\0';
  if (!send(handle, IOCTL_BLK_CREATE, param, sizeof(*param), param, sizeof(*param))) {
    spdlog::error("IOCTL_BLK_CREATE with error {}", GetLastError());
    return -5;
  }
  return 0;
}

int ioctl_blk_destroy(const KavriHandlePtr& handle, uint32_t instance) {
  return send_u32(handle, IOCTL_BLK_DESTROY, instance, "IOCTL_BLK_DESTROY");
}

int ioctl_blk_reset(const KavriHandlePtr& handle, uint32_t dg_id, uint32_t instance) {
  return send_reset(handle, IOCTL_BLK_RESET, dg_id, instance, "IOCTL_BLK_RESET");
}

int ioctl_dg_create(const KavriHandlePtr& handle, const KAVRI_DG_CREATE_PARAM& param) {
  // Works on a copy because the caller's structure is const and the reserved field has to go out
  // as zero whatever it held.
  KAVRI_DG_CREATE_PARAM copy = param;
  copy.reserved = 0;
  return service_request(handle, IOCTL_DG_CREATE, &copy, sizeof(copy), "IOCTL_DG_CREATE");
}

int ioctl_dg_destroy(const KavriHandlePtr& handle, uint32_t dg_id) {
  return service_request(handle, IOCTL_DG_DESTROY, &dg_id, sizeof(dg_id), "IOCTL_DG_DESTROY");
}

int ioctl_dg_reset(const KavriHandlePtr& handle, uint32_t dg_id) {
  return service_request(handle, IOCTL_DG_RESET, &dg_id, sizeof(dg_id), "IOCTL_DG_RESET");
}

int ioctl_vd_create(const KavriHandlePtr& handle, const KAVRI_VD_CREATE_PARAM& param) {
  // Only the copy is cleaned: dev_name and reserved1 go out as zeros whatever the caller put
  // there.
  KAVRI_VD_CREATE_PARAM copy = param;
  std::memset(copy.dev_name, 0, sizeof(copy.dev_name));
  std::memset(copy.reserved1, 0, sizeof(copy.reserved1));
  // Only the text up to its terminator means anything; what follows it is sent as zero.
  if (void* nul = std::memchr(copy.nqn, 0, sizeof(copy.nqn))) {
    char* end = static_cast<char*>(nul);
    // For "ab", a NUL and then "xyz", the driver receives "ab" followed by zeros up to the end of
    // the field. A field without a NUL is left as it is.
    std::memset(end, 0, sizeof(copy.nqn) - static_cast<size_t>(end - copy.nqn));
  }
  return service_request(handle, IOCTL_VD_CREATE, &copy, sizeof(copy), "IOCTL_VD_CREATE");
}

int ioctl_vd_destroy(const KavriHandlePtr& handle, uint32_t vd_key) {
  return service_request(handle, IOCTL_VD_DESTROY, &vd_key, sizeof(vd_key), "IOCTL_VD_DESTROY");
}

int ioctl_vd_resume(const KavriHandlePtr& handle, uint64_t payload) {
  return service_request(handle, IOCTL_VD_RESUME, &payload, sizeof(payload), "IOCTL_VD_RESUME");
}

int ioctl_cpunr_get(const KavriHandlePtr& handle) {
  uint32_t count = 0;
  // A count above INT_MAX would turn negative in the return value and look like an error, so it is
  // reported as one.
  if (!send(handle, IOCTL_CPUNR_GET, nullptr, 0, &count, sizeof(count)) || count > INT_MAX) {
    spdlog::error("Failed to get cpu nr\n");
    return -5;
  }
  return static_cast<int>(count);
}

int ioctl_dblfw_setup(const KavriHandlePtr& handle, const KAVRI_DBLFW_SETUP_PARAM& param) {
  // send() takes a pointer it may write through, so the const argument is copied first.
  KAVRI_DBLFW_SETUP_PARAM copy = param;
  return send_named(handle, IOCTL_DBLFW_SETUP, &copy, sizeof(copy), "IOCTL_DBLFW_SETUP");
}

int ioctl_dblfw_clear(const KavriHandlePtr& handle, uint32_t instance) {
  return send_u32(handle, IOCTL_DBLFW_CLEAR, instance, "IOCTL_DBLFW_CLEAR");
}

int ioctl_version_get(const KavriHandlePtr& handle, std::string* version) {
  char text[kVersionTextSize] = {};
  DWORD bytes = 0;
  // The text is as long as the reply, up to its first NUL; an empty reply is no version.
  if (!send(handle, IOCTL_VERSION_GET, nullptr, 0, text, sizeof(text), /*reply_need=*/1, &bytes)) return -5;
  // Bounded by the reply's length, so text without a NUL is fine: a reply of "1.2", a NUL and one
  // more byte gives "1.2". On failure version keeps its old value.
  version->assign(text, strnlen(text, std::min<size_t>(bytes, sizeof(text))));
  return 0;
}

int ioctl_forcekmem_set(const KavriHandlePtr& handle, const std::string& nqn) {
  // A name as long as the array is refused as well, since one byte must stay free for the NUL. The
  // whole zero-filled array is sent, not just the name.
  if (nqn.size() >= kForceKmemNameSize) {
    spdlog::error("IOCTL_FORCEKMEM_SET: a name of {} bytes does not fit", nqn.size());
    return -22;
  }
  char name[kForceKmemNameSize] = {};
  std::memcpy(name, nqn.data(), nqn.size());
  return send_named(handle, IOCTL_FORCEKMEM_SET, name, sizeof(name), "IOCTL_FORCEKMEM_SET");
}

int ioctl_pci_internal_io(const KavriHandlePtr& handle, KAVRI_INTERNAL_IO_PARAM* param) {
  const bool read = param->type == KAVRI_INTERNAL_IO_READ;
  const bool write = param->type == KAVRI_INTERNAL_IO_WRITE;
  // The request's sizes are ints: a length beyond them is refused, never cut short.
  const uint64_t limit = write ? INT_MAX - sizeof(*param) : INT_MAX;
  // A write sends the 40-byte head and the data in one input, so its limit is 2147483647 - 40 =
  // 2147483607 bytes. A read's data come back as the output alone and may use the full 2147483647.
  // A flush moves no data, so its length is not checked.
  if ((read || write) && param->length > limit) {
    spdlog::error("IOCTL_PCI_INTERNAL_IO: a length of {} bytes does not fit a request", param->length);
    return -22;
  }
  const size_t data = write ? static_cast<size_t>(param->length) : 0;
  auto* buffer = static_cast<uint8_t*>(alloc_buffer(sizeof(*param) + data));
  if (buffer == nullptr) {
    spdlog::error("Failed to alloc buffer");
    return -12;
  }
  std::memcpy(buffer, param, sizeof(*param));
  // The word after the type means nothing and goes out as zero.
  std::memset(buffer + offsetof(KAVRI_INTERNAL_IO_PARAM, reserved), 0, sizeof(param->reserved));
  // The buffer field is an address in this process and must be readable for length bytes. The data
  // are copied behind the head because the request takes a single input block.
  if (data > 0) std::memcpy(buffer + sizeof(*param), reinterpret_cast<const void*>(param->buffer), data);
  // A read goes straight into the caller's memory. The driver has to fill all of it, since send()
  // rejects a shorter reply, and part of the memory may be written even when the call fails. A
  // flush, a write or an empty read has no output.
  void* output = read && param->length > 0 ? reinterpret_cast<void*>(param->buffer) : nullptr;
  const size_t output_size = output ? static_cast<size_t>(param->length) : 0;
  int rc = 0;
  if (!send(handle, IOCTL_PCI_INTERNAL_IO, buffer, sizeof(*param) + data, output, output_size)) {
    spdlog::error("IOCTL_PCI_INTERNAL_IO with error {}", GetLastError());
    rc = -5;
  }
  std::free(buffer);
  return rc;
}

int ioctl_pd_set_dg_id(const KavriHandlePtr& handle, const std::string& identifier, int dg_id) {
  KAVRI_PD_DG_ID_PARAM param{};
  // An identifier that fills the array exactly is refused too. The structure starts out zeroed, so
  // a shorter one is followed by a NUL without any further step.
  if (identifier.size() >= sizeof(param.name)) {
    spdlog::error("IOCTL_PD_SET_DG_ID: an identifier of {} bytes does not fit", identifier.size());
    return -22;
  }
  std::memcpy(param.name, identifier.data(), identifier.size());
  // A negative group id is sent as its unsigned bit pattern: -1 goes out as 0xFFFFFFFF.
  param.dg_id = static_cast<uint32_t>(dg_id);
  return send(handle, IOCTL_PD_SET_DG_ID, &param, sizeof(param), nullptr, 0) ? 0 : -5;
}

}  // namespace kavri
