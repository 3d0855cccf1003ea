/*
 * Keeps one set of names that is expanded twice, once against our declarations and once against
 * the toolkit's headers. Each list applies the macro X to its entries with nothing between them,
 * so X must expand to a complete statement or declaration with its own semicolon. The constant
 * lists become assignments into a name-to-value map, which the test compares at run time; the
 * function lists become typed pointers, which the compiler checks. The names are looked up where a
 * list is expanded, so the including file must have the declarations by then, and an entry that
 * one side lacks stops that side from compiling.
 */
#pragma once

// The constants and function signatures of sim/cuda/cuda.h and sim/cuda/nvml.h, as lists that
// the toolkit check (api_check_*.cc) applies to our declarations and to the toolkit's.

#define KAVRI_CUDA_RUNTIME_CONSTANTS(X)                                                     \
  X(cudaSuccess) X(cudaErrorInvalidValue) X(cudaErrorMemoryAllocation)                      \
  X(cudaErrorInitializationError) X(cudaErrorCudartUnloading) X(cudaErrorInvalidConfiguration) \
  X(cudaErrorInvalidSymbol) X(cudaErrorInvalidMemcpyDirection) X(cudaErrorInsufficientDriver) \
  X(cudaErrorDevicesUnavailable) X(cudaErrorInvalidDeviceFunction) X(cudaErrorNoDevice)     \
  X(cudaErrorInvalidDevice) X(cudaErrorDeviceUninitialized) X(cudaErrorInvalidResourceHandle) \
  X(cudaErrorSymbolNotFound) X(cudaErrorNotReady) X(cudaErrorIllegalAddress)                \
  X(cudaErrorLaunchOutOfResources) X(cudaErrorSetOnActiveProcess) X(cudaErrorAssert)        \
  X(cudaErrorHostMemoryAlreadyRegistered) X(cudaErrorHostMemoryNotRegistered)               \
  X(cudaErrorLaunchFailure) X(cudaErrorNotPermitted) X(cudaErrorNotSupported) X(cudaErrorUnknown) \
  X(cudaMemcpyHostToHost) X(cudaMemcpyHostToDevice) X(cudaMemcpyDeviceToHost)               \
  X(cudaMemcpyDeviceToDevice) X(cudaMemcpyDefault) X(cudaLimitStackSize)                    \
  X(cudaLimitPrintfFifoSize) X(cudaLimitMallocHeapSize)                                     \
  X(cudaFuncAttributeMaxDynamicSharedMemorySize) X(cudaFuncAttributePreferredSharedMemoryCarveout) \
  X(cudaStreamDefault) X(cudaStreamNonBlocking) X(cudaHostRegisterDefault)                  \
  X(cudaHostRegisterPortable) X(cudaHostRegisterMapped) X(cudaHostRegisterIoMemory)         \
  X(cudaHostRegisterReadOnly) X(cudaDeviceScheduleAuto) X(cudaDeviceScheduleSpin)           \
  X(cudaDeviceScheduleYield) X(cudaDeviceScheduleBlockingSync) X(cudaDeviceMapHost)         \
  X(cudaDeviceLmemResizeToMax) X(cudaDeviceMask)

// Enumerators of several driver API enums share this list, which works because the users cast each
// value to long long. CUDA_SUCCESS, for example, becomes m["CUDA_SUCCESS"] = 0. All constant lists
// fill the same map, so a name must be unique across them; cudaSuccess and CUDA_SUCCESS differ in
// case and are two keys. These 22 entries and the 51 runtime ones make 73, which satisfies the
// test's minimum of 70 without NVML. Removing more than three of them would fail the test on a
// system without nvml.h, so lower the minimum along with such a cut.
#define KAVRI_CUDA_DRIVER_CONSTANTS(X)                                                      \
  X(CUDA_SUCCESS) X(CUDA_ERROR_INVALID_VALUE) X(CUDA_ERROR_OUT_OF_MEMORY)                   \
  X(CUDA_ERROR_NOT_INITIALIZED) X(CUDA_ERROR_DEINITIALIZED) X(CUDA_ERROR_NO_DEVICE)         \
  X(CUDA_ERROR_INVALID_DEVICE) X(CUDA_ERROR_INVALID_CONTEXT) X(CUDA_ERROR_INVALID_HANDLE)   \
  X(CUDA_ERROR_NOT_FOUND) X(CUDA_ERROR_NOT_PERMITTED) X(CUDA_ERROR_NOT_SUPPORTED)           \
  X(CUDA_ERROR_UNKNOWN) X(CU_POINTER_ATTRIBUTE_CONTEXT) X(CU_POINTER_ATTRIBUTE_MEMORY_TYPE) \
  X(CU_POINTER_ATTRIBUTE_DEVICE_POINTER) X(CU_POINTER_ATTRIBUTE_HOST_POINTER)               \
  X(CU_POINTER_ATTRIBUTE_P2P_TOKENS) X(CU_POINTER_ATTRIBUTE_SYNC_MEMOPS)                    \
  X(CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL) X(CU_MEMORYTYPE_HOST) X(CU_MEMORYTYPE_DEVICE)

