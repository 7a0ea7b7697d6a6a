#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a staging folder (DESTDIR) and checks what landed: every file
# under the prefix but the configuration files of sysconfdir, no RUNPATH into the build tree; builds the example module against
# the staged package; with the host, starts the staged host with the staged modules
# and page on loopback and calls it with the staged client.
#   check-install.sh BUILD_DIR SOURCE_DIR PREFIX LIBDIR WITH_HOST [TOOLCHAIN_FILE [PREFIX_PATH]]
set -euo pipefail
build=$1 src=$2 prefix=$3 libdir=$4 with_host=$5 toolchain=${6:-} prefix_path=${7:-}
stage=$(mktemp -d "$build/install-check.XXXXXX")
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$stage"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$stage/root cmake --install "$build" >/dev/null
root=$stage/root$prefix

# Outside the prefix only the configuration files of sysconfdir (-DKOLV_INSTALL_SYSCONF).
sysconf="./etc/init.d/kolv-netboot ./etc/kolvnet.conf"
[ "$with_host" = ON ] && sysconf+=" ./etc/init.d/kolv-webapid ./etc/default/kolv-webapid"
outside=$(cd "$stage/root" && { find . ! -type d | grep -v "^\.$prefix/" | grep -vxF -e "${sysconf// /$'\n'}" || true; })
[ -z "$outside" ] || fail "installed outside $prefix: $outside"
for f in "$root/$libdir/libkolvsys.so.1" "$root/sbin/kolv-netctl" "$root/libexec/kolvsys/udhcpc.script" "$root/libexec/kolvsys/dhclient6.script" \
         "$root/lib/systemd/system/kolv-netboot.service" \
         "$root/include/kolv/kolv_webapi.h" "$root/include/kolv/kolv_sys.h" "$root/include/kolv/kolv_sys_status.h" \
         "$root/$libdir/pkgconfig/kolvsys.pc" "$root/$libdir/cmake/kolvsys/kolvsys-config.cmake" \
         "$root/$libdir/kolv-webapi/libwebapi-MacClone.so" "$root/$libdir/kolv-webapi/libwebapi-NetworkStatus.so"; do
  [ -e "$f" ] || fail "not installed: ${f#"$stage/root"}"
done
while IFS= read -r -d '' f; do
  if head -c 4 "$f" | grep -q ELF; then
    dyn=$(readelf -d "$f" 2>/dev/null | grep -E 'RPATH|RUNPATH' || true)
    [ -z "$dyn" ] || fail "${f#"$stage/root"} keeps a run path: $dyn"
  fi
done < <(find "$stage/root" -type f -print0)
echo "installed $(find "$stage/root" ! -type d | wc -l) files under $prefix, no run paths"

# The boot unit runs the installed kolv-netctl, and systemd takes it as it is.
unit=$root/lib/systemd/system/kolv-netboot.service
grep -qx "ExecStart=$prefix/sbin/kolv-netctl boot" "$unit" || fail "kolv-netboot.service runs: $(grep ExecStart "$unit")"
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify --root="$stage/root" "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
fi
# The boot's init script runs kolv-netctl boot (here a stand-in that records its
# arguments) and fails when it fails.
cat >"$stage/netctl" <<EOF
#!/bin/sh
echo "\$*" >>"$stage/netctl.args"
exit "\$(cat "$stage/netctl.rc")"
EOF
chmod +x "$stage/netctl"
sed -e "s|^NETCTL=.*|NETCTL=$stage/netctl|" "$build/kolv-netboot.init" >"$stage/netboot.init"
echo 0 >"$stage/netctl.rc"
sh "$stage/netboot.init" start >/dev/null || fail "boot init script: start"
[ "$(cat "$stage/netctl.args")" = boot ] || fail "boot init script ran: kolv-netctl $(cat "$stage/netctl.args")"
echo 1 >"$stage/netctl.rc"
if sh "$stage/netboot.init" start >/dev/null; then fail "boot init script: start succeeded although the boot failed"; fi
sh "$stage/netboot.init" stop || fail "boot init script: stop"
[ "$(wc -l <"$stage/netctl.args")" = 2 ] || fail "boot init script: stop ran kolv-netctl"
echo "boot unit and init script: kolv-netctl boot"

# The example module, against the staged package only.
cmake -S "$src/examples/hello-module" -B "$stage/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root${prefix_path:+;$prefix_path}" -DCMAKE_INSTALL_PREFIX="$prefix" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >"$stage/example.log" 2>&1 ||
  { cat "$stage/example.log"; fail "example module: configure"; }
