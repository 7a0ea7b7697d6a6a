#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the Debian packages of the build (cpack) and checks them: the files of each
# (dpkg-deb -c), their dependencies, and lintian (lintian.suppress: the exceptions).
#   check-packages.sh BUILD_DIR SOURCE_DIR LIBDIR WITH_HOST
set -euo pipefail
build=$1 src=$2 libdir=$3 with_host=$4
out=$(mktemp -d "$build/package-check.XXXXXX")
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out") >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail cpack; }

# package: files it must hold
expect=(
  "libkolvsys1: ./usr/$libdir/libkolvsys.so.1 ./usr/$libdir/libkolvsys.so.1.0.0 ./usr/sbin/kolv-netctl ./usr/libexec/kolvsys/udhcpc.script ./usr/libexec/kolvsys/dhclient6.script ./usr/lib/systemd/system/kolv-netboot.service"
  "libkolvsys-dev: ./usr/$libdir/libkolvsys.so ./usr/include/kolv/kolv_webapi.h ./usr/include/kolv/kolv_sys.h ./usr/include/kolv/kolv_sys_status.h ./usr/$libdir/pkgconfig/kolvsys.pc ./usr/$libdir/cmake/kolvsys/kolvsys-config.cmake"
  "kolv-webapi-macclone: ./usr/$libdir/kolv-webapi/libwebapi-MacClone.so"
  "kolv-webapi-netstatus: ./usr/$libdir/kolv-webapi/libwebapi-NetworkStatus.so"
)
[ "$with_host" = ON ] && expect+=(
  "kolv-webapid: ./usr/sbin/kolv-webapid ./usr/bin/kolv-webapi ./usr/lib/systemd/system/kolv-webapid.service"
  "kolv-webapi-www: ./usr/share/kolv-webapi/www/index.html ./usr/share/kolv-webapi/www/app.js"
)
debs=()
for line in "${expect[@]}"; do
  pkg=${line%%:*}
  deb=$(ls "$out/${pkg}_"*.deb 2>/dev/null) || fail "no package $pkg"
  debs+=("$deb")
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in ${line#*:}; do
    grep -qxF "$f" <<<"$contents" || fail "$pkg lacks $f"
  done
  strays=$(grep -v -e '^\./usr/' -e '^\./$' <<<"$contents" || true)
  [ -z "$strays" ] || fail "$pkg installs outside /usr: $strays"
  echo "$pkg: $(grep -vc '/$' <<<"$contents") files, Depends: $(dpkg-deb -f "$deb" Depends)"
done
# Every other package is a module's (kolv_install_module): its .so in the module folder.
for deb in "$out"/*.deb; do
  [[ " ${debs[*]} " == *" $deb "* ]] && continue
  pkg=$(dpkg-deb -f "$deb" Package)
  [[ $pkg == kolv-webapi-* ]] || fail "unexpected package $pkg"
  dpkg-deb -c "$deb" | awk '{print $6}' | grep "^\./usr/$libdir/kolv-webapi/[^/]*\.so$" >/dev/null ||
    fail "$pkg holds no module"
  debs+=("$deb")
  echo "$pkg: a module, Depends: $(dpkg-deb -f "$deb" Depends)"
done

# dpkg-shlibdeps found the libraries; the module needs the system library of this build.
dpkg-deb -f "$out"/kolv-webapi-macclone_*.deb Depends | grep -q 'libkolvsys1 (= ' || fail "module: no libkolvsys1"
dpkg-deb -f "$out"/kolv-webapi-macclone_*.deb Depends | grep -q 'libjsoncpp25' || fail "module: no libjsoncpp25"
dpkg-deb -f "$out"/libkolvsys1_*.deb Depends | grep -q 'libc6' || fail "libkolvsys1: no libc6"
[ "$with_host" = ON ] && { dpkg-deb -f "$out"/kolv-webapid_*.deb Depends | grep -q libmicrohttpd || fail "kolv-webapid: no libmicrohttpd"; }

rc=0
# lintian keeps temporary files of its own; they go with the check's folder.
lint=$(TMPDIR="$out" lintian --fail-on error,warning --suppress-tags-from-file "$src/packaging/lintian.suppress" "${debs[@]}" 2>&1) || rc=$?
grep -v 'running with root privileges' <<<"$lint" || true
[ "$rc" = 0 ] || fail "lintian"
echo "lintian: clean but for the exceptions in lintian.suppress"