// Our side always expands this list, the toolkit's side just when KAVRI_HAVE_NVML_H is defined.
// The test walks the toolkit's map, so without that header these 25 names are left unchecked
// rather than reported as missing, and a wrong value shows up just on a system that has it. With
// it the toolkit's map grows from 73 to 98 entries. nvmlFlagDefault and nvmlFlagForce are macros
// in nvml.h, not enumerators; they can stand here because the users' # operator takes the name as
// spelled, before expansion, while the cast sees its value.
#define KAVRI_NVML_CONSTANTS(X)                                                             \
  X(NVML_SUCCESS) X(NVML_ERROR_UNINITIALIZED) X(NVML_ERROR_INVALID_ARGUMENT)                \
  X(NVML_ERROR_NOT_SUPPORTED) X(NVML_ERROR_NO_PERMISSION) X(NVML_ERROR_ALREADY_INITIALIZED) \
  X(NVML_ERROR_NOT_FOUND) X(NVML_ERROR_INSUFFICIENT_SIZE) X(NVML_ERROR_DRIVER_NOT_LOADED)   \
  X(NVML_ERROR_LIBRARY_NOT_FOUND) X(NVML_ERROR_GPU_IS_LOST) X(NVML_ERROR_UNKNOWN)           \
  X(NVML_DRIVER_WDDM) X(NVML_DRIVER_WDM) X(NVML_DRIVER_MCDM) X(NVML_COMPUTEMODE_DEFAULT)    \
  X(NVML_COMPUTEMODE_EXCLUSIVE_THREAD) X(NVML_COMPUTEMODE_PROHIBITED)                       \
  X(NVML_COMPUTEMODE_EXCLUSIVE_PROCESS) X(NVML_CLOCK_GRAPHICS) X(NVML_CLOCK_SM)             \
  X(NVML_CLOCK_MEM) X(NVML_CLOCK_VIDEO) X(nvmlFlagDefault) X(nvmlFlagForce)

