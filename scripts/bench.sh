#!/usr/bin/env bash
# Sets everything up (mbpoll included) and prints kv31ctl's speed against mbpoll (one-shot)
# and libmodbus (loops of reads), on the module simulator over pseudo-terminals and behind its
# simulated gateway on loopback (Modbus TCP and RTU over TCP; the scan of 247 stations through
# one gateway takes about 50 s), and the bus monitor's decoding speed and its CPU share on a
# busy 115200 baud line (20 s).
set -euo pipefail
cd "$(dirname "$0")/.."

KV31_BUILD_TARGETS="kv31sim kv31ctl kv31bench" scripts/setup.sh --for bench build -DKV31_BENCH=ON
build/bench/kv31bench build/simulator/kv31sim build/ctl/kv31ctl "$(command -v mbpoll)"
