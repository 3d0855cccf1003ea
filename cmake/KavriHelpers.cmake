# Two helpers make up every folder's CMakeLists.txt: one for a library, one for a test.
#
#   kavri_library(NAME <name> [OBJECT|INTERFACE] SRCS <files...> [DEPS <targets...>] [PUBLIC_DEPS <targets...>])
#     (with KAVRI_UNITY_BUILD, compiled in batches of sources: kavri_unity_build below)
#   kavri_test(NAME <name> SRCS <files...> [DEPS <targets...>] [LABELS <labels...>]
#              [RESOURCE_LOCK <locks...>] [TIMEOUT <seconds>] [COST <seconds>] [SHARDS <n>] [PLAIN] [VARIANT])
#
# With KAVRI_TEST_PCH the tests and the fuzz targets' replay programs share one precompiled
# header (target kavri_test_pch, built once with the tests' flags) of what most of them
# include: the standard headers, GoogleTest, JSON and the simulated machine. Each header in it
# costs every file some time even where unused (gcc instantiates its pending templates per
# file), so a header goes in only when most tests include it: gRPC (a fifth of them) and the
# generated API header (a third) cost more than they save.
#
# COST: about how many seconds the test takes in the sanitizer build (only the order counts).
# CTest starts the costliest tests first where it has no timings of an earlier run (a clean
# clone, CI), so a long test does not start last and keep the run going alone.
#
# SHARDS: the program's cases are split into n CTest entries <name>_shard<i> (GoogleTest's
# sharding: each case runs in exactly one), which run side by side and each have their own
# TIMEOUT; COST is the whole program's. For a program whose cases each build a whole machine,
# so that no single entry carries a long serial cost on a loaded host. The entries' names are
# in <name>_TESTS (also set without SHARDS) for properties set afterwards; add ENVIRONMENT
# there with set_property(TEST ... APPEND), which keeps the shard's own.
#
# VARIANT: the sources of another test, built with other constants (a longer run under the
# stress label). With KAVRI_BUILD_VARIANTS=OFF (CI, which runs the other one) its program is
# left out of the default build target; build it by name to run it.
#
# PLAIN: the test is also built and run by the small build without sanitizers
# (target plain_build_tests, label "plain" there).
#
# Our own code builds with warnings as errors. Tests without a label are in the default
# run; "stress", "fuzz" and "bench" labels keep slow runs out of it.

set(KAVRI_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)

function(kavri_library)
  cmake_parse_arguments(K "OBJECT;INTERFACE" "NAME" "SRCS;DEPS;PUBLIC_DEPS" ${ARGN})
  if(K_INTERFACE)
    add_library(${K_NAME} INTERFACE)
    target_include_directories(${K_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${K_NAME} INTERFACE ${K_DEPS} ${K_PUBLIC_DEPS})
    return()
  endif()
  if(K_OBJECT)
    add_library(${K_NAME} OBJECT ${K_SRCS})
  else()
    add_library(${K_NAME} STATIC ${K_SRCS})
  endif()
  target_include_directories(${K_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${K_NAME} PRIVATE ${KAVRI_WARNINGS})
  target_link_libraries(${K_NAME} PUBLIC ${K_PUBLIC_DEPS} ${K_DEPS})
  kavri_unity_build(${K_NAME})
endfunction()

# With KAVRI_UNITY_BUILD, `target` compiles its sources in batches. A library whose sources
# cannot share a translation unit sets UNITY_BUILD OFF after this; a single such source sets
# SKIP_UNITY_BUILD_INCLUSION.
function(kavri_unity_build target)
  if(KAVRI_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${KAVRI_UNITY_BUILD_BATCH_SIZE})
  endif()
endfunction()

option(KAVRI_TEST_PCH "Compile the tests with one shared precompiled header" OFF)

# The tests' shared precompiled header: an object library compiled exactly as a test is
# (position-independent executable code, the tests' flags and threads), else gcc refuses it.
function(_kavri_test_pch)
  if(TARGET kavri_test_pch)
    return()
  endif()
  set(src "${PROJECT_BINARY_DIR}/kavri_test_pch.cc")
  file(CONFIGURE OUTPUT "${src}" CONTENT "// Only builds the tests' precompiled header.\n" @ONLY)
  add_library(kavri_test_pch OBJECT "${src}")
  set_target_properties(kavri_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(kavri_test_pch PRIVATE -fPIE ${KAVRI_WARNINGS} ${KAVRI_TEST_CXX_OPTIONS} -pthread)
  target_include_directories(kavri_test_pch PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(kavri_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(kavri_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <random> <set>
    <sstream> <string> <thread> <vector>
    <gtest/gtest.h> <nlohmann/json.hpp>
    ${PROJECT_SOURCE_DIR}/sim/machine/scoped_machine.h)
endfunction()

# A test program's sources compile with the shared precompiled header (with KAVRI_TEST_PCH).
function(kavri_use_test_pch target)
  if(KAVRI_TEST_PCH)
    _kavri_test_pch()
    # A source whose flags differ from the header's compiles without it, with a warning.
    target_compile_options(${target} PRIVATE -pthread -Wno-error=invalid-pch)
    # GoogleTest's definitions, which the header was built with, also where it is not linked.
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
    target_precompile_headers(${target} REUSE_FROM kavri_test_pch)
  endif()
endfunction()

function(kavri_test)
  cmake_parse_arguments(K "PLAIN;VARIANT" "NAME;TIMEOUT;COST;SHARDS" "SRCS;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${K_NAME} ${K_SRCS})
  target_compile_options(${K_NAME} PRIVATE ${KAVRI_WARNINGS} ${KAVRI_TEST_CXX_OPTIONS})
  target_include_directories(${K_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${K_NAME} PRIVATE ${K_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  kavri_use_test_pch(${K_NAME})
  if(K_VARIANT AND NOT KAVRI_BUILD_VARIANTS)
    set_target_properties(${K_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  set(tests ${K_NAME})
  if(K_SHARDS)
    set(tests "")
    math(EXPR last "${K_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${K_NAME}_shard${i} COMMAND ${K_NAME})
      set_tests_properties(${K_NAME}_shard${i} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${K_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${K_NAME}_shard${i})
    endforeach()
    if(K_COST)
      math(EXPR K_COST "(${K_COST} + ${K_SHARDS} - 1) / ${K_SHARDS}")
    endif()
  else()
    add_test(NAME ${K_NAME} COMMAND ${K_NAME})
  endif()
  set(${K_NAME}_TESTS ${tests} PARENT_SCOPE)
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 300)
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${K_TIMEOUT})
  if(K_COST)
    set_tests_properties(${tests} PROPERTIES COST ${K_COST})
  endif()
  if(K_PLAIN)
    add_dependencies(plain_build_tests ${K_NAME})
    if(KAVRI_SANITIZE STREQUAL "none")
      list(APPEND K_LABELS plain)
    endif()
  endif()
  if(K_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${K_LABELS}")
  endif()
  if(K_RESOURCE_LOCK)
    set_tests_properties(${tests} PROPERTIES RESOURCE_LOCK "${K_RESOURCE_LOCK}")
  endif()
endfunction()