// Function name and type, written with the API's own type names.
#define KAVRI_CUDA_FUNCTIONS(X)                                                             \
  X(cudaGetDeviceCount, cudaError_t(int*))                                                  \
  X(cudaSetDevice, cudaError_t(int))                                                        \
  X(cudaGetDevice, cudaError_t(int*))                                                       \
  X(cudaSetDeviceFlags, cudaError_t(unsigned int))                                          \
  X(cudaGetDeviceProperties, cudaError_t(cudaDeviceProp*, int))                             \
  X(cudaDriverGetVersion, cudaError_t(int*))                                                \
  X(cudaDeviceSetLimit, cudaError_t(cudaLimit, size_t))                                     \
  X(cudaDeviceGetLimit, cudaError_t(size_t*, cudaLimit))                                    \
  X(cudaDeviceSynchronize, cudaError_t())                                                   \
  X(cudaGetLastError, cudaError_t())                                                        \
  X(cudaPeekAtLastError, cudaError_t())                                                     \
  X(cudaGetErrorString, const char*(cudaError_t))                                           \
  X(cudaGetErrorName, const char*(cudaError_t))                                             \
  X(cudaMalloc, cudaError_t(void**, size_t))                                                \
  X(cudaFree, cudaError_t(void*))                                                           \
  X(cudaMemcpy, cudaError_t(void*, const void*, size_t, cudaMemcpyKind))                    \
  X(cudaMemcpyAsync, cudaError_t(void*, const void*, size_t, cudaMemcpyKind, cudaStream_t)) \
  X(cudaMemset, cudaError_t(void*, int, size_t))                                            \
  X(cudaMemsetAsync, cudaError_t(void*, int, size_t, cudaStream_t))                         \
  X(cudaMemcpyToSymbol, cudaError_t(const void*, const void*, size_t, size_t, cudaMemcpyKind)) \
  X(cudaMemcpyToSymbolAsync,                                                                \
    cudaError_t(const void*, const void*, size_t, size_t, cudaMemcpyKind, cudaStream_t))    \
  X(cudaMemcpyFromSymbol, cudaError_t(void*, const void*, size_t, size_t, cudaMemcpyKind))  \
  X(cudaMemcpyFromSymbolAsync,                                                              \
    cudaError_t(void*, const void*, size_t, size_t, cudaMemcpyKind, cudaStream_t))          \
  X(cudaGetSymbolAddress, cudaError_t(void**, const void*))                                 \
  X(cudaHostRegister, cudaError_t(void*, size_t, unsigned int))                             \
  X(cudaHostUnregister, cudaError_t(void*))                                                 \
  X(cudaHostGetDevicePointer, cudaError_t(void**, void*, unsigned int))                     \
  X(cudaStreamCreate, cudaError_t(cudaStream_t*))                                           \
  X(cudaStreamCreateWithFlags, cudaError_t(cudaStream_t*, unsigned int))                    \
  X(cudaStreamDestroy, cudaError_t(cudaStream_t))                                           \
  X(cudaStreamSynchronize, cudaError_t(cudaStream_t))                                       \
  X(cudaStreamQuery, cudaError_t(cudaStream_t))                                             \
  X(cudaFuncSetAttribute, cudaError_t(const void*, cudaFuncAttribute, int))                 \
  X(cudaFuncGetAttributes, cudaError_t(cudaFuncAttributes*, const void*))                   \
  X(cudaLaunchKernel, cudaError_t(const void*, dim3, dim3, void**, size_t, cudaStream_t))   \
  X(cuInit, CUresult(unsigned int))                                                         \
  X(cuDeviceGet, CUresult(CUdevice*, int))                                                  \
  X(cuDevicePrimaryCtxRetain, CUresult(CUcontext*, CUdevice))                               \
  X(cuDevicePrimaryCtxRelease_v2, CUresult(CUdevice))                                       \
  X(cuMemAlloc_v2, CUresult(CUdeviceptr*, size_t))                                          \
  X(cuMemFree_v2, CUresult(CUdeviceptr))                                                    \
  X(cuPointerGetAttribute, CUresult(void*, CUpointer_attribute, CUdeviceptr))               \
  X(cuPointerSetAttribute, CUresult(const void*, CUpointer_attribute, CUdeviceptr))

// Each entry gives X a name and a function type, from which the users form a pointer type and
// initialize it with the function's address. Nothing is called: a different return type, parameter
// type or order fails to compile. Swapping the last two parameters of nvmlDeviceSetDriverModel
// would be caught that way. Commas inside the type are protected by its parentheses, so X still
// receives two arguments. Handle names such as nvmlDevice_t resolve to whatever the included
// header declares, so their underlying types are not compared. nvmlInit_v2 is listed by its real
// name because nvml.h makes nvmlInit a macro for it.
#define KAVRI_NVML_FUNCTIONS(X)                                                             \
  X(nvmlInit_v2, nvmlReturn_t())                                                            \
  X(nvmlShutdown, nvmlReturn_t())                                                           \
  X(nvmlErrorString, const char*(nvmlReturn_t))                                             \
  X(nvmlDeviceGetHandleByUUID, nvmlReturn_t(const char*, nvmlDevice_t*))                    \
  X(nvmlDeviceGetDriverModel, nvmlReturn_t(nvmlDevice_t, nvmlDriverModel_t*, nvmlDriverModel_t*)) \
  X(nvmlDeviceSetDriverModel, nvmlReturn_t(nvmlDevice_t, nvmlDriverModel_t, unsigned int))  \
  X(nvmlDeviceSetComputeMode, nvmlReturn_t(nvmlDevice_t, nvmlComputeMode_t))                \
  X(nvmlDeviceGetClockInfo, nvmlReturn_t(nvmlDevice_t, nvmlClockType_t, unsigned int*))     \
  X(nvmlDeviceSetGpuLockedClocks, nvmlReturn_t(nvmlDevice_t, unsigned int, unsigned int))   \
  X(nvmlDeviceResetGpuLockedClocks, nvmlReturn_t(nvmlDevice_t))
