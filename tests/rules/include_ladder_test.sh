#!/usr/bin/env bash
# The folders of src/ stand on floors; a file includes from its own folder and from floors below its
# own, never from above or from a neighbour on the same floor:
#
#   main
#   doctor                              (checks the manifests and the app: uses the modes below)
#   cli, mcp, host, registration        (the modes)
#   control                             (the app's HTTP interface)
#   protocol                            (native-messaging frames)
#   log, json
#   util
#
# A folder not on the ladder fails too: a new one is placed here first.
# Usage: include_ladder_test.sh [SRC_DIR]   (default: src/ of this clone). Then it proves itself on
# a scratch tree that breaks the rule.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)

floor_of() {
  case $1 in
    main) echo 0 ;;
    doctor) echo 1 ;;
    cli | mcp | host | registration) echo 2 ;;
    control) echo 3 ;;
    protocol) echo 4 ;;
    log | json) echo 5 ;;
    util) echo 6 ;;
    *) echo "" ;;
  esac
}

# Prints one line per broken rule; returns 1 when there is any.
check() {
  local src=$1 broken=0 file folder target line from to
  while IFS= read -r -d '' file; do
    folder=${file#"$src"/}
    folder=${folder%%/*}
    from=$(floor_of "$folder")
    if [[ -z $from ]]; then
      echo "$file: the folder $folder/ has no floor on the ladder"
      broken=1
      continue
    fi
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%/*}
      [[ $target == "$folder" ]] && continue
      to=$(floor_of "$target")
      [[ -z $to ]] && continue # not one of ours (a system or generated header of no folder)
      if ((to <= from)); then
        echo "$file: includes ${line#*\"} from $target/, which is not below $folder/"
        broken=1
      fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$file" | sed 's/"[^"]*$/"/; s/^[^"]*"/"/; s/"$//')
  done < <(find "$src" -mindepth 2 -type f \( -name '*.cc' -o -name '*.h' -o -name '*.h.in' \) -print0 | sort -z)
  return $broken
}

src=${1:-$here/src}
[[ -d $src/main && -d $src/util ]] || { echo "include_ladder: no source tree at $src" >&2; exit 1; }
if ! report=$(check "$src"); then
  echo "include_ladder: broken:" >&2
  echo "$report" >&2
  exit 1
fi
echo "include_ladder: $(find "$src" -mindepth 2 -type f \( -name '*.cc' -o -name '*.h' \) | wc -l) files keep the ladder"

# The check itself: an upward include, a neighbour's include and an unplaced folder are each caught,
# and a downward one is not.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{main,util,control,cli,mcp,extra}
printf '#include "util/fd.h"\n#include "control/http.h"\n' >"$scratch/cli/ok.cc"
[[ -z $(check "$scratch" | grep -v '^.*/extra/') ]] || { echo "include_ladder: a downward include was refused" >&2; exit 1; }
printf '#include "cli/ok.h"\n' >"$scratch/control/up.cc"
printf '  #  include "mcp/x.h"  // a neighbour\n' >"$scratch/cli/side.cc"
printf 'int x;\n' >"$scratch/extra/new.cc"
report=$(check "$scratch" || true)
for expected in "control/up.cc: includes cli/ok.h" "cli/side.cc: includes mcp/x.h" "extra/ has no floor"; do
  grep -qF "$expected" <<<"$report" || { echo "include_ladder: the check missed: $expected" >&2; exit 1; }
done
