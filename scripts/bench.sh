#!/usr/bin/env bash
# Sets everything up (mbpoll included) and prints kv31ctl's speed against mbpoll (one-shot)
# and libmodbus (loops of reads), on the module simulator over pseudo-terminals and behind its
# simulated gateway on loopback (Modbus TCP and RTU over TCP; the scan of 247 stations through
# one gateway takes about 50 s), and the bus monitor's decoding speed and its CPU share on a
# busy 115200 baud line (20 s); then kv31ctl serve at 115200 baud: a read through its HTTP API
# against the engine, the server's CPU and memory while a trend of 4 values runs every 50 ms
# (KV31_BENCH_TREND_SECONDS, 600 by default), and the page's first load in bytes.
# --serve-only runs only kv31ctl serve's part.
set -euo pipefail
cd "$(dirname "$0")/.."

KV31_BUILD_TARGETS="kv31sim kv31ctl kv31bench" scripts/setup.sh --for bench build -DKV31_BENCH=ON
build/bench/kv31bench "$@" build/simulator/kv31sim build/ctl/kv31ctl "$(command -v mbpoll)"
