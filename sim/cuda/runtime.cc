// The CUDA runtime and driver API calls on the simulated machine's GPUs.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/cuda/call.h"

namespace sim::gpu {

namespace {

// Answers the CUDA runtime and driver calls from the shared Gpus state, with host heap memory
// serving as device memory. A call lets a planned fault replace its work, then acts under mutex_.
// Runtime calls that act on the thread's device go through current_device, which marks the driver
// initialised and the thread's context current; driver calls check those marks where they need
// them and fail without them. Copies, fills and kernel grids become ops queued on a stream by
// enqueue_locked, and the synchronising calls block in wait_locked until such ops are done. Both
// APIs share one allocation table.
std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

// For the call's detail text only. A null handle names the legacy stream, so it is written that
// way and not as a null pointer.
std::string stream_text(cudaStream_t s) { return s ? hex(s) : std::string("legacy"); }

// The device a runtime call on this thread acts on, making its primary context current.
// Null (with the error) when the machine has no GPU.
DeviceState* current_device(Call& call, cudaError_t* error) {
  Gpus& g = call.gpus();
  ThreadState& t = thread_state(g);
  // Checked before anything is marked: on a machine without GPUs the driver stays uninitialised
  // and the thread gets no context.
  if (g.devices_.empty()) {
    *error = cudaErrorNoDevice;
    return nullptr;
  }
  // These two marks are what lets driver API calls such as cuMemAlloc_v2 work after a runtime
  // call, without a separate cuInit.
  g.driver_initialised_ = true;
  t.context = true;
  // The index needs no check here because cudaSetDevice stores an ordinal only after testing its
  // range. The pointer leads into devices_, so use it while mutex_ is held.
  return &g.devices_[static_cast<size_t>(t.device)];
}

// The boundary is also the larger alignment: requests of 65536 bytes or more are aligned and
// rounded to 65536, smaller ones to 512. allocate and release must pick the same one for a given
// size.
constexpr size_t kAlignSmall = 512;
constexpr size_t kAlignLarge = 65536;

// Takes the memory from the host heap and records it under its start address. Returns null, with
// nothing changed, when the memory limit or the heap refuses. Callers hold mutex_ and deal with
// size 0 themselves.
void* allocate(Gpus& g, size_t size, int device) {
  const size_t align = size >= kAlignLarge ? kAlignLarge : kAlignSmall;
  // Rounds up to a multiple of the alignment, as std::aligned_alloc expects: 100 bytes become 512,
  // and 70000 become 131072.
  const size_t rounded = (size + align - 1) / align * align;
  const uint64_t limit = g.devices_[static_cast<size_t>(device)].desc.memory_mib << 20;
  if (g.device_bytes_ + rounded > limit) return nullptr;
  void* p = std::aligned_alloc(align, rounded);
  if (!p) return nullptr;
  // Fresh device memory is not zero: kernels and host code must not rely on it.
  std::memset(p, 0xCB, rounded);
  // The table keeps the size asked for, not the rounded one, so a lookup by address ends at the
  // last byte the caller requested. The byte total counts the rounded size.
  g.allocations_[reinterpret_cast<uintptr_t>(p)] = Allocation{size, device, false};
  g.device_bytes_ += rounded;
  return p;
}

// Only the exact start of a live allocation is accepted. An interior pointer, an unknown one or
// one already released finds no entry and returns false without reaching std::free.
bool release(Gpus& g, void* p) {
  const auto it = g.allocations_.find(reinterpret_cast<uintptr_t>(p));
  if (it == g.allocations_.end()) return false;
  // Repeats the rounding of allocate from the recorded size, so that the total drops by exactly
  // what was added: an allocation of 100 bytes gives back 512. Change both places together.
  const size_t align = it->second.size >= kAlignLarge ? kAlignLarge : kAlignSmall;
  g.device_bytes_ -= (it->second.size + align - 1) / align * align;
  g.allocations_.erase(it);
  std::free(p);
  return true;
}

// Checks the device side(s) of a copy of n bytes.
cudaError_t check_copy(Gpus& g, void* dst, const void* src, size_t n, cudaMemcpyKind kind) {
  // The kind comes from the caller and may hold any integer, so its range is tested before it is
  // used.
  if (static_cast<int>(kind) < 0 || static_cast<int>(kind) > 4) return cudaErrorInvalidMemcpyDirection;
  // An empty copy succeeds before the pointers are looked at, so null pointers are fine with n
  // equal to 0.
  if (n == 0) return cudaSuccess;
  if (!dst || !src) return cudaErrorInvalidValue;
  // cudaMemcpyDefault sets neither flag: with that kind no side is required to be device memory,
  // and the copy works from the addresses alone.
  const bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  const bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  if (dst_device && !g.device_range_locked(dst, n)) return cudaErrorInvalidValue;
  if (src_device && !g.device_range_locked(src, n)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

// Queues a copy on `stream`. A pageable source is staged at once; a copy into pageable
// host memory (from the device) returns only once it is done.
cudaError_t queue_copy(Call& call, std::unique_lock<std::mutex>& lock, void* dst, const void* src, size_t n,
                       cudaMemcpyKind kind, cudaStream_t handle, bool wait) {
  // The device and the stream are checked before the copy itself, so a dead stream handle is
  // reported even when the range is bad or the length is zero.
  Gpus& g = call.gpus();
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return e;
  const auto stream = g.stream_locked(handle);
  if (!stream) return cudaErrorInvalidResourceHandle;
  if ((e = check_copy(g, dst, src, n, kind)) != cudaSuccess) return e;
  if (n == 0) return cudaSuccess;
  std::function<void()> work;
  // Pageable means neither device memory nor registered host memory. It is judged from the
  // addresses and not from the kind, so a host-to-device copy from a registered buffer is not
  // staged.
  const bool src_pageable = !g.device_range_locked(src, n) && !g.registered_locked(src, n);
  const bool dst_pageable = !g.device_range_locked(dst, n) && !g.registered_locked(dst, n);
  if (src_pageable) {
    // The bytes are taken now, so the caller may reuse its buffer as soon as the call returns. The
    // shared pointer keeps them alive until the op has run, and lets the lambda be copied, which
    // std::function requires.
    auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(src),
                                                               static_cast<const unsigned char*>(src) + n);
    work = [dst, staged] { std::memcpy(dst, staged->data(), staged->size()); };
  } else {
    // The source is read only when the op runs, so it must stay valid and unchanged until then.
    // memmove allows the two ranges to overlap, which the staged copy cannot meet.
    work = [dst, src, n] { std::memmove(dst, src, n); };
  }
  const auto op = g.enqueue_locked(stream, std::move(work), nullptr);
  // Even a call that asked not to wait blocks here when device data goes to pageable memory. With
  // cudaMemcpyDefault the source side is not examined, so a pageable destination is enough to
  // wait.
  if (wait || (dst_pageable && (kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDefault))) {
    // The lambda holds op by reference, which works because the wait ends before this function
    // returns. What wait_locked answers becomes the result of the copy, so a shutdown during the
    // wait reaches the caller.
    return g.wait_locked(lock, [&op] { return op->done; });
  }
  return cudaSuccess;
}

// Turns a device variable and an offset into an address and checks that count bytes fit behind it.
// On failure the output is left untouched.
cudaError_t symbol_range(const void* symbol, size_t count, size_t offset, char** at) {
  uintptr_t start = 0;
  size_t size = 0;
  // The lookup accepts any address inside a variable, so the start is compared too: a pointer into
  // the middle of a variable is not a symbol.
  if (!find_variable(symbol, 1, &start, &size) || start != reinterpret_cast<uintptr_t>(symbol)) {
    return cudaErrorInvalidSymbol;
  }
  // Subtracting after the first test avoids the overflow that offset + count could have. For a
  // 16-byte variable, offset 12 leaves 4 bytes, so count 4 passes and count 8 fails; offset 16
  // with count 0 also passes.
  if (offset > size || count > size - offset) return cudaErrorInvalidValue;
  *at = reinterpret_cast<char*>(start) + offset;
  return cudaSuccess;
}

// Serves the call's detail text, so it gives "?" for an unknown symbol and leaves reporting the
// error to symbol_range.
const char* symbol_name(const void* symbol) {
  const char* name = nullptr;
  return find_variable(symbol, 1, nullptr, nullptr, &name) && name ? name : "?";
}

}  // namespace

}  // namespace sim::gpu

using sim::gpu::Call;
using sim::gpu::current_device;
using sim::gpu::thread_state;

extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
  Call call("cudaGetDeviceCount");
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  if (!count) return call.runtime(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(call.gpus().mutex_);
  *count = static_cast<int>(call.gpus().devices_.size());
  // Without GPUs the caller gets both a count of 0 and an error. The thread's context is not
  // touched, so counting does not initialise the driver.
  return call.runtime(*count == 0 ? cudaErrorNoDevice : cudaSuccess);
}

cudaError_t cudaSetDevice(int device) {
  Call call("cudaSetDevice", std::to_string(device));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  if (g.devices_.empty()) return call.runtime(cudaErrorNoDevice);
  if (device < 0 || static_cast<size_t>(device) >= g.devices_.size()) return call.runtime(cudaErrorInvalidDevice);
  // Stored per thread, and only once the ordinal is known to be valid, because current_device
  // indexes with it unchecked.
  thread_state(g).device = device;
  cudaError_t e = cudaSuccess;
  // Called for its marks alone. It cannot fail here: the device list was found non-empty under
  // this same lock.
  current_device(call, &e);
  return call.runtime(cudaSuccess);
}

cudaError_t cudaGetDevice(int* device) {
  Call call("cudaGetDevice");
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  if (!device) return call.runtime(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(call.gpus().mutex_);
  cudaError_t e = cudaSuccess;
  // Asking for the device also makes its context current, like the other calls that go through
  // current_device.
  if (!current_device(call, &e)) return call.runtime(e);
  *device = thread_state(call.gpus()).device;
  return call.runtime(cudaSuccess);
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  char detail[16];
  std::snprintf(detail, sizeof(detail), "0x%x", flags);
  Call call("cudaSetDeviceFlags", detail);
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  std::lock_guard<std::mutex> lock(call.gpus().mutex_);
  cudaError_t e = cudaSuccess;
  auto* d = current_device(call, &e);
  if (!d) return call.runtime(e);
  // The low three bits hold one scheduling choice and not a set of flags. Values above blocking
  // sync, such as 5, are refused, and so is 3, which would combine spin and yield.
  if ((flags & ~cudaDeviceMask) != 0 || (flags & 0x07) > cudaDeviceScheduleBlockingSync ||
      (flags & 0x07) == 0x03) {
    return call.runtime(cudaErrorInvalidValue);
  }
  // The whole word is replaced, so flags set earlier and not repeated are lost.
  d->flags = flags;
  return call.runtime(cudaSuccess);
}

// Describes the device named by the ordinal, whichever device the thread uses, and does not
// initialise the driver or make a context current.
cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device) {
  Call call("cudaGetDeviceProperties", std::to_string(device));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  if (!prop) return call.runtime(cudaErrorInvalidValue);
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  if (g.devices_.empty()) return call.runtime(cudaErrorNoDevice);
  if (device < 0 || static_cast<size_t>(device) >= g.devices_.size()) return call.runtime(cudaErrorInvalidDevice);
  const auto& d = g.devices_[static_cast<size_t>(device)];
  *prop = cudaDeviceProp{};
  // Bounded by the size of the field: a longer name is cut and still terminated.
  std::snprintf(prop->name, sizeof(prop->name), "%s", d.desc.name.c_str());
  std::memcpy(prop->uuid.bytes, d.desc.uuid.data(), 16);
  // Mebibytes to bytes, widened before the shift so that large memories do not overflow: 1024 MiB
  // becomes 1073741824.
  prop->totalGlobalMem = static_cast<size_t>(d.desc.memory_mib) << 20;
  // The figures from here to maxThreadsPerBlock are the same for every simulated GPU. The warp
  // size and the block limit must agree with cudaLaunchKernel, which splits blocks by 32 and
  // refuses more than 1024 threads.
  prop->sharedMemPerBlock = 48 * 1024;
  prop->warpSize = 32;
  prop->maxThreadsPerBlock = 1024;
  prop->major = d.desc.major;
  prop->minor = d.desc.minor;
  prop->multiProcessorCount = d.desc.multiprocessors;
  prop->canMapHostMemory = 1;
  prop->unifiedAddressing = 1;
  // Follows the current driver model, not the pending one, so a change requested through NVML does
  // not show here at once.
  prop->tccDriver = d.driver_model == 1 ? 1 : 0;
  prop->pciBusID = static_cast<int>(d.desc.pci_bus);
  prop->pciDeviceID = static_cast<int>(d.desc.pci_device);
  prop->pciDomainID = static_cast<int>(d.desc.pci_segment);
  return call.runtime(cudaSuccess);
}

cudaError_t cudaDriverGetVersion(int* driverVersion) {
  Call call("cudaDriverGetVersion");
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  if (!driverVersion) return call.runtime(cudaErrorInvalidValue);
  *driverVersion = call.gpus().driver_version();
  return call.runtime(cudaSuccess);
}

cudaError_t cudaDeviceSetLimit(enum cudaLimit limit, size_t value) {
  Call call("cudaDeviceSetLimit", std::to_string(static_cast<int>(limit)) + "=" + std::to_string(value));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  std::lock_guard<std::mutex> lock(call.gpus().mutex_);
  cudaError_t e = cudaSuccess;
  auto* d = current_device(call, &e);
  if (!d) return call.runtime(e);
  // Values are stored per device exactly as given, with no range check or rounding, so
  // cudaDeviceGetLimit returns the same number.
  switch (limit) {
    case cudaLimitStackSize: d->stack_limit = value; break;
    case cudaLimitPrintfFifoSize: d->printf_fifo = value; break;
    case cudaLimitMallocHeapSize: d->heap_limit = value; break;
    default: return call.runtime(cudaErrorInvalidValue);
  }
  return call.runtime(cudaSuccess);
}

cudaError_t cudaDeviceGetLimit(size_t* pValue, enum cudaLimit limit) {
  Call call("cudaDeviceGetLimit", std::to_string(static_cast<int>(limit)));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  if (!pValue) return call.runtime(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(call.gpus().mutex_);
  cudaError_t e = cudaSuccess;
  auto* d = current_device(call, &e);
  if (!d) return call.runtime(e);
  switch (limit) {
    case cudaLimitStackSize: *pValue = d->stack_limit; break;
    case cudaLimitPrintfFifoSize: *pValue = d->printf_fifo; break;
    case cudaLimitMallocHeapSize: *pValue = d->heap_limit; break;
    // An unknown limit leaves the output unwritten.
    default: return call.runtime(cudaErrorInvalidValue);
  }
  return call.runtime(cudaSuccess);
}

cudaError_t cudaDeviceSynchronize(void) {
  Call call("cudaDeviceSynchronize");
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  auto& g = call.gpus();
  std::unique_lock<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return call.runtime(e);
  // Taken before waiting, so the wait covers only ops queued so far. With a next number of 5, ops
  // 1 to 4 must finish, while ops that other threads queue meanwhile do not prolong it.
  const uint64_t before = g.next_seq_locked();
  // The null stream makes the idle test look at every stream. The lock must be a unique_lock here
  // because it is handed to the wait.
  return call.runtime(g.wait_locked(lock, [&] { return g.stream_idle_locked(nullptr, before); }));
}

// Reading the error resets it to success, so a second call reports nothing new. No Call is made,
// so this is not open to a planned fault.
cudaError_t cudaGetLastError(void) {
  auto m = sim::current();
  auto& t = thread_state(m->gpus());
  const cudaError_t e = t.last_error;
  t.last_error = cudaSuccess;
  return e;
}

// Unlike cudaGetLastError, this leaves the error in place for the next reader.
cudaError_t cudaPeekAtLastError(void) {
  auto m = sim::current();
  return thread_state(m->gpus()).last_error;
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
// The macro turns an enumerator into both the case label and its text, so the two cannot drift
// apart. A new error code needs a line here and one in cudaGetErrorString.
#define KAVRI_NAME(e) \
  case e:             \
    return #e;
    KAVRI_NAME(cudaSuccess)
    KAVRI_NAME(cudaErrorInvalidValue)
    KAVRI_NAME(cudaErrorMemoryAllocation)
    KAVRI_NAME(cudaErrorInitializationError)
    KAVRI_NAME(cudaErrorCudartUnloading)
    KAVRI_NAME(cudaErrorInvalidConfiguration)
    KAVRI_NAME(cudaErrorInvalidSymbol)
    KAVRI_NAME(cudaErrorInvalidMemcpyDirection)
    KAVRI_NAME(cudaErrorInsufficientDriver)
    KAVRI_NAME(cudaErrorDevicesUnavailable)
    KAVRI_NAME(cudaErrorInvalidDeviceFunction)
    KAVRI_NAME(cudaErrorNoDevice)
    KAVRI_NAME(cudaErrorInvalidDevice)
    KAVRI_NAME(cudaErrorDeviceUninitialized)
    KAVRI_NAME(cudaErrorInvalidResourceHandle)
    KAVRI_NAME(cudaErrorSymbolNotFound)
    KAVRI_NAME(cudaErrorNotReady)
    KAVRI_NAME(cudaErrorIllegalAddress)
    KAVRI_NAME(cudaErrorLaunchOutOfResources)
    KAVRI_NAME(cudaErrorSetOnActiveProcess)
    KAVRI_NAME(cudaErrorAssert)
    KAVRI_NAME(cudaErrorHostMemoryAlreadyRegistered)
    KAVRI_NAME(cudaErrorHostMemoryNotRegistered)
    KAVRI_NAME(cudaErrorLaunchFailure)
    KAVRI_NAME(cudaErrorNotPermitted)
    KAVRI_NAME(cudaErrorNotSupported)
    KAVRI_NAME(cudaErrorUnknown)
#undef KAVRI_NAME
  }
  // Codes outside the list end up here, so the result is never null.
  return "cudaErrorUnrecognized";
}

// The texts are string literals, so callers need not free them and they stay valid for the life of
// the process.
const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of device memory";
    case cudaErrorInitializationError: return "initialisation of the GPU failed";
    case cudaErrorCudartUnloading: return "the runtime is shutting down";
    case cudaErrorInvalidConfiguration: return "invalid launch configuration";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction";
    case cudaErrorInsufficientDriver: return "the GPU driver is older than the runtime";
    case cudaErrorDevicesUnavailable: return "all GPUs are busy or unavailable";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no GPU found";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorDeviceUninitialized: return "invalid device context";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorSymbolNotFound: return "named symbol not found";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "illegal memory access";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for the launch";
    case cudaErrorSetOnActiveProcess: return "cannot set while the device is active";
    case cudaErrorAssert: return "device-side assertion";
    case cudaErrorHostMemoryAlreadyRegistered: return "host memory range already registered";
    case cudaErrorHostMemoryNotRegistered: return "host memory range not registered";
    case cudaErrorLaunchFailure: return "kernel launch failure";
    case cudaErrorNotPermitted: return "operation not permitted";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognised error code";
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  Call call("cudaMalloc", std::to_string(size));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  if (!devPtr) return call.runtime(cudaErrorInvalidValue);
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return call.runtime(e);
  // A zero-size request succeeds with a null pointer, which cudaFree accepts in turn.
  // cuMemAlloc_v2 treats the same request as an error.
  if (size == 0) {
    *devPtr = nullptr;
    return call.runtime(cudaSuccess);
  }
  void* p = sim::gpu::allocate(g, size, thread_state(g).device);
  // The output pointer is left as it was when the allocation fails.
  if (!p) return call.runtime(cudaErrorMemoryAllocation);
  *devPtr = p;
  // The address is known only now, so the detail given at the start is replaced by one that has
  // it.
  call.set_detail(std::to_string(size) + " at " + sim::gpu::hex(p));
  return call.runtime(cudaSuccess);
}

