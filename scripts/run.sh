#!/usr/bin/env bash
# Sets up what is missing, builds kavri_server and runs it in the console on the simulated
# machine (KAVRI_SIM_ROOT, default ~/.local/state/kavri-sim). Stop it with Ctrl-C (or
# SIGTERM).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${KAVRI_RUN_BUILD:-$root/build/run}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_SANITIZE=none -DKAVRI_BUILD_BENCH=OFF
cmake --build "$build" -j "${KAVRI_JOBS:-$(nproc)}" --target kavri_server kavri-sim
# The server's own output goes to its log files, so say here where everything is.
sim_root=${KAVRI_SIM_ROOT:-$HOME/.local/state/kavri-sim}
logs="$sim_root/C/Program Files/Brennavault/logs"
cat <<EOF

kavri_server is starting on the simulated machine at $sim_root
  API:   kvapi.KavriAPI on 127.0.0.1:50056 (health check and server reflection)
  machine control (from another shell): $build/sim/tools/kavri-sim list
  logs:  $logs/kavri_server.log
         $logs/kavri_server.stdout.log
  Stop it with Ctrl-C.

EOF
# exec: the terminal's Ctrl-C and a SIGTERM reach the server itself.
exec "$build/kavriserver/service/kavri_server" debug "$@"
