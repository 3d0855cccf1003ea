#!/usr/bin/env bash
# Sets up what is missing, builds kavri_server and runs it in the console on the simulated
# machine (KAVRI_SIM_ROOT, default ~/.local/state/kavri-sim). Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${KAVRI_RUN_BUILD:-$root/build/run}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_SANITIZE=none -DKAVRI_BUILD_BENCH=OFF
cmake --build "$build" -j "${KAVRI_JOBS:-$(nproc)}"
server="$build/kavriserver/service/kavri_server"
if [ ! -x "$server" ]; then
  echo "kavri_server is not built yet: the service host does not exist in this tree." >&2
  echo "The libraries and tests build; run ./scripts/test.sh to run the tests." >&2
  exit 1
fi
exec "$server" debug "$@"
