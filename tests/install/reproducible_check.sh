#!/usr/bin/env bash
# Builds the Debian package twice from this tree, in two folders of different names, at two times and
# under two umasks (cpack itself under 022, as dpkg-buildpackage runs it), and compares the two .deb
# files byte for byte. Exits 0 when they are identical; otherwise prints the first difference (with
# diffoscope when it is installed, else the first differing byte, then the first differing entry of
# the archives' listings or the first differing file) and exits 1. The copies are the tree's files as
# they are now (committed or not), under SCRATCH_DIR (default: build-reproducible/), each built in a
# folder named build-package as package_check.sh does.
# Usage: reproducible_check.sh [SCRATCH_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
scratch=${1:-build-reproducible}
rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(realpath "$scratch")

# Both copies lie inside this tree, so ccache (which rewrites paths under its base folder into
# relative ones) serves the second build, and the first one after the package check, from its cache.
export CCACHE_BASEDIR=$source_dir

# build_one NAME UMASK: copies the tree's files to $scratch/NAME and packages it there.
build_one() {
  local copy=$scratch/$1
  mkdir -p "$copy"
  git ls-files -z --cached --others --exclude-standard | grep -zv '^build' |
    tar --null -T - -cf - | tar -xf - -C "$copy"
  (
    umask "$2"
    cd "$copy"
    cmake -S . -B build-package -G Ninja -DTARNU_WERROR=ON -DTARNU_BUILD_TESTS=OFF \
      -DTARNU_SYSTEM_MANIFESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-package -j"$(nproc)" >/dev/null
    # cpack gives the .deb's members the modes of the files it writes them from: it packages under
    # umask 022, as dpkg-buildpackage sets it (the installed files' modes do not depend on it).
    umask 022
    cd build-package && cpack -G DEB >/dev/null
  )
  ls "$copy"/build-package/tarnu-native-host_*.deb
}

first=$(build_one first 022)
second=$(build_one second-elsewhere 002)
if cmp -s "$first" "$second"; then
  echo "reproducible_check: identical: $(basename "$first") ($(stat -c %s "$first") bytes, sha256 $(sha256sum <"$first" | cut -c1-16)…)"
  exit 0
fi

echo "reproducible_check: the two packages differ" >&2
cmp "$first" "$second" >&2 || true
if command -v diffoscope >/dev/null; then
  diffoscope "$first" "$second" 2>&1 | head -n 60 >&2 || true
else
  # Without diffoscope: the archives' listings (names, modes, owners, sizes, times), then the files.
  for part in ctrl data; do
    for n in first second; do
      deb=$first
      [[ $n == second ]] && deb=$second
      if [[ $part == ctrl ]]; then
        dpkg-deb --ctrl-tarfile "$deb" | tar -tv --full-time >"$scratch/$n.$part.list"
      else
        dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time >"$scratch/$n.$part.list"
      fi
    done
    diff "$scratch/first.$part.list" "$scratch/second.$part.list" | head -n 4 >&2 || true
  done
  dpkg-deb -R "$first" "$scratch/first.unpacked"
  dpkg-deb -R "$second" "$scratch/second.unpacked"
  diff -rq --no-dereference "$scratch/first.unpacked" "$scratch/second.unpacked" | head -n 1 >&2 || true
fi
exit 1
