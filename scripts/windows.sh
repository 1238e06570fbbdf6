#!/usr/bin/env bash
# Builds kv31ctl for 64-bit Windows with Debian's mingw-w64 (statically linked: one .exe, no
# runtime to install) and packs it into build-win/kv31ctl-VERSION-windows-x64.zip with a short
# text on its use. Usage: scripts/windows.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --for windows --packages-only

build_dir=$(realpath -m "${1:-build-win}")
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DKV31_STRICT_WARNINGS=ON >/dev/null
cmake --build "$build_dir" --target kv31ctl
x86_64-w64-mingw32-strip "$build_dir/ctl/kv31ctl.exe"

version=$(sed -nE 's/^project\(kv31tool VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
name=kv31ctl-$version-windows-x64
mkdir "$stage/$name"
cp "$build_dir/ctl/kv31ctl.exe" "$stage/$name/"
sed 's/$/\r/' >"$stage/$name/README.txt" <<TEXT
kv31ctl $version for Windows (64-bit)

kv31ctl scripts the KV31-P analog output module on a serial port (COM1 to COM100) or behind an
Ethernet gateway. Unpack this folder anywhere and run kv31ctl.exe from a command prompt or
PowerShell; nothing needs installing.

    kv31ctl --help
    kv31ctl scan
    kv31ctl --port 3 get id baud
    kv31ctl --port 3 set output1 5V
    kv31ctl --port tcp://192.0.2.10 --station 5 dump --json > module.json

--port 3 is COM3 (Device Manager lists the port of a USB adapter under "Ports (COM & LPT)").
A port another program holds is reported busy: Windows gives a port to one program at a time.
The restart and reset keys are read from %APPDATA%\\kv31tool\\kv31tool.ini ([Module]
RestartKey=..., ResetKey=...), or given with --restart-key and --reset-key.
TEXT
rm -f "$build_dir/$name.zip"
(cd "$stage" && zip -qr "$build_dir/$name.zip" "$name")
echo "$build_dir/$name.zip: $(unzip -l "$build_dir/$name.zip" | tail -1 | awk '{print $1}') bytes, $(unzip -Z1 "$build_dir/$name.zip" | tr '\n' ' ')"