cudaError_t cudaFree(void* devPtr) {
  Call call("cudaFree", sim::gpu::hex(devPtr));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return call.runtime(e);
  // Freeing null succeeds, but only after the device check, so a machine without GPUs still
  // answers with its error.
  if (!devPtr) return call.runtime(cudaSuccess);
  // Memory from cuMemAlloc_v2 can be freed here as well, since it sits in the same table.
  return call.runtime(sim::gpu::release(g, devPtr) ? cudaSuccess : cudaErrorInvalidValue);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  Call call("cudaMemcpy", sim::gpu::hex(dst) + " <- " + sim::gpu::hex(src) + " " + std::to_string(count));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  std::unique_lock<std::mutex> lock(call.gpus().mutex_);
  // Runs on the legacy stream and waits for its own op whatever the kind, so the bytes have
  // arrived when the call returns.
  return call.runtime(sim::gpu::queue_copy(call, lock, dst, src, count, kind, nullptr, true));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream) {
  Call call("cudaMemcpyAsync", sim::gpu::hex(dst) + " <- " + sim::gpu::hex(src) + " " + std::to_string(count) +
                                   " on " + sim::gpu::stream_text(stream));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  std::unique_lock<std::mutex> lock(call.gpus().mutex_);
  // Does not ask for a wait, but queue_copy may still block when the destination is pageable.
  return call.runtime(sim::gpu::queue_copy(call, lock, dst, src, count, kind, stream, false));
}

