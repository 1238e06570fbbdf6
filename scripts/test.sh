#!/usr/bin/env bash
# Sets everything up and runs every test twice: in a normal build, then in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer; then kv31ctl's and the exchange engine's
# tests under ThreadSanitizer (scan runs a thread a port); then each fuzz target for a minute
# (KV31_FUZZ_SECONDS changes that; 0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."

export QT_QPA_PLATFORM=offscreen
scripts/setup.sh build -DKV31_STRICT_WARNINGS=ON
(cd build && ctest --output-on-failure --parallel "$(nproc)")
scripts/package-check.sh build

scripts/setup.sh build-asan -DKV31_SANITIZE=ON -DKV31_STRICT_WARNINGS=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure --parallel "$(nproc)")
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

KV31_BUILD_TARGETS="kv31ctl kv31sim ctl_test ctl_cli_test engine_test" \
  scripts/setup.sh build-tsan -DKV31_TSAN=ON -DKV31_STRICT_WARNINGS=ON
# Only the tests of the targets built above; the others stand as NOT_BUILT placeholders.
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure --parallel "$(nproc)" -E NOT_BUILT)

fuzz_seconds=${KV31_FUZZ_SECONDS:-60}
if ((fuzz_seconds > 0)); then
  scripts/fuzz.sh "$fuzz_seconds"
fi
