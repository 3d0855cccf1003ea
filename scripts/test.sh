#!/usr/bin/env bash
# Sets up what is missing, builds with AddressSanitizer and UBSan, and runs the default tests.
# Slow runs carry CTest labels and stay out: ctest --test-dir build/test -L stress|fuzz|bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Each phase's start, with the seconds since this script began.
phase() { echo "test.sh: $1 at $(date -u +%H:%M:%S) (${SECONDS} s)"; }
phase "set-up"
"$root/scripts/setup.sh"
build=${KAVRI_TEST_BUILD:-$root/build/test}
jobs=${KAVRI_JOBS:-$(nproc)}
# -O1 with line tables only: the sanitizers keep their stack traces, and the build (most of
# the run's time on a small machine) is about 40% shorter than at -O2 -g. The tests' own
# sources build unoptimised (a quarter less compile time) and share a precompiled header
# (another third less); the generated API code builds unoptimised and without debug
# information (half its compile time). The product code keeps its flags, and its libraries
# compile in batches of sources (a unity build: half their compile time; so does the plain
# build below, and a developer's build compiles them file by file). The longer variants of
# tests (the same sources with other constants, labelled stress) are not built.
# -ftoplevel-reorder: unreferenced static variables go, as they do at -O1 (a compile-only
# check takes the addresses of functions that are declared and never linked).
test_flags="-O0 -ftoplevel-reorder"
generated_flags="-O0 -g0"
# A small build without sanitizers: only a plain link can drop the reflection plugin. Where
# nvcc is found it is also the CUDA build: kavri_server with the GPU modules as device code,
# linked against the toolkit (there is no GPU to run it on), and the device check of the
# parity arithmetic; the sanitizer build then leaves its device check (the same code through
# nvcc again) out.
plain=${KAVRI_PLAIN_BUILD:-$root/build/plain}
plain_cuda=OFF
plain_targets=(plain_build_tests)
device_check=ON
if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then
  plain_cuda=ON
  plain_targets+=(kavri_server)
  device_check=OFF
  export PATH="$PATH:/usr/local/cuda/bin"
fi
phase "sanitizer build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_SANITIZE=address \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DKAVRI_TEST_CXX_FLAGS="$test_flags" -DKAVRI_GENERATED_CXX_FLAGS="$generated_flags" -DKAVRI_TEST_PCH=ON \
  -DKAVRI_UNITY_BUILD=ON -DKAVRI_BUILD_VARIANTS=OFF -DKAVRI_DEVICE_CHECK_BUILD=$device_check
cmake --build "$build" -j "$jobs"
# -O2, as a release build compiles (some of gcc's warnings appear only there), without debug
# information: it is a link check and a few small tests, built on every run. The device code
# is compiled for one architecture: nvcc takes minutes per architecture, and one is enough to
# check it compiles and device-links.
phase "plain build"
cmake -S "$root" -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_SANITIZE=none \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CUDA_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DKAVRI_CUDA_ARCHITECTURES=80-real -DKAVRI_BUILD_BENCH=OFF -DKAVRI_CUDA=$plain_cuda \
  -DKAVRI_GENERATED_CXX_FLAGS="$generated_flags" -DKAVRI_UNITY_BUILD=ON
cmake --build "$plain" -j "$jobs" --target "${plain_targets[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
phase "plain tests"
ctest --test-dir "$plain" -L plain --output-on-failure -j "$jobs"
phase "default tests"
ctest --test-dir "$build" -LE "stress|fuzz|bench|plain" --output-on-failure -j "$jobs"
phase "end"
