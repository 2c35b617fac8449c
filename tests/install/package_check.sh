#!/usr/bin/env bash
# Builds the Debian package as a distribution would (a release build of the program alone, system
# manifests on, prefix /usr), lists it, unpacks it into a scratch root and checks what is there: the
# program runs, the man page, completions and README are where the system looks, every manifest
# names the installed program, and nothing of the tests came along. Then `cmake --install --prefix`
# of the test build into another scratch folder.
# Usage: package_check.sh PACKAGE_BUILD_DIR TEST_BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
pkg_build=${1:?package build folder}
test_build=${2:?test build folder}

fail() {
  echo "package_check: $*" >&2
  exit 1
}

cmake -S . -B "$pkg_build" -G Ninja -DTARNU_WERROR=ON -DTARNU_BUILD_TESTS=OFF -DTARNU_SYSTEM_MANIFESTS=ON \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$pkg_build" -j"$(nproc)"
rm -f "$pkg_build"/tarnu-native-host_*.deb
(cd "$pkg_build" && cpack -G DEB >/dev/null)
debs=("$pkg_build"/tarnu-native-host_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made no single package: ${debs[*]}"
deb=${debs[0]}
echo "package_check: $deb"
dpkg-deb -I "$deb" | sed -n '/Package:/,$p'
dpkg-deb -c "$deb" | tee "$pkg_build/contents.txt"

version=$(sed -n 's/^project(tarnu-native-host VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "the package's version is not $version"
! grep -Eq 'tarnu-app-sim|tarnu_tests|tarnu_e2e|_bench' "$pkg_build/contents.txt" || fail "tests or tools were packaged"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
[[ $("$root/usr/bin/tarnu-native-host" --version) == "tarnu-native-host $version" ]] || fail "--version"
# The dependencies are computed from the program: a dynamically linked one needs libc6, a static one
# (the release build links statically for a quicker start) needs nothing.
if readelf -d "$root/usr/bin/tarnu-native-host" | grep -q '(NEEDED)'; then
  dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no computed dependencies: $(dpkg-deb -f "$deb" Depends)"
else
  [[ -z $(dpkg-deb -f "$deb" Depends) ]] || fail "a static program with dependencies: $(dpkg-deb -f "$deb" Depends)"
fi
file "$root/usr/bin/tarnu-native-host" | grep -q ', stripped' || fail "the program is not stripped"
for f in usr/share/man/man1/tarnu-native-host.1.gz usr/share/bash-completion/completions/tarnu-native-host \
  usr/share/zsh/vendor-completions/_tarnu-native-host usr/share/fish/vendor_completions.d/tarnu-native-host.fish \
  usr/share/doc/tarnu-native-host/README.md; do
  [[ -s $root/$f ]] || fail "missing /$f"
done
man -l "$root/usr/share/man/man1/tarnu-native-host.1.gz" 2>/dev/null | grep -q 'doctor' || fail "the man page does not render"
manifests=0
for dir in etc/opt/chrome etc/opt/chrome_for_testing etc/chromium etc/opt/edge usr/lib/mozilla; do
  m=$root/$dir/native-messaging-hosts/dev.tarnu.host.json
  [[ -f $m ]] || fail "missing /$dir/native-messaging-hosts/dev.tarnu.host.json"
  grep -q '^  "path": "/usr/bin/tarnu-native-host",$' "$m" || fail "$m does not name /usr/bin/tarnu-native-host"
  manifests=$((manifests + 1))
done

# cmake --install of the ordinary build into a scratch prefix: the program (stripped), and no manifests.
prefix=$root/prefix
cmake --install "$test_build" --prefix "$prefix" --strip >/dev/null
[[ -x $prefix/bin/tarnu-native-host ]] || fail "cmake --install put no program in $prefix/bin"
[[ -s $prefix/share/man/man1/tarnu-native-host.1.gz ]] || fail "cmake --install put no man page"
! find "$prefix" -name 'tarnu-app-sim' -o -name '*.json' | grep -q . || fail "cmake --install put more than the program"
echo "package_check: passed ($manifests manifests, $(wc -l <"$pkg_build/contents.txt") entries)"
