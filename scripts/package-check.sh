#!/usr/bin/env bash
# Builds the Debian package in BUILD_DIR (build by default) and checks it: its files, its
# computed dependencies, the desktop entry and the AppStream metainfo, that apt can install
# it here, and that the packaged programs run.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
cmake --build "$build_dir" --target package >/dev/null
deb=$(ls "$build_dir"/kv31tool_*.deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/kv31tool usr/bin/kv31ctl usr/bin/kv31sim \
         usr/share/applications/kv31tool.desktop \
         usr/share/metainfo/com.example.kv31tool.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/kv31tool.svg \
         usr/share/icons/hicolor/16x16/apps/kv31tool.png \
         usr/share/icons/hicolor/48x48/apps/kv31tool.png \
         usr/share/icons/hicolor/256x256/apps/kv31tool.png; do
  [[ -e $work/root/$f ]] || fail "missing $f"
done

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ $recommends == *fonts-wqy-zenhei* ]] || fail "CJK fonts are not recommended: $recommends"
[[ $recommends == *qt6-translations-l10n* ]] || fail "Qt's translations are not recommended: $recommends"

desktop-file-validate "$work/root/usr/share/applications/kv31tool.desktop"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/com.example.kv31tool.metainfo.xml" >/dev/null \
  || appstreamcli validate --no-net --explain "$work/root/usr/share/metainfo/com.example.kv31tool.metainfo.xml"

# apt resolves every dependency from Debian's own packages.
if [[ $(id -u) -eq 0 ]]; then
  if ! apt-get install -s -qq "./$deb" >/dev/null 2>&1; then
    apt-get update -qq
    apt-get install -s -qq "./$deb" >/dev/null || fail "apt cannot install $deb"
  fi
fi

"$work/root/usr/bin/kv31ctl" --help >/dev/null || fail "the packaged kv31ctl does not run"
"$work/root/usr/bin/kv31sim" --help >/dev/null || fail "the packaged kv31sim does not run"
echo "package check: $(basename "$deb") passed ($(dpkg-deb -c "$deb" | grep -c -v '/$') files; Depends: $depends)"
