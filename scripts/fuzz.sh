#!/usr/bin/env bash
# The libFuzzer targets (clang, ASan + UBSan), each with its corpus in fuzz/corpus/<name>.
#
#   scripts/fuzz.sh [SECONDS]            grow the corpora: run each target SECONDS (60) and
#                                        merge the inputs that reach new code into
#                                        fuzz/corpus/<name>; commit what it adds
#   scripts/fuzz.sh --replay [SECONDS]   run every committed input once (what the test command
#                                        does), then explore SECONDS (0) more without keeping
#                                        anything
#
# KV31_FUZZ_BUILD names a build folder that has the targets already (the test command's
# sanitizer build); otherwise they are built in build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(codec reply simulator simtcp mbap monitor web api)
mode=grow
if [[ ${1:-} == --replay ]]; then
  mode=replay
  shift
fi
seconds=${1:-$([[ $mode == grow ]] && echo 60 || echo 0)}

build=${KV31_FUZZ_BUILD:-}
if [[ -z $build ]]; then
  build=build-fuzz
  KV31_BUILD_TARGETS="${targets[*]/#/fuzz_}" scripts/setup.sh --for fuzz "$build" \
    -DKV31_FUZZ=ON -DKV31_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
fi

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
failed=0
for target in "${targets[@]}"; do
  corpus=fuzz/corpus/$target
  binary=$build/fuzz/fuzz_$target
  log=$(mktemp)
  work=$(mktemp -d)
  flags=(-rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/crash-$target-")
  # The API's bodies go up to the server's limit (1 MiB): a deep or long one must be refused
  # in linear time.
  [[ $target == api ]] && flags+=(-max_len=1048576)
  if [[ $mode == replay ]]; then
    ok=1
    "$binary" "${flags[@]}" -runs=0 "$corpus" >"$log" 2>&1 || ok=0
    if ((ok && seconds > 0)); then
      "$binary" "${flags[@]}" -max_total_time="$seconds" "$work" "$corpus" >>"$log" 2>&1 || ok=0
    fi
    inputs=$(find "$corpus" -type f | wc -l)
    what="replayed $inputs inputs"
    ((seconds > 0)) && what+=", explored ${seconds}s"
  else
    ok=1
    "$binary" "${flags[@]}" -max_total_time="$seconds" "$work" "$corpus" >"$log" 2>&1 || ok=0
    before=$(find "$corpus" -type f | wc -l)
    ((ok)) && "$binary" -merge=1 "$corpus" "$work" >>"$log" 2>&1
    added=$(( $(find "$corpus" -type f | wc -l) - before ))
    what="${seconds}s, $added new inputs in $corpus"
  fi
  if ((ok)); then
    echo "fuzz_$target: $what, no failure"
  else
    echo "fuzz_$target FAILED:"
    grep -A30 -E '==[0-9]+==|runtime error|deadly signal' "$log" | head -60
    failed=1
  fi
  rm -rf "$work" "$log"
done
exit $failed
