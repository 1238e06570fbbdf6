#!/usr/bin/env bash
# Builds the two Debian packages in BUILD_DIR (build by default) and checks them: lintian finds
# no error and no warning; each holds its files (manual pages readable with man and naming every
# option of --help, the bash completion, copyright and changelog); the computed dependencies
# (kv31ctl's without Qt's GUI, neither directly nor through what it pulls in); the desktop entry
# and the AppStream metainfo; that apt can install them here; that the packaged programs run.
# Needs what scripts/setup.sh --for package installs.
set -euo pipefail
cd "$(dirname "$0")/.."

# Once kv31ctl and kv31sim link no Qt at all, set this to 1: kv31ctl's package may then depend
# on no libqt6 library whatever.
ctl_without_qt=1

build_dir=${1:-build}
rm -f "$build_dir"/kv31tool_*.deb "$build_dir"/kv31ctl_*.deb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }
cmake --build "$build_dir" --target package >"$work/cpack" 2>&1 || { cat "$work/cpack" >&2; fail "cpack failed"; }
tool_deb=$(ls "$build_dir"/kv31tool_*.deb)
ctl_deb=$(ls "$build_dir"/kv31ctl_*.deb)

# lintian: no error, no warning, and none of its hardening notes (built as Debian builds).
for deb in "$tool_deb" "$ctl_deb"; do
  if ! lintian -I --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1; then
    cat "$work/lintian" >&2
    fail "lintian reports errors or warnings on $(basename "$deb")"
  fi
  if grep -q 'hardening-no-' "$work/lintian"; then
    grep 'hardening-no-' "$work/lintian" >&2
    fail "$(basename "$deb") is built without Debian's hardening"
  fi
done

# What each package holds, and what it must not.
has() { # DEB FILE...
  local deb=$1 root=$work/$(basename "$1" .deb)
  shift
  [[ -d $root ]] || dpkg-deb -x "$deb" "$root"
  for f in "$@"; do
    [[ -e $root/$f ]] || fail "$(basename "$deb") lacks $f"
  done
}
has "$tool_deb" usr/bin/kv31tool usr/share/man/man1/kv31tool.1.gz \
  usr/share/doc/kv31tool/copyright usr/share/doc/kv31tool/changelog.gz \
  usr/share/applications/kv31tool.desktop \
  usr/share/metainfo/com.example.kv31tool.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/kv31tool.svg \
  usr/share/icons/hicolor/16x16/apps/kv31tool.png \
  usr/share/icons/hicolor/48x48/apps/kv31tool.png \
  usr/share/icons/hicolor/256x256/apps/kv31tool.png
has "$ctl_deb" usr/bin/kv31ctl usr/bin/kv31sim \
  usr/share/man/man1/kv31ctl.1.gz usr/share/man/man1/kv31sim.1.gz \
  usr/share/bash-completion/completions/kv31ctl \
  usr/share/doc/kv31ctl/copyright usr/share/doc/kv31ctl/changelog.gz
tool_root=$work/$(basename "$tool_deb" .deb)
ctl_root=$work/$(basename "$ctl_deb" .deb)
[[ -z $(find "$tool_root" -name 'kv31ctl*' -o -name 'kv31sim*') ]] || fail "kv31tool's package holds kv31ctl's files"
[[ -z $(find "$ctl_root" -name 'kv31tool*' ! -path '*/doc/*') ]] || fail "kv31ctl's package holds the window's files"

# Dependencies, computed by dpkg-shlibdeps from each package's own binaries.
tool_depends=$(dpkg-deb -f "$tool_deb" Depends)
ctl_depends=$(dpkg-deb -f "$ctl_deb" Depends)
for lib in libqt6core6 libqt6gui6 libqt6widgets6; do
  [[ $tool_depends == *"$lib"* ]] || fail "kv31tool's Depends lacks $lib: $tool_depends"
done
recommends=$(dpkg-deb -f "$tool_deb" Recommends)
[[ $recommends == *fonts-wqy-zenhei* ]] || fail "CJK fonts are not recommended: $recommends"
[[ $recommends == *qt6-translations-l10n* ]] || fail "Qt's translations are not recommended: $recommends"
refused='libqt6gui6|libqt6widgets6'
((ctl_without_qt)) && refused='libqt6'
if grep -Eq "(^|[ ,])($refused)" <<<"$ctl_depends"; then
  fail "kv31ctl's Depends names a library it must not ($refused): $ctl_depends"
fi
# ... nor through the packages those pull in: what apt would install with it on a bare system.
deps=$(sed -E 's/\([^)]*\)//g; s/[|,]/ /g' <<<"$ctl_depends")
# shellcheck disable=SC2086
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances $deps 2>/dev/null | grep -E '^[a-z0-9]' | sort -u)
[[ -n $closure ]] || fail "apt-cache knows none of kv31ctl's dependencies: $ctl_depends"
if bad=$(grep -Ex "($refused)[a-z0-9.+-]*" <<<"$closure"); then
  fail "kv31ctl's dependencies pull in $(echo $bad)"
fi

desktop-file-validate "$tool_root/usr/share/applications/kv31tool.desktop"
appstreamcli validate --no-net "$tool_root/usr/share/metainfo/com.example.kv31tool.metainfo.xml" >/dev/null \
  || appstreamcli validate --no-net --explain "$tool_root/usr/share/metainfo/com.example.kv31tool.metainfo.xml"

# apt resolves every dependency from Debian's own packages.
if [[ $(id -u) -eq 0 ]]; then
  if ! apt-get install -s -qq "./$tool_deb" "./$ctl_deb" >/dev/null 2>&1; then
    apt-get update -qq
    apt-get install -s -qq "./$tool_deb" "./$ctl_deb" >/dev/null || fail "apt cannot install the packages"
  fi
fi

# The packaged programs run and tell their version; their manual pages render without a
# complaint from man and name every option their --help names.
version=$(dpkg-deb -f "$ctl_deb" Version)
for program in kv31tool kv31ctl kv31sim; do
  root=$ctl_root
  [[ $program == kv31tool ]] && root=$tool_root
  [[ $("$root/usr/bin/$program" --version) == "$program $version" ]] || fail "$program --version does not print $version"
  page=$root/usr/share/man/man1/$program.1.gz
  # Wide and without hyphenation, so that no option is broken across lines.
  text=$(MANWIDTH=1000 LC_ALL=C.UTF-8 man --warnings --nh -l "$page" 2>"$work/man-errors") || fail "man cannot show $page"
  [[ ! -s $work/man-errors ]] || fail "man complains about $program.1: $(cat "$work/man-errors")"
  for option in $("$root/usr/bin/$program" --help | grep -oE -- '(^|[ ,])--[a-z][a-z-]*[a-z]' | tr -d ' ,' | sort -u); do
    grep -q -- "$option" <<<"$text" || fail "$program's manual page lacks $option"
  done
done

echo "package check: $(basename "$tool_deb") and $(basename "$ctl_deb") passed"
echo "  kv31tool Depends: $tool_depends"
echo "  kv31ctl Depends: $ctl_depends"
