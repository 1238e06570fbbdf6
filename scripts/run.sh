#!/usr/bin/env bash
# Sets everything up and starts the tool. By default a simulated KV31-P answers on COM1
# (station 1, 9600 8N1); with --real the tool sees only the machine's real serial ports.
# It installs and builds only what it runs: the window (and the simulator), not the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

real=0
[[ ${1:-} == --real ]] && real=1
targets="kv31tool kv31sim"
((real)) && targets=kv31tool
# Each target's sources compile together (unity build): a cold build in half the time.
KV31_BUILD_TARGETS=$targets scripts/setup.sh --for run build -DCMAKE_UNITY_BUILD=ON

if ((real)); then
  exec build/src/app/kv31tool
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/kv31-sim.XXXXXX")
build/simulator/kv31sim --log "$dir/simulator.log" --pty "$dir/COM1" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 50); do [[ -e $dir/COM1 ]] && break; sleep 0.1; done
echo "Simulated KV31-P on COM1 ($dir/COM1), station 1, 9600 8N1; its log: $dir/simulator.log"
KV31_PORTS="1=$dir/COM1${KV31_PORTS:+,$KV31_PORTS}" build/src/app/kv31tool
