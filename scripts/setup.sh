#!/usr/bin/env bash
# Installs the Debian packages a purpose needs (only the missing ones), then configures and
# builds.
#
#   scripts/setup.sh [--for PURPOSE] [BUILD_DIR [CMAKE_ARGS...]]
#   scripts/setup.sh --for PURPOSE --packages-only
#
# PURPOSE is one of
#   run       build and run the window and the simulator
#   package   build the two Debian packages and check them (help2man, lintian, ...)
#   windows   cross-build kv31ctl and kv31sim for Windows (mingw-w64; scripts/windows.sh)
#   bench     the benchmark against mbpoll and libmodbus
#   fuzz      the libFuzzer targets (clang)
#   test      everything the test command needs: all of the above, GoogleTest, Xvfb, Wine, tshark,
#             bash-completion, Chromium with its WebDriver and Selenium (the page's browser test)
#             and a decimal-comma locale (the default)
# BUILD_DIR defaults to build. KV31_BUILD_TARGETS (space-separated) builds only those targets.
#
# Packages are installed with apt-get as root, through sudo otherwise. Without root and without
# sudo, it names the missing packages and the command that installs them, and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."

purpose=test
packages_only=0
while (($#)); do
  case $1 in
    --for) purpose=${2:?--for needs a purpose}; shift 2 ;;
    --packages-only) packages_only=1; shift ;;
    *) break ;;
  esac
done

# Building the window, the simulator and kv31ctl.
build=(g++ cmake ninja-build pkg-config
       qt6-base-dev qt6-base-dev-tools libgl-dev qt6-tools-dev qt6-l10n-tools
       nlohmann-json3-dev librsvg2-bin libboost-dev libjs-dygraphs)
case $purpose in
  run) packages=("${build[@]}" fonts-wqy-zenhei qt6-translations-l10n) ;;
  package) packages=("${build[@]}" dpkg-dev file help2man lintian man-db desktop-file-utils appstream) ;;
  windows) packages=(cmake ninja-build nlohmann-json3-dev libboost-dev libjs-dygraphs g++-mingw-w64-x86-64-posix zip) ;;
  bench) packages=("${build[@]}" libmodbus-dev mbpoll time) ;;
  fuzz) packages=("${build[@]}" clang libclang-rt-14-dev lld llvm) ;;
  test) packages=("${build[@]}" fonts-wqy-zenhei qt6-translations-l10n
                  dpkg-dev file help2man lintian man-db desktop-file-utils appstream
                  libmodbus-dev mbpoll time tshark clang libclang-rt-14-dev lld llvm
                  libgtest-dev qt6-serialport-dev xvfb xauth bash-completion locales
                  g++-mingw-w64-x86-64-posix zip wine wine64
                  chromium chromium-driver python3-selenium prometheus) ;;
  *) echo "setup.sh: --for takes run, package, windows, bench, fuzz or test, not \"$purpose\"" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A decimal-comma locale, for the tests that check numbers do not follow the C locale.
need_locale=0
if [[ $purpose == test ]] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  need_locale=1
fi

if ((${#missing[@]} || need_locale)); then
  steps=()
  # tshark's package asks whether users outside root may capture: no (it only reads files here).
  [[ " ${missing[*]} " == *" tshark "* ]] && steps+=("echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections")
  ((${#missing[@]})) && steps+=("apt-get update -qq" \
    "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${missing[*]}")
  ((need_locale)) && steps+=("localedef -i de_DE -f UTF-8 de_DE.UTF-8")
  script=$(printf '%s && ' "${steps[@]}")
  script=${script% && }
  explain() {
    {
      ((${#missing[@]})) && echo "setup.sh: missing Debian packages: ${missing[*]}"
      ((need_locale)) && echo "setup.sh: missing the locale de_DE.UTF-8"
      echo "$1; as root, run:"
      echo "  su -c '$script'"
      echo "then run this again."
    } >&2
    exit 1
  }
  if [[ $(id -u) -eq 0 ]]; then
    ((${#missing[@]})) && echo "Installing: ${missing[*]}"
    bash -c "$script"
  elif command -v sudo >/dev/null; then
    ((${#missing[@]})) && echo "Installing through sudo: ${missing[*]}"
    sudo bash -c "$script" || explain "sudo could not install them"
  else
    explain "There is no sudo here"
  fi
fi
((packages_only)) && exit 0

build_dir=${1:-build}
shift || true
# Only the test command builds the tests (they need GoogleTest); its CMAKE_ARGS say so.
tests=()
[[ $purpose == test ]] || tests=(-DKV31_TESTS=OFF)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build_dir" --parallel "$(nproc)" ${KV31_BUILD_TARGETS:+--target $KV31_BUILD_TARGETS}