// Shared by both fill calls. It queues the fill and returns without waiting for it, so even the
// plain cudaMemset may return before the bytes are written.
static cudaError_t memset_on(Call& call, void* devPtr, int value, size_t count, cudaStream_t handle) {
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return e;
  const auto stream = g.stream_locked(handle);
  if (!stream) return cudaErrorInvalidResourceHandle;
  // An empty fill succeeds without looking at the pointer, but only after the stream handle has
  // proved valid.
  if (count == 0) return cudaSuccess;
  // The range may be an allocation, a registered host range or a device variable; ordinary host
  // memory is refused.
  if (!g.device_range_locked(devPtr, count)) return cudaErrorInvalidValue;
  // The lambda holds the raw pointer, so the memory must outlive the queued op. std::memset uses
  // the low byte of value: 0x1FF fills with 0xFF.
  g.enqueue_locked(stream, [devPtr, value, count] { std::memset(devPtr, value, count); }, nullptr);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  Call call("cudaMemset", sim::gpu::hex(devPtr) + " " + std::to_string(count));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  return call.runtime(memset_on(call, devPtr, value, count, nullptr));
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  Call call("cudaMemsetAsync", sim::gpu::hex(devPtr) + " " + std::to_string(count) + " on " +
                                   sim::gpu::stream_text(stream));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  return call.runtime(memset_on(call, devPtr, value, count, stream));
}

