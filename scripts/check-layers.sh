#!/usr/bin/env bash
# Checks that every folder uses only the folders README's "Where things are" table lets it use:
# the project libraries its CMake link lines name, and the project headers its sources include.
# Also that the folders kv31ctl and kv31sim are built from link no Qt library.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=()   # folder -> space-separated folders it may use
declare -A libfolder=() # library -> folder
folders=()

# The table: | `folder` | what it holds | may use |, its rows in the order a reader meets them.
while IFS= read -r row; do
  folder=$(sed -E 's/^\| `([^`]+)`.*/\1/' <<<"$row")
  uses=$(awk -F'|' '{print $(NF-1)}' <<<"$row" | sed -E 's/^ +| +$//g')
  [[ $uses == nothing ]] && uses=""
  folders+=("$folder")
  allowed[$folder]=$(tr ',' ' ' <<<"$uses" | tr -s ' ')
done < <(sed -n '/^## Where things are/,/^## /p' README.md | grep -E '^\| `')

for folder in "${folders[@]}"; do
  [[ -f $folder/CMakeLists.txt ]] || continue
  for lib in $(grep -ohE 'add_library\(kv_[a-z_]+' "$folder/CMakeLists.txt" | sed 's/add_library(//'); do
    libfolder[$lib]=$folder
  done
done

fail=0
complain() { echo "check-layers: $*" >&2; fail=1; }
may_use() { # folder used-folder
  [[ $1 == "$2" ]] && return 0
  for f in ${allowed[$1]}; do
    [[ $f == "$2" || src/$f == "$2" ]] && return 0
  done
  return 1
}

for folder in "${folders[@]}"; do
  [[ -f $folder/CMakeLists.txt && $folder != tests && $folder != fuzz && $folder != bench ]] || continue
  # Link lines: every kv_ library named must live in an allowed folder.
  for lib in $(tr '\n' ' ' <"$folder/CMakeLists.txt" | grep -oE 'target_link_libraries\([^)]*\)' | grep -oE 'kv_[a-z_]+' | sort -u); do
    owner=${libfolder[$lib]:-}
    [[ -n $owner ]] || continue
    may_use "$folder" "$owner" || complain "$folder links $lib from $owner, which the README table does not let it use"
  done
  # Includes: every project header must come from the folder itself or an allowed one, and a
  # folder whose headers are included must be named on a link line (not reached by chance).
  linked=" "
  for lib in $(tr '\n' ' ' <"$folder/CMakeLists.txt" | grep -oE 'target_link_libraries\([^)]*\)' | grep -oE 'kv_[a-z_]+' | sort -u); do
    linked+="${libfolder[$lib]:-} "
  done
  for file in "$folder"/*.cpp "$folder"/*.h; do
    [[ -e $file ]] || continue
    for header in $(grep -ohE '^#include "[^"]+"' "$file" | sed -E 's/#include "(.*)"/\1/'); do
      owner=""
      for f in "${folders[@]}"; do
        [[ -f $f/$header ]] && { owner=$f; break; }
      done
      [[ -n $owner ]] || continue
      may_use "$folder" "$owner" || complain "$file includes $header from $owner, which the README table does not let $folder use"
      [[ $owner == "$folder" || $linked == *" $owner "* ]] || complain "$file includes $header from $owner, but no link line of $folder names a library of $owner"
    done
  done
done

# kv31ctl and kv31sim start like C tools and run where Qt is not installed: no library they
# link, directly or through another library, links Qt.
declare -A linksOf=() # target -> what its link lines name
for folder in "${folders[@]}"; do
  [[ -f $folder/CMakeLists.txt ]] || continue
  while read -r target rest; do
    linksOf[$target]+=" $rest"
  done < <(tr '\n' ' ' <"$folder/CMakeLists.txt" | grep -oE 'target_link_libraries\([^)]*\)' |
           sed -E 's/^target_link_libraries\(//; s/\)$//; s/ (PUBLIC|PRIVATE|INTERFACE)( |$)/ /g')
done
for program in kv31ctl kv31sim; do
  [[ -n ${linksOf[$program]:-} ]] || { complain "no link line for $program"; continue; }
  declare -A seen=()
  todo=("$program")
  while ((${#todo[@]})); do
    target=${todo[0]}
    todo=("${todo[@]:1}")
    for used in ${linksOf[$target]:-}; do
      [[ $used == Qt6::* ]] && complain "$program links Qt through $target ($used)"
      [[ $used == kv_* && -z ${seen[$used]:-} ]] && { seen[$used]=1; todo+=("$used"); }
    done
  done
  unset seen
done

((fail == 0)) && echo "check-layers: the README table and the link lines and includes agree (${#folders[@]} folders)"
exit $fail
