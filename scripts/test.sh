#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh --for test: every package any test needs) and runs every
# test:
#  1. the product as shipped: a release build (gcc, optimised, Debian's hardening flags, strict
#     warnings) of the programs, the benchmark and the tests (so what a contributor builds by
#     default compiles: fortified calls warn where the debug builds do not), and the check of
#     the two Debian packages (lintian included);
#  2. every test once, in one clang build with AddressSanitizer and UndefinedBehaviorSanitizer
#     that also builds the fuzz targets, which then replay their committed corpora;
#  3. kv31ctl's program-level tests under ThreadSanitizer (scan and commission run a thread a
#     line).
# KV31_FUZZ_SECONDS (default 5) adds that much exploration per fuzz target after the replay;
# scripts/fuzz.sh grows the corpora for longer.
set -euo pipefail
cd "$(dirname "$0")/.."
export QT_QPA_PLATFORM=offscreen
start=$SECONDS
step() { echo "== $1 ($((SECONDS - start)) s)"; }

step "layers: the README's folder table against link lines and includes"
bash scripts/check-layers.sh

step "release build and package check"
# Each target's sources compile together (unity build): a cold build in half the time.
unity=-DCMAKE_UNITY_BUILD=ON
# lld links the ASan build's large debug binaries several times faster than ld.bfd.
lld=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)

scripts/setup.sh --for test build -DKV31_STRICT_WARNINGS=ON -DKV31_TESTS=ON -DKV31_BENCH=ON "$unity"
scripts/package-check.sh build

step "sanitizer build (ASan + UBSan, clang): every test, then the fuzz corpora"
scripts/setup.sh --for test build-asan -DKV31_FUZZ=ON -DKV31_TESTS=ON -DKV31_STRICT_WARNINGS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ "$unity" "${lld[@]}"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build-asan && ctest --output-on-failure --parallel "$(nproc)"
)
KV31_FUZZ_BUILD=build-asan scripts/fuzz.sh --replay "${KV31_FUZZ_SECONDS:-5}"

step "kv31ctl for Windows (mingw-w64), run under Wine against kv31sim"
scripts/windows.sh build-win
bash tests/windows/run.sh build-win/ctl/kv31ctl.exe build/simulator/kv31sim

step "ThreadSanitizer build: kv31ctl's programs and their tests"
# gcc's: clang's runtime reports Qt's own lock-free allocations (Qt is not instrumented) as
# races now and then.
tsan_tests="ctl_test ctl_cli_test commission_test ctl_gateway_test serve_test web_test"
KV31_BUILD_TARGETS="kv31ctl kv31sim $tsan_tests" \
  scripts/setup.sh --for test build-tsan -DKV31_TSAN=ON -DKV31_STRICT_WARNINGS=ON "$unity"
# Only the tests built above.
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure --parallel "$(nproc)" -R "^(${tsan_tests// /|})\$")
step "all passed"