// Common path of the four symbol copies. It turns the symbol into an address and then hands over
// to queue_copy as an ordinary copy; to_symbol tells which side the variable is on.
static cudaError_t symbol_copy(const char* function, const void* symbol, void* host, size_t count, size_t offset,
                               cudaMemcpyKind kind, bool to_symbol, cudaStream_t stream, bool wait) {
  Call call(function, std::string(sim::gpu::symbol_name(symbol)) + "+" + std::to_string(offset) + " " +
                          std::to_string(count));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  char* at = nullptr;
  // Done before mutex_ is taken: variables are found in the process-wide registry and not in the
  // state of the GPUs.
  cudaError_t e = sim::gpu::symbol_range(symbol, count, offset, &at);
  if (e != cudaSuccess) return call.runtime(e);
  // The variable is on the device, so a kind that puts it on the host side makes no sense:
  // cudaMemcpyDeviceToHost is refused when writing a symbol, and cudaMemcpyHostToDevice when
  // reading one. Host-to-host is refused both ways.
  const bool host_side_ok = to_symbol ? (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice ||
                                         kind == cudaMemcpyDefault)
                                      : (kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice ||
                                         kind == cudaMemcpyDefault);
  if (!host_side_ok) return call.runtime(cudaErrorInvalidMemcpyDirection);
  std::unique_lock<std::mutex> lock(call.gpus().mutex_);
  // Only the order of the two addresses differs between the directions.
  if (to_symbol) return call.runtime(sim::gpu::queue_copy(call, lock, at, host, count, kind, stream, wait));
  return call.runtime(sim::gpu::queue_copy(call, lock, host, at, count, kind, stream, wait));
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                               enum cudaMemcpyKind kind) {
  // The const is cast away only to share one host parameter for both directions; with to_symbol
  // set, the buffer is passed on as the source and just read.
  return symbol_copy("cudaMemcpyToSymbol", symbol, const_cast<void*>(src), count, offset, kind, true, nullptr, true);
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count, size_t offset,
                                    enum cudaMemcpyKind kind, cudaStream_t stream) {
  return symbol_copy("cudaMemcpyToSymbolAsync", symbol, const_cast<void*>(src), count, offset, kind, true, stream,
                     false);
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset,
                                 enum cudaMemcpyKind kind) {
  // Waits on the legacy stream, so the caller can read dst as soon as the call succeeds.
  return symbol_copy("cudaMemcpyFromSymbol", symbol, dst, count, offset, kind, false, nullptr, true);
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                      enum cudaMemcpyKind kind, cudaStream_t stream) {
  return symbol_copy("cudaMemcpyFromSymbolAsync", symbol, dst, count, offset, kind, false, stream, false);
}

cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol) {
  Call call("cudaGetSymbolAddress", sim::gpu::symbol_name(symbol));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  if (!devPtr) return call.runtime(cudaErrorInvalidValue);
  char* at = nullptr;
  // Count and offset of 0 always fit, so this only checks that the symbol is the start of a known
  // variable. No device or context is needed.
  const cudaError_t e = sim::gpu::symbol_range(symbol, 0, 0, &at);
  if (e != cudaSuccess) return call.runtime(e);
  *devPtr = at;
  return call.runtime(cudaSuccess);
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  char detail[64];
  std::snprintf(detail, sizeof(detail), "%p %zu flags 0x%x", ptr, size, flags);
  Call call("cudaHostRegister", detail);
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return call.runtime(e);
  // Only the low four flag bits are accepted. An empty range is refused too, as it would cover no
  // byte and yet take up a key in the table.
  if (!ptr || size == 0 || (flags & ~0x0Fu) != 0) return call.runtime(cudaErrorInvalidValue);
  const uintptr_t a = reinterpret_cast<uintptr_t>(ptr);
  // Any overlap with a registered range: the range is (partly) registered already.
  auto it = g.registrations_.lower_bound(a);
  // lower_bound gives the first range starting at or after the new one; it overlaps if it starts
  // before the new end. Registering the same address twice is caught here.
  if (it != g.registrations_.end() && it->first < a + size) {
    return call.runtime(cudaErrorHostMemoryAlreadyRegistered);
  }
  // The range before may reach into the new one. With 0x1000 to 0x2000 registered, a start of
  // 0x1800 is refused, while 0x2000 only touches the end and passes. As stored ranges never
  // overlap, these two neighbours are enough to check.
  if (it != g.registrations_.begin()) {
    --it;
    if (it->first + it->second.size > a) return call.runtime(cudaErrorHostMemoryAlreadyRegistered);
  }
  // Only the address and size are noted; the memory stays the caller's. From now on copies treat
  // it as not pageable and do not stage it.
  g.registrations_[a] = sim::gpu::Registration{size, flags};
  return call.runtime(cudaSuccess);
}

cudaError_t cudaHostUnregister(void* ptr) {
  Call call("cudaHostUnregister", sim::gpu::hex(ptr));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return call.runtime(e);
  // The pointer must be the one that was registered: an address inside the range is not a key and
  // leaves the registration in place.
  if (g.registrations_.erase(reinterpret_cast<uintptr_t>(ptr)) == 0) {
    return call.runtime(cudaErrorHostMemoryNotRegistered);
  }
  return call.runtime(cudaSuccess);
}

cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
  Call call("cudaHostGetDevicePointer", sim::gpu::hex(pHost));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return call.runtime(e);
  // One byte is looked up, so any address inside a registered range is accepted, not just its
  // start.
  if (!pDevice || flags != 0 || !g.registered_locked(pHost, 1)) return call.runtime(cudaErrorInvalidValue);
  *pDevice = pHost;  // unified addressing: the device sees registered memory at its host address
  return call.runtime(cudaSuccess);
}