grep -q "kolvsys_DIR:PATH=$root/" "$stage/example/CMakeCache.txt" || fail "example found another kolvsys"
cmake --build "$stage/example" >>"$stage/example.log" 2>&1 || { cat "$stage/example.log"; fail "example module: build"; }
DESTDIR=$stage/root cmake --install "$stage/example" >/dev/null
[ -e "$root/$libdir/kolv-webapi/libwebapi-Hello.so" ] || fail "example module not in the module folder"
echo "example module built against the staged package"
if [ -z "$toolchain" ]; then
  # The same without CMake, through kolvsys.pc (its prefix moved to the staging folder).
  mkdir "$stage/pc"
  sed "s|^prefix=.*|prefix=$root|" "$root/$libdir/pkgconfig/kolvsys.pc" >"$stage/pc/kolvsys.pc"
  flags=$(PKG_CONFIG_PATH=$stage/pc pkg-config --cflags --libs kolvsys) || fail "pkg-config kolvsys"
  # shellcheck disable=SC2086 # the flags are words
  c++ -std=c++17 -shared -fPIC -o "$stage/hello.so" "$src/examples/hello-module/hello_module.cc" $flags ||
    fail "example module through pkg-config: $flags"
  echo "example module built through kolvsys.pc"
fi

[ "$with_host" = ON ] || exit 0

# The whole text first: grep -q ends at its match, and a pipe would take the rest as a
# failure (SIGPIPE, under pipefail).
help=$("$root/sbin/kolv-webapid" --help) || fail "kolv-webapid --help"
grep -q "default $prefix/$libdir/kolv-webapi)" <<<"$help" ||
  fail "kolv-webapid --help names no installed module folder"
export LD_LIBRARY_PATH=$root/$libdir
# An account of this check's own: the password hashed by the installed host (on stdin),
# the client logs in with it.
(umask 077 && printf '%s\n' "install check $RANDOM$RANDOM" >"$stage/password" &&
  printf 'admin:%s\n' "$("$root/sbin/kolv-webapid" --hash-password <"$stage/password")" >"$stage/passwd") ||
  fail "kolv-webapid --hash-password"
"$root/sbin/kolv-webapid" --port 0 --modules "$root/$libdir/kolv-webapi" --auth-file "$stage/passwd" \
  --www "$root/share/kolv-webapi/www" >"$stage/host.out" 2>"$stage/host.log" &
host_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$stage/host.out" && break
  kill -0 "$host_pid" 2>/dev/null || { cat "$stage/host.log"; fail "the installed host exited"; }
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$stage/host.out")
[ -n "$url" ] || fail "the installed host did not listen"
client=$root/bin/kolv-webapi
login=(--json --user admin --password-file "$stage/password")

out=$("$client" --url "$url" "${login[@]}" call KOLV.Example.Hello 1 greet '{"name":"router"}') || fail "greet: $out"
[[ $out == *'"greeting" : "Hello, router"'* || $out == *'"greeting":"Hello, router"'* ]] || fail "greet answered: $out"
rc=0; out=$("$client" --url "$url" "${login[@]}" call KOLV.Core.Network.MACClone 1 get '{}') || rc=$?
[[ $rc == 1 && $out == *4302* && $out == *ifname* ]] || fail "MACClone get without ifname answered ($rc): $out"

port=${url##*:}
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&3
page=$(cat <&3)
exec 3<&-
title=$(grep -o '<title>[^<]*' "$root/share/kolv-webapi/www/index.html")
[[ $page == HTTP/1.?" 200"* && $page == *"$title"* ]] ||
  fail "the installed page was not served: ${page:0:200}"
echo "installed host answered from $url: example module, MAC clone module, page"

# The init script for BusyBox-style appliances, pointed at the staged host, a pid file,
# a state folder and an options file of this check's own: HTTPS on the certificate
# that the host makes there.
if kill "$host_pid"; then wait "$host_pid" 2>/dev/null || true; fi
host_pid=
port=$((20000 + RANDOM % 20000))
echo "KOLV_WEBAPID_OPTS=\"--port $port --modules $root/$libdir/kolv-webapi\"" >"$stage/defaults"
sed -e "s|^DAEMON=.*|DAEMON=$root/sbin/kolv-webapid|" -e "s|^PIDFILE=.*|PIDFILE=$stage/webapid.pid|" \
    -e "s|^AUTH_FILE=.*|AUTH_FILE=$stage/passwd|" \
    -e "s|/etc/default/kolv-webapid|$stage/defaults|g" -e "s|/var/lib/kolv-webapid|$stage/state|g" \
    "$build/kolv-webapid.init" >"$stage/init"
sh "$stage/init" start >/dev/null || fail "init script: start"
host_pid=$(cat "$stage/webapid.pid")
for _ in $(seq 100); do
  out=$("$client" --url "https://127.0.0.1:$port" --cacert "$stage/state/tls-cert.pem" "${login[@]}" \
    call KOLV.Example.Hello 1 greet '{"name":"init"}' 2>&1) && break
  sleep 0.1
done
[[ $out == *"Hello, init"* ]] || fail "host started by the init script answered: $out"
[ "$(sh "$stage/init" status)" = running ] || fail "init script: status while running"
sh "$stage/init" stop >/dev/null || fail "init script: stop"
for _ in $(seq 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "init script: the host still runs after stop"
host_pid=
rc=0; sh "$stage/init" status >/dev/null || rc=$?
[ "$rc" = 3 ] || fail "init script: status after stop gave $rc"
[ "$(stat -c %a "$stage/state/tls-key.pem")" = 600 ] || fail "init script: the TLS key is not mode 0600"
echo "init script: start, status, stop (HTTPS on the host's own certificate)"

