#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for SECONDS (60 by
# default), starting from the seed corpus in fuzz/corpus. Usage: scripts/fuzz.sh [SECONDS]
# A longer run, for example an hour each: scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
KV31_BUILD_TARGETS="fuzz_codec fuzz_reply fuzz_simulator fuzz_simtcp" scripts/setup.sh build-fuzz \
  -DKV31_FUZZ=ON -DKV31_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for target in codec reply simulator simtcp; do
  work=$(mktemp -d)
  log=$(mktemp)
  # New inputs go to a scratch folder; the committed seeds stay as they are.
  if build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
       -artifact_prefix="build-fuzz/crash-$target-" "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "fuzz_$target: ${runs:-?} inputs in ${seconds}s, no failure"
  else
    echo "fuzz_$target FAILED:"
    grep -A30 -E '==[0-9]+==|runtime error|deadly signal' "$log" | head -60
    failed=1
  fi
  rm -rf "$work" "$log"
done
exit $failed