// Shared by the two create calls, which differ only in the flags they pass.
static cudaError_t create_stream(Call& call, cudaStream_t* pStream, unsigned int flags) {
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return e;
  if (!pStream || (flags & ~cudaStreamNonBlocking) != 0) return cudaErrorInvalidValue;
  auto s = std::make_shared<CUstream_st>();
  // A stream blocks with the legacy stream unless the caller asked otherwise, so the test is for
  // the absence of the flag.
  s->blocking = (flags & cudaStreamNonBlocking) == 0;
  // The handle is the object's own address and the map holds an owner under it, which keeps the
  // handle valid until cudaStreamDestroy. Queued ops own the stream as well, so erasing the entry
  // does not free it beneath them.
  g.streams_[s.get()] = s;
  *pStream = s.get();
  call.set_detail(sim::gpu::hex(s.get()));
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
  Call call("cudaStreamCreate");
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  // Default flags give a stream that waits for the legacy stream and is waited for by it.
  return call.runtime(create_stream(call, pStream, cudaStreamDefault));
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
  Call call("cudaStreamCreateWithFlags");
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  return call.runtime(create_stream(call, pStream, flags));
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  Call call("cudaStreamDestroy", sim::gpu::stream_text(stream));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return call.runtime(e);
  // Work still queued on it runs on; the handle is gone at once.
  if (g.streams_.erase(stream) == 0) return call.runtime(cudaErrorInvalidResourceHandle);
  return call.runtime(cudaSuccess);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  Call call("cudaStreamSynchronize", sim::gpu::stream_text(stream));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  auto& g = call.gpus();
  std::unique_lock<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return call.runtime(e);
  // A null handle resolves to the legacy stream; only a handle that is not live gives null.
  const auto s = g.stream_locked(stream);
  if (!s) return call.runtime(cudaErrorInvalidResourceHandle);
  // Marks the end of the work to wait for, as in cudaDeviceSynchronize: ops queued later do not
  // hold this call up.
  const uint64_t before = g.next_seq_locked();
  // For the legacy stream the idle test also covers the blocking streams. The shared pointer s
  // keeps the stream object alive during the wait, even if another thread destroys the handle.
  return call.runtime(g.wait_locked(lock, [&] { return g.stream_idle_locked(s.get(), before); }));
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  Call call("cudaStreamQuery", sim::gpu::stream_text(stream));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return call.runtime(e);
  const auto s = g.stream_locked(stream);
  if (!s) return call.runtime(cudaErrorInvalidResourceHandle);
  // Not a failure, so not the thread's last error either.
  const bool idle = g.stream_idle_locked(s.get(), g.next_seq_locked());
  // Goes through call.result where the other paths use call.runtime, which is how not-ready stays
  // out of the last error.
  return call.result(idle ? cudaSuccess : cudaErrorNotReady);
}

cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value) {
  // Looked up before the Call is made so that the kernel's name can go into the detail; an unknown
  // function shows as "?" and is refused after the fault check.
  const KavriKernelEntry* k = sim::gpu::find_kernel(func);
  Call call("cudaFuncSetAttribute", std::string(k && k->name ? k->name : "?") + " " +
                                        std::to_string(static_cast<int>(attr)) + "=" + std::to_string(value));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  if (!k) return call.runtime(cudaErrorInvalidDeviceFunction);
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return call.runtime(e);
  // Creates the entry with its defaults on first use, so a refused value below leaves a function
  // with the settings it had.
  auto& a = g.func_attributes_[func];
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      // Raises or lowers the dynamic shared memory that cudaLaunchKernel allows for this function.
      // The ceiling is 101376 bytes, against a default of 49152.
      if (value < 0 || value > 99 * 1024) return call.runtime(cudaErrorInvalidValue);
      a.max_dynamic_shared = value;
      break;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // A percentage, with -1, the default, meaning no preference.
      if (value < -1 || value > 100) return call.runtime(cudaErrorInvalidValue);
      a.carveout = value;
      break;
    default: return call.runtime(cudaErrorInvalidValue);
  }
  return call.runtime(cudaSuccess);
}

cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, const void* func) {
  const KavriKernelEntry* k = sim::gpu::find_kernel(func);
  Call call("cudaFuncGetAttributes", k && k->name ? k->name : "?");
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  if (!attr) return call.runtime(cudaErrorInvalidValue);
  if (!k) return call.runtime(cudaErrorInvalidDeviceFunction);
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  cudaError_t e = cudaSuccess;
  if (!current_device(call, &e)) return call.runtime(e);
  // A function whose attributes were never set gets a default entry here, so its defaults are
  // reported and not an error.
  const auto& a = g.func_attributes_[func];
  *attr = cudaFuncAttributes{};
  attr->maxThreadsPerBlock = 1024;
  attr->numRegs = 32;
  attr->ptxVersion = 80;
  attr->binaryVersion = 80;
  // These two reflect what cudaFuncSetAttribute stored; the fields above are the same for every
  // kernel.
  attr->maxDynamicSharedSizeBytes = a.max_dynamic_shared;
  attr->preferredShmemCarveout = a.carveout;
  return call.runtime(cudaSuccess);
}

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                             cudaStream_t stream) {
  const KavriKernelEntry* k = sim::gpu::find_kernel(func);
  Call call("cudaLaunchKernel", std::string(k && k->name ? k->name : "?") + " <<<" + std::to_string(gridDim.x) +
                                    ", " + std::to_string(blockDim.x) + ", " + std::to_string(sharedMem) +
                                    ">>> on " + sim::gpu::stream_text(stream));
  if (call.faulted()) return call.runtime(static_cast<cudaError_t>(call.fault()));
  if (!k) return call.runtime(cudaErrorInvalidDeviceFunction);
  auto& g = call.gpus();
  {
    // First of two locked sections. It rejects bad launches before any memory is taken and then
    // lets go of the lock, so other calls are not held up while the warps are built.
    std::lock_guard<std::mutex> lock(g.mutex_);
    cudaError_t e = cudaSuccess;
    if (!current_device(call, &e)) return call.runtime(e);
    if (!g.stream_locked(stream)) return call.runtime(cudaErrorInvalidResourceHandle);
    // The CPU runner knows one-dimensional grids and blocks only.
    if (gridDim.x == 0 || gridDim.y != 1 || gridDim.z != 1 || blockDim.x == 0 || blockDim.x > 1024 ||
        blockDim.y != 1 || blockDim.z != 1) {
      return call.runtime(cudaErrorInvalidConfiguration);
    }
    // The limit is the function's own: with the default, 50000 bytes are refused until
    // cudaFuncSetAttribute has raised it above 49152.
    if (sharedMem > static_cast<size_t>(g.func_attributes_[func].max_dynamic_shared)) {
      return call.runtime(cudaErrorInvalidValue);
    }
  }
  // The warps' states are built from the arguments now, as the launch copies them.
  auto grid = std::make_shared<sim::gpu::Grid>();
  grid->func = func;
  // The grid carries its own copy of the registry entry.
  grid->entry = *k;
  // Rounds up to whole warps of 32 threads: a block of 33 gives 2 warps, one of 1024 gives 32.
  const unsigned warps_per_block = (blockDim.x + 31) / 32;
  grid->warp_count = static_cast<size_t>(gridDim.x) * warps_per_block;
  // Rounds each state up to 16 bytes so that every warp's state in the shared block is aligned: a
  // size of 20 takes 32. A kernel with no state still takes 16, which keeps the block from being
  // empty.
  const size_t stride = (std::max<size_t>(k->state_size, 1) + 15) / 16 * 16;
  grid->states = std::aligned_alloc(16, stride * grid->warp_count);
  if (!grid->states) return call.runtime(cudaErrorLaunchOutOfResources);
  // The states start as zero bytes before the kernel's init runs on them.
  std::memset(grid->states, 0, stride * grid->warp_count);
  grid->warps = std::make_unique<sim::gpu::Warp[]>(grid->warp_count);
  for (unsigned b = 0; b < gridDim.x; ++b) {
    for (unsigned w = 0; w < warps_per_block; ++w) {
      // Warps are laid out block by block: with 2 warps per block, warp 1 of block 3 is number 7.
      // The same index picks its state, 7 strides into the block.
      const size_t i = static_cast<size_t>(b) * warps_per_block + w;
      sim::gpu::Warp& warp = grid->warps[i];
      warp.at = KavriWarpCoord{b, w, gridDim.x, blockDim.x};
      warp.state = static_cast<char*>(grid->states) + i * stride;
      k->init(warp.state, warp.at, args);
    }
  }
  // Must be set before the grid is queued, since its warps may be stepped from then on and this is
  // the count of those still to finish.
  grid->remaining.store(grid->warp_count);
  std::lock_guard<std::mutex> lock(g.mutex_);
  // The lock was released while the warps were built, so another thread may have destroyed the
  // stream. It is looked up again, and if it is gone the grid is dropped without ever being
  // queued.
  const auto s = g.stream_locked(stream);
  if (!s) return call.runtime(cudaErrorInvalidResourceHandle);
  g.launched_locked(grid);
  // Enqueuing may start the grid at once, so everything about it has to be complete by this line.
  // The call returns without waiting for the kernel.
  g.enqueue_locked(s, nullptr, grid);
  return call.runtime(cudaSuccess);
}

