# The CUDA toolkit and the GPU modules.
#
#   kavri_gpu_module(NAME <name> SRCS <files...> [DEPS <targets...>])
#
# One call per device-linked image. Its sources (.cu or .cc) are the GPU modules, written
# once for nvcc and for the CPU:
#  - default build: the sources are C++ (a .cu file compiled as C++) against sim/cuda, the
#    kernels' CPU build that registers with the grid runner; the library links kavri_port.
#    Where nvcc is found, the same sources are also compiled as relocatable device code into
#    the device check (KAVRI_DEVICE_CHECK, the target kavriserver/gpu names, else a
#    <name>_device_check of their own) and device-linked there: a build check, as there is
#    no GPU to run them on. -DKAVRI_DEVICE_CHECK_BUILD=OFF leaves it out, for a build next to
#    a -DKAVRI_CUDA=ON one that compiles the same code (CI).
#  - -DKAVRI_CUDA=ON: the sources are CUDA, relocatable device code for sm_75, sm_80, sm_86
#    and sm_89 (with PTX for newer GPUs), device-linked into the library. The product links
#    the static CUDA runtime, the toolkit's stub of the driver library and NVML (the
#    system's, else our declarations and a stub library that only satisfies the linker),
#    through kavri_port.
#
#   kavri_device_library(NAME <name> SRCS <files...> [ARCHITECTURES <archs...>])
#
# A static library of relocatable device code, device-linked (used by both of the above
# and by the parity arithmetic's device check).

include(CheckLanguage)

# A build that only checks the device code (CI) names one architecture here.
set(KAVRI_CUDA_ARCHITECTURES "75-real;80-real;86-real;89" CACHE STRING
    "GPU architectures of -DKAVRI_CUDA=ON builds")

if(KAVRI_CUDA)
  enable_language(CUDA)
else()
  check_language(CUDA)
  if(CMAKE_CUDA_COMPILER)
    enable_language(CUDA)
  endif()
endif()

option(KAVRI_DEVICE_CHECK_BUILD "Where nvcc is found, also compile the CPU build's GPU code as device code" ON)

set(KAVRI_HAVE_NVCC FALSE)
if(CMAKE_CUDA_COMPILER)
  set(KAVRI_HAVE_NVCC TRUE)
  # CMake 3.25 knows nvcc's dialect flags only up to C++17; nvcc 12 and later take C++20.
  if(NOT CMAKE_CUDA20_STANDARD_COMPILE_OPTION AND CMAKE_CUDA_COMPILER_VERSION VERSION_GREATER_EQUAL 12.0)
    set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
    set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
  endif()
  if(KAVRI_CCACHE)
    set(CMAKE_CUDA_COMPILER_LAUNCHER ${KAVRI_CCACHE})
  endif()
else()
  message(STATUS "nvcc not found: the GPU code is built for the CPU only")
endif()

find_package(CUDAToolkit QUIET)

# NVML: the system's when both its header and its library are there.
set(KAVRI_HAVE_SYSTEM_NVML FALSE)
set(KAVRI_NVML_INCLUDE_DIRS "")
if(CUDAToolkit_FOUND)
  find_path(KAVRI_NVML_INCLUDE_DIR nvml.h HINTS ${CUDAToolkit_INCLUDE_DIRS})
  if(KAVRI_NVML_INCLUDE_DIR AND TARGET CUDA::nvml)
    set(KAVRI_HAVE_SYSTEM_NVML TRUE)
    set(KAVRI_NVML_INCLUDE_DIRS ${KAVRI_NVML_INCLUDE_DIR})
  endif()
endif()

if(KAVRI_CUDA)
  if(NOT CUDAToolkit_FOUND)
    message(FATAL_ERROR "KAVRI_CUDA=ON needs the CUDA toolkit (nvcc, headers and libraries)")
  endif()
  find_library(KAVRI_CUDA_DRIVER_STUB cuda PATHS ${CUDAToolkit_LIBRARY_DIR}/stubs NO_DEFAULT_PATH)
  if(NOT KAVRI_CUDA_DRIVER_STUB)
    message(FATAL_ERROR "KAVRI_CUDA=ON: no stub driver library in ${CUDAToolkit_LIBRARY_DIR}/stubs")
  endif()
  # What port/cuda.h needs in this build; kavri_port carries it to the product.
  add_library(kavri_cuda_platform INTERFACE)
  target_compile_definitions(kavri_cuda_platform INTERFACE KAVRI_CUDA_TOOLKIT)
  target_include_directories(kavri_cuda_platform SYSTEM INTERFACE ${CUDAToolkit_INCLUDE_DIRS})
  target_link_libraries(kavri_cuda_platform INTERFACE CUDA::cudart_static ${KAVRI_CUDA_DRIVER_STUB})
  if(KAVRI_HAVE_SYSTEM_NVML)
    target_compile_definitions(kavri_cuda_platform INTERFACE KAVRI_HAVE_NVML_H)
    target_include_directories(kavri_cuda_platform SYSTEM INTERFACE ${KAVRI_NVML_INCLUDE_DIRS})
    target_link_libraries(kavri_cuda_platform INTERFACE CUDA::nvml)
  else()
    message(STATUS "No NVML on this system: our NVML declarations and a link-only stub library")
    target_link_libraries(kavri_cuda_platform INTERFACE kavri_nvml_stub)
  endif()
