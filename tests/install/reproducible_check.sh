#!/usr/bin/env bash
# Builds the Debian package twice from this tree and compares the two .deb files byte for byte. The
# second build differs from the first wherever a build could leak into the package: another folder
# name, umask 077 instead of 022 (but for cpack), the compiler's own output rather than ccache's
# copy of the first one, and a year later (through faketime, when it is installed). Exits 0 when they
# are identical; otherwise prints the first difference (with diffoscope when it is installed, else the
# first differing byte, the first differing entries of the archives' listings, the files whose
# checksums differ, and the first differing file) and exits 1. The copies are the tree's files as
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
# relative ones) serves the first build, after the package check, from its cache; the second one
# goes without it.
export CCACHE_BASEDIR=$source_dir

# build_one NAME UMASK [COMMAND...]: copies the tree's files to $scratch/NAME and packages it there,
# under UMASK, each step run through COMMAND (a time shift, say).
build_one() {
  local copy=$scratch/$1 mask=$2
  shift 2
  mkdir -p "$copy"
  git ls-files -z --cached --others --exclude-standard | grep -zv '^build' |
    tar --null -T - -cf - | tar -xf - -C "$copy"
  (
    umask "$mask"
    cd "$copy"
    "$@" cmake -S . -B build-package -G Ninja -DTARNU_WERROR=ON -DTARNU_BUILD_TESTS=OFF \
      -DTARNU_SYSTEM_MANIFESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
    "$@" cmake --build build-package -j"$(nproc)" >/dev/null
    # cpack writes the .deb's own members (control.tar.gz, data.tar.gz) with the umask's modes: it
    # packages under 022, as dpkg-buildpackage sets it. What is inside them does not depend on it.
    umask 022
    cd build-package && "$@" cpack -G DEB >/dev/null
  )
  ls "$copy"/build-package/tarnu-native-host_*.deb
}

later=(env CCACHE_DISABLE=1)
if command -v faketime >/dev/null; then
  later+=(faketime -f +400d)
else
  echo "reproducible_check: faketime is not installed; both builds are of today (apt-get install faketime)"
fi
first=$(build_one first 022)
second=$(build_one second-elsewhere 077 "${later[@]}")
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
  # The checksums name the files whose contents differ.
  diff <(dpkg-deb -I "$first" md5sums) <(dpkg-deb -I "$second" md5sums) | head -n 4 >&2 || true
  dpkg-deb -R "$first" "$scratch/first.unpacked"
  dpkg-deb -R "$second" "$scratch/second.unpacked"
  diff -rq --no-dereference "$scratch/first.unpacked" "$scratch/second.unpacked" | head -n 1 >&2 || true
fi
exit 1