// ---- driver API ----

CUresult cuInit(unsigned int Flags) {
  Call call("cuInit", std::to_string(Flags));
  if (call.faulted()) return call.result(static_cast<CUresult>(call.fault()));
  // A nonzero flag is refused before the driver is marked initialised.
  if (Flags != 0) return call.result(CUDA_ERROR_INVALID_VALUE);
  std::lock_guard<std::mutex> lock(call.gpus().mutex_);
  // Set even when there is no GPU, so later driver calls get past the initialisation check and
  // fail on the device instead.
  call.gpus().driver_initialised_ = true;
  return call.result(call.gpus().devices_.empty() ? CUDA_ERROR_NO_DEVICE : CUDA_SUCCESS);
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  Call call("cuDeviceGet", std::to_string(ordinal));
  if (call.faulted()) return call.result(static_cast<CUresult>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  // Initialisation is checked before the arguments, so an uninitialised driver is reported even if
  // those are wrong too.
  if (!g.driver_initialised_) return call.result(CUDA_ERROR_NOT_INITIALIZED);
  if (!device) return call.result(CUDA_ERROR_INVALID_VALUE);
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= g.devices_.size()) return call.result(CUDA_ERROR_INVALID_DEVICE);
  *device = ordinal;
  return call.result(CUDA_SUCCESS);
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  Call call("cuDevicePrimaryCtxRetain", std::to_string(dev));
  if (call.faulted()) return call.result(static_cast<CUresult>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  if (!g.driver_initialised_) return call.result(CUDA_ERROR_NOT_INITIALIZED);
  if (!pctx) return call.result(CUDA_ERROR_INVALID_VALUE);
  if (dev < 0 || static_cast<size_t>(dev) >= g.devices_.size()) return call.result(CUDA_ERROR_INVALID_DEVICE);
  auto& d = g.devices_[static_cast<size_t>(dev)];
  // Counts the retains for cuDevicePrimaryCtxRelease_v2 to match. It does not make the context
  // current for the thread, so cuMemAlloc_v2 still needs a context set by other means. The handle
  // given out points into the device record.
  ++d.primary_retains;
  *pctx = &d.ctx;
  return call.result(CUDA_SUCCESS);
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  Call call("cuDevicePrimaryCtxRelease_v2", std::to_string(dev));
  if (call.faulted()) return call.result(static_cast<CUresult>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  if (!g.driver_initialised_) return call.result(CUDA_ERROR_NOT_INITIALIZED);
  if (dev < 0 || static_cast<size_t>(dev) >= g.devices_.size()) return call.result(CUDA_ERROR_INVALID_DEVICE);
  auto& d = g.devices_[static_cast<size_t>(dev)];
  // A release without a matching retain is an error, which keeps the count from going below zero.
  if (d.primary_retains == 0) return call.result(CUDA_ERROR_INVALID_CONTEXT);
  --d.primary_retains;
  return call.result(CUDA_SUCCESS);
}

CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
  Call call("cuMemAlloc_v2", std::to_string(bytesize));
  if (call.faulted()) return call.result(static_cast<CUresult>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  if (!g.driver_initialised_) return call.result(CUDA_ERROR_NOT_INITIALIZED);
  const auto& t = thread_state(g);
  // Unlike the runtime calls, this does not make a context current by itself: a thread that has
  // none fails, even with the driver initialised.
  if (!t.context) return call.result(CUDA_ERROR_INVALID_CONTEXT);
  // A size of 0 is an error here, whereas cudaMalloc answers it with a null pointer.
  if (!dptr || bytesize == 0) return call.result(CUDA_ERROR_INVALID_VALUE);
  void* p = sim::gpu::allocate(g, bytesize, t.device);
  if (!p) return call.result(CUDA_ERROR_OUT_OF_MEMORY);
  *dptr = reinterpret_cast<CUdeviceptr>(p);
  call.set_detail(std::to_string(bytesize) + " at " + sim::gpu::hex(p));
  return call.result(CUDA_SUCCESS);
}

CUresult cuMemFree_v2(CUdeviceptr dptr) {
  Call call("cuMemFree_v2", sim::gpu::hex(reinterpret_cast<void*>(dptr)));
  if (call.faulted()) return call.result(static_cast<CUresult>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  if (!g.driver_initialised_) return call.result(CUDA_ERROR_NOT_INITIALIZED);
  if (!thread_state(g).context) return call.result(CUDA_ERROR_INVALID_CONTEXT);
  // Null is not in the table, so freeing it fails here, though cudaFree accepts it. Memory from
  // cudaMalloc is accepted too.
  return call.result(sim::gpu::release(g, reinterpret_cast<void*>(dptr)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE);
}

CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
  Call call("cuPointerGetAttribute", std::to_string(static_cast<int>(attribute)) + " " +
                                         sim::gpu::hex(reinterpret_cast<void*>(ptr)));
  if (call.faulted()) return call.result(static_cast<CUresult>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  if (!g.driver_initialised_) return call.result(CUDA_ERROR_NOT_INITIALIZED);
  if (!data) return call.result(CUDA_ERROR_INVALID_VALUE);
  const void* p = reinterpret_cast<const void*>(ptr);
  // upper_bound gives the first allocation starting after the pointer, so the one before it is the
  // only one that can contain it. If there is none before, the pointer is below all allocations.
  auto it = g.allocations_.upper_bound(static_cast<uintptr_t>(ptr));
  const sim::gpu::Allocation* alloc = nullptr;
  if (it != g.allocations_.begin()) {
    --it;
    // For an allocation of 0x100 bytes at 0x1000, 0x10ff lies inside and 0x1100 does not. The
    // iterator stays on the entry, and the token case below relies on that.
    if (ptr - it->first < it->second.size) alloc = &it->second;
  }
  const bool registered = g.registered_locked(p, 1);
  // A pointer that is neither allocated nor registered is refused for every attribute, device
  // variables included.
  if (!alloc && !registered) return call.result(CUDA_ERROR_INVALID_VALUE);
  // Registered host memory belongs to no device, so the thread's current one is reported for it.
  const int device = alloc ? alloc->device : thread_state(g).device;
  // data is untyped: each case writes the type its attribute calls for, so the caller must pass a
  // variable of that type.
  switch (attribute) {
    case CU_POINTER_ATTRIBUTE_CONTEXT:
      *static_cast<CUcontext*>(data) = &g.devices_[static_cast<size_t>(device)].ctx;
      break;
    case CU_POINTER_ATTRIBUTE_MEMORY_TYPE:
      *static_cast<unsigned int*>(data) = alloc ? CU_MEMORYTYPE_DEVICE : CU_MEMORYTYPE_HOST;
      break;
    // Device and host share one address space here, so both attributes give back the pointer as it
    // came in.
    case CU_POINTER_ATTRIBUTE_DEVICE_POINTER:
    case CU_POINTER_ATTRIBUTE_HOST_POINTER:
      *static_cast<CUdeviceptr*>(data) = ptr;
      break;
    case CU_POINTER_ATTRIBUTE_P2P_TOKENS: {
      // Tokens exist for device allocations only, and only on devices whose description allows
      // them; the two refusals carry different errors.
      if (!alloc) return call.result(CUDA_ERROR_INVALID_VALUE);
      if (!g.devices_[static_cast<size_t>(device)].desc.p2p_tokens) return call.result(CUDA_ERROR_NOT_SUPPORTED);
      auto* tokens = static_cast<CUDA_POINTER_ATTRIBUTE_P2P_TOKENS*>(data);
      // Built from the start of the allocation, so every pointer into the same allocation gets the
      // same token.
      tokens->p2pToken = 0x4b56000000000000ULL | static_cast<unsigned long long>(it->first >> 16);
      tokens->vaSpaceToken = static_cast<unsigned int>(device + 1);
      break;
    }
    // Registered host memory has no such setting and reads as 0.
    case CU_POINTER_ATTRIBUTE_SYNC_MEMOPS:
      *static_cast<int*>(data) = alloc && alloc->sync_memops ? 1 : 0;
      break;
    case CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL:
      *static_cast<int*>(data) = device;
      break;
    default: return call.result(CUDA_ERROR_INVALID_VALUE);
  }
  return call.result(CUDA_SUCCESS);
}

CUresult cuPointerSetAttribute(const void* value, CUpointer_attribute attribute, CUdeviceptr ptr) {
  Call call("cuPointerSetAttribute", std::to_string(static_cast<int>(attribute)) + " " +
                                         sim::gpu::hex(reinterpret_cast<void*>(ptr)));
  if (call.faulted()) return call.result(static_cast<CUresult>(call.fault()));
  auto& g = call.gpus();
  std::lock_guard<std::mutex> lock(g.mutex_);
  if (!g.driver_initialised_) return call.result(CUDA_ERROR_NOT_INITIALIZED);
  // Synchronous memory operations are the only attribute that can be set.
  if (!value || attribute != CU_POINTER_ATTRIBUTE_SYNC_MEMOPS) return call.result(CUDA_ERROR_INVALID_VALUE);
  // The pointer must be the start of an allocation, although cuPointerGetAttribute accepts any
  // address inside one.
  auto it = g.allocations_.find(static_cast<uintptr_t>(ptr));
  if (it == g.allocations_.end()) return call.result(CUDA_ERROR_INVALID_VALUE);
  // Any nonzero int counts as on, and the setting applies to the whole allocation. It disappears
  // with the table entry when the memory is freed.
  it->second.sync_memops = *static_cast<const int*>(value) != 0;
  return call.result(CUDA_SUCCESS);
}

}  // extern "C"
