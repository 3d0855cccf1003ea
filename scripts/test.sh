#!/usr/bin/env bash
# Sets up what is missing, builds with AddressSanitizer and UBSan, and runs the default tests.
# Slow runs carry CTest labels and stay out: ctest --test-dir build/test -L stress|fuzz|bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${KAVRI_TEST_BUILD:-$root/build/test}
jobs=${KAVRI_JOBS:-$(nproc)}
# -O1 with line tables only: the sanitizers keep their stack traces, and the build (most of
# the run's time on a small machine) is about 40% shorter than at -O2 -g.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_SANITIZE=address \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
cmake --build "$build" -j "$jobs"
# A small build without sanitizers: only a plain link can drop the reflection plugin. Where
# nvcc is found it is also the CUDA build: kavri_server with the GPU modules as device code,
# linked against the toolkit (there is no GPU to run it on).
plain=${KAVRI_PLAIN_BUILD:-$root/build/plain}
plain_cuda=OFF
plain_targets=(plain_build_tests)
if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then
  plain_cuda=ON
  plain_targets+=(kavri_server)
  export PATH="$PATH:/usr/local/cuda/bin"
fi
# -O2, as a release build compiles (some of gcc's warnings appear only there), without debug
# information: it is a link check and a few small tests, built on every run. The device code
# is compiled for one architecture: nvcc takes minutes per architecture, and one is enough to
# check it compiles and device-links.
cmake -S "$root" -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_SANITIZE=none \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CUDA_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DKAVRI_CUDA_ARCHITECTURES=80-real -DKAVRI_BUILD_BENCH=OFF -DKAVRI_CUDA=$plain_cuda
cmake --build "$plain" -j "$jobs" --target "${plain_targets[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$plain" -L plain --output-on-failure -j "$jobs"
ctest --test-dir "$build" -LE "stress|fuzz|bench|plain" --output-on-failure -j "$jobs"