endif()

function(kavri_device_library)
  cmake_parse_arguments(K "" "NAME" "SRCS;ARCHITECTURES" ${ARGN})
  if(NOT K_ARCHITECTURES)
    set(K_ARCHITECTURES ${KAVRI_CUDA_ARCHITECTURES})
  endif()
  add_library(${K_NAME} STATIC ${K_SRCS})
  set_target_properties(${K_NAME} PROPERTIES
    CUDA_STANDARD 20
    CUDA_STANDARD_REQUIRED ON
    CUDA_EXTENSIONS OFF
    CUDA_SEPARABLE_COMPILATION ON
    CUDA_RESOLVE_DEVICE_SYMBOLS ON
    CUDA_ARCHITECTURES "${K_ARCHITECTURES}"
    # The directory's sanitizer options are host-compiler flags that nvcc refuses.
    COMPILE_OPTIONS ""
    LINK_OPTIONS "")
  target_include_directories(${K_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_definitions(${K_NAME} PUBLIC KAVRI_CUDA_TOOLKIT)
  if(KAVRI_HAVE_SYSTEM_NVML)
    target_compile_definitions(${K_NAME} PUBLIC KAVRI_HAVE_NVML_H)
    target_include_directories(${K_NAME} SYSTEM PUBLIC ${KAVRI_NVML_INCLUDE_DIRS})
  endif()
  target_compile_options(${K_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:--Werror all-warnings>)
endfunction()

# A source compiled in another language than its name says: a file in the build tree that
# includes it (a source's language is one per directory, so the original keeps its own).
function(_kavri_wrap source extension out)
  get_filename_component(abs "${source}" ABSOLUTE)
  get_filename_component(name "${source}" NAME)
  set(wrapper "${CMAKE_CURRENT_BINARY_DIR}/kavri_gpu_module/${name}.${extension}")
  file(CONFIGURE OUTPUT "${wrapper}" CONTENT "#include \"${abs}\"\n" @ONLY)
  set(${out} "${wrapper}" PARENT_SCOPE)
endfunction()

function(kavri_gpu_module)
  cmake_parse_arguments(K "" "NAME" "SRCS;DEPS" ${ARGN})
  set(cpu_srcs "")
  set(device_srcs "")
  foreach(src IN LISTS K_SRCS)
    get_filename_component(abs "${src}" ABSOLUTE)
    if(abs MATCHES "\\.cu$")
      list(APPEND device_srcs "${abs}")
      _kavri_wrap("${abs}" cc wrapped)
      list(APPEND cpu_srcs "${wrapped}")
    else()
      list(APPEND cpu_srcs "${abs}")
      _kavri_wrap("${abs}" cu wrapped)
      list(APPEND device_srcs "${wrapped}")
    endif()
  endforeach()

  if(KAVRI_CUDA)
    kavri_device_library(NAME ${K_NAME} SRCS ${device_srcs})
    target_link_libraries(${K_NAME} PUBLIC kavri_port ${K_DEPS})
    return()
  endif()
  kavri_library(NAME ${K_NAME} SRCS ${cpu_srcs} DEPS kavri_port ${K_DEPS})
  if(KAVRI_HAVE_NVCC AND KAVRI_DEVICE_CHECK_BUILD)
    if(KAVRI_DEVICE_CHECK AND TARGET ${KAVRI_DEVICE_CHECK})
      target_sources(${KAVRI_DEVICE_CHECK} PRIVATE ${device_srcs})
    else()
      kavri_device_library(NAME ${K_NAME}_device_check SRCS ${device_srcs} ARCHITECTURES 80)
      add_test(NAME ${K_NAME}_device_check
               COMMAND ${CMAKE_COMMAND} -E md5sum $<TARGET_FILE:${K_NAME}_device_check>)
    endif()
  endif()
endfunction()
