#!/usr/bin/env bash
# Builds kv31ctl and the simulator kv31sim (its TCP gateway) for 64-bit Windows with Debian's
# mingw-w64 (statically linked: one .exe each, no runtime to install) and packs them into
# build-win/kv31ctl-VERSION-windows-x64.zip with a short text on their use and two scripts to
# double-click: the web page (kv31ctl-serve.cmd) and a simulated module (kv31sim-demo.cmd).
# Usage: scripts/windows.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --for windows --packages-only

build_dir=$(realpath -m "${1:-build-win}")
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DKV31_STRICT_WARNINGS=ON >/dev/null
cmake --build "$build_dir" --target kv31ctl kv31sim
x86_64-w64-mingw32-strip "$build_dir/ctl/kv31ctl.exe" "$build_dir/simulator/kv31sim.exe"

version=$(sed -nE 's/^project\(kv31tool VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
name=kv31ctl-$version-windows-x64
mkdir "$stage/$name"
cp "$build_dir/ctl/kv31ctl.exe" "$build_dir/simulator/kv31sim.exe" "$stage/$name/"
# The text on their use and the scripts, with Windows line ends (cmd.exe misreads labels and
# blocks in a script with Unix ones). data/windows/README.txt is held by a test to what
# kv31ctl --help says.
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' data/windows/README.txt >"$stage/$name/README.txt"
for script in kv31ctl-serve.cmd kv31sim-demo.cmd; do
  sed -e 's/$/\r/' "data/windows/$script" >"$stage/$name/$script"
done
# What the page looks like, as README.txt shows it.
cp data/screenshots/page.png "$stage/$name/page.png"
rm -f "$build_dir/$name.zip"
(cd "$stage" && zip -qr "$build_dir/$name.zip" "$name")
echo "$build_dir/$name.zip: $(unzip -l "$build_dir/$name.zip" | tail -1 | awk '{print $1}') bytes, $(unzip -Z1 "$build_dir/$name.zip" | tr '\n' ' ')"
