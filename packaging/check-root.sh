#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs every Debian package of the build into an isolated root and runs the service
# there as its unit says: an overlay of / (its changes on a tmpfs) in private mount,
# network and PID namespaces, chrooted. dpkg -i of all packages (postinst says that there
# is no account, and nothing starts), the sample /etc/kolvnet.conf read back, an account
# (kolv-webapid --add-user), the
# unit's ExecStart with /etc/default/kolv-webapid, a login with MACClone get and Status
# list over HTTPS on the host's own certificate, the stop, dpkg --purge; then nothing may
# be left but the admin's accounts file and dpkg's own records. The namespaces end with
# the script: every mount and process goes with them.
#   check-root.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${1:-}" != --inside ]; then
  build=$1
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root (dpkg in a chroot, mounts, namespaces)"; exit 77; }
  out=$(mktemp -d "$build/package-root.XXXXXX")
  trap 'rm -rf "$out"' EXIT
  (cd "$build" && cpack -G DEB -B "$out/debs") >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail cpack; }
  unshare --mount --net --pid --fork --propagation private "$0" --inside "$out"
  exit
fi

out=$2
root=$out/root
mkdir -p "$out/layer" "$root"
mount -t tmpfs -o mode=0755 kolv-root-layer "$out/layer"
mkdir "$out/layer/upper" "$out/layer/work"
mount -t overlay kolv-root -o "lowerdir=/,upperdir=$out/layer/upper,workdir=$out/layer/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=0755 kolv-run "$root/run"
mount -t tmpfs -o mode=1777 kolv-tmp "$root/tmp"
mkdir "$root/tmp/debs"
cp "$out"/debs/*.deb "$root/tmp/debs/"
ip link set lo up
# The sample's interfaces.
ip link add eth0 type veth peer name eth1
in_root() { chroot "$root" "$@"; }

# Install: every package, the service enabled but not started without an account.
debs=() packages=()
for d in "$root"/tmp/debs/*.deb; do
  debs+=("/tmp/debs/${d##*/}")
  packages+=("$(dpkg-deb -f "$d" Package)")
done
log=$(in_root dpkg -i "${debs[@]}" 2>&1) || { echo "$log"; fail "dpkg -i"; }
auth=/etc/kolv-webapid/users
grep -qxF "kolv-webapid: no account yet; add one with: kolv-webapid --add-user admin --auth-file $auth" <<<"$log" ||
  { echo "$log"; fail "postinst did not say how to add an account"; }
in_root test -L /etc/systemd/system/multi-user.target.wants/kolv-webapid.service || fail "kolv-webapid.service not enabled"
in_root test ! -e /etc/systemd/system/multi-user.target.wants/kolv-netboot.service || fail "kolv-netboot.service enabled"
ls "$root"/etc/rc2.d/S*kolv-webapid >/dev/null || fail "the init script is not linked for runlevel 2"
# The init script refuses as the unit's condition does, and says why.
rc=0; msg=$(in_root /etc/init.d/kolv-webapid start 2>&1) || rc=$?
[[ $rc == 0 && $msg == *"no account yet"* ]] || fail "init script without an account ($rc): $msg"
in_root pgrep -x kolv-webapid >/dev/null && fail "kolv-webapid runs without an account"
unit=$root/usr/lib/systemd/system/kolv-webapid.service
condition=$(sed -n 's/^ConditionFileNotEmpty=//p' "$unit")
[ "$condition" = "$auth" ] || fail "the unit's condition names $condition, not $auth"
echo "installed ${#packages[@]} packages: kolv-webapid enabled, not started without an account"

# The sample network configuration as the library reads it.
for kv in eth0_role=wan eth0_proto=dhcp eth1_role=lan eth1_proto=static eth1_ipaddr=192.168.1.1; do
  got=$(in_root kolv-netctl get /etc/kolvnet.conf "${kv%%=*}") || fail "kolv-netctl get ${kv%%=*}"
  [ "$got" = "${kv#*=}" ] || fail "/etc/kolvnet.conf: ${kv%%=*} is $got"
done

# An account, as postinst says: kolv-webapid --add-user (the password twice on stdin).
password="root check $RANDOM$RANDOM$RANDOM"
(umask 077 && printf '%s\n' "$password" >"$root/tmp/password")
printf '%s\n%s\n' "$password" "$password" | in_root kolv-webapid --add-user admin --auth-file "$auth" >/dev/null ||
  fail "kolv-webapid --add-user"
[ -s "$root$auth" ] || fail "no accounts file"

# The service as systemd starts it: the unit's Environment= and EnvironmentFile=, its
# state folders, its ExecStart.
start=$(sed -n 's/^ExecStart=//p' "$unit")
env_defaults=$(sed -n 's/^Environment=//p' "$unit")
read -r -a state_dirs <<<"$(sed -n 's/^StateDirectory=//p' "$unit")"
for d in "${state_dirs[@]}"; do install -d -m 0700 "$root/var/lib/$d"; done
# shellcheck disable=SC2016 # expanded by the shell in the root
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$env_defaults" sh -c \
  'set -a; . /etc/default/kolv-webapid; set +a; exec '"$start" >"$out/host.out" 2>"$out/host.err" &
host_pid=$!
for _ in $(seq 600); do
  grep -q '^listening on' "$out/host.out" && break
  kill -0 "$host_pid" 2>/dev/null || { cat "$out/host.err"; fail "the service exited"; }
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$out/host.out")
[[ $url == https://127.0.0.1:* ]] || { cat "$out/host.err"; fail "the service listens on: ${url:-nothing}"; }
client=(kolv-webapi --url "$url" --cacert /var/lib/kolv-webapid/tls-cert.pem --user admin --password-file /tmp/password --json)
out_get=$(in_root "${client[@]}" call KOLV.Core.Network.MACClone 1 get '{"ifname":"eth0"}' 2>&1) ||
  fail "MACClone get: $out_get"
flat=$(tr -d ' \n' <<<"$out_get")
[[ $flat == *'"ifname":"eth0"'* && $flat == *'"success":true'* ]] || fail "MACClone get answered: $out_get"
out_list=$(in_root "${client[@]}" call KOLV.Core.Network.Status 1 list '{}' 2>&1) || fail "Status list: $out_list"
flat=$(tr -d ' \n' <<<"$out_list")
[[ $flat == *'{"ifname":"eth0","proto":"dhcp","role":"WAN"},{"ifname":"eth1","proto":"static","role":"LAN"}'* ]] ||
  fail "Status list answered (not the sample's interfaces): $out_list"
echo "service started as its unit says on $url: login, MACClone get, Status list"

# Stop as systemd does (SIGTERM to the main process: chroot, env and sh exec'd it), then purge.
pids=$(in_root pgrep -x kolv-webapid || true)
[ "$pids" = "$host_pid" ] || fail "the service's process is not $host_pid: $pids"
kill "$host_pid"
rc=0; wait "$host_pid" || rc=$?
[ "$rc" = 0 ] || { cat "$out/host.err"; fail "the service's stop ended it with status $rc"; }
in_root pgrep -x kolv-webapid >/dev/null && { in_root ps -ef; fail "kolv-webapid still runs after the stop"; }
log=$(in_root dpkg --purge "${packages[@]}" 2>&1) || { echo "$log"; fail "dpkg --purge"; }
# What is left in the root's changed layer: the admin's accounts file (and its folder,
# which dpkg names), dpkg's records, the caches that the ldconfig and man-db triggers
# rewrote.
# Whiteouts (character devices) mark what was removed of the machine's own files.
left=$(cd "$out/layer/upper" && find . ! -type d ! -type c ! -path './tmp/*' ! -path './run/*' | sed 's|^\.||' | sort |
  { grep -v -x -e "$auth" -e '/var/log/dpkg.log' -e '/var/log/alternatives.log' -e '/etc/ld.so.cache' \
      -e '/var/cache/ldconfig/aux-cache' -e '/var/cache/man/.*' -e '/var/lib/dpkg/.*' || true; })
[ -z "$left" ] || fail "left after dpkg --purge: $left"
# Nothing of the packages' own stays, not even an empty folder but the accounts file's.
for d in /var/lib/kolv-webapid /var/lib/kolvsys /usr/share/doc/kolv-webapid /usr/lib/systemd/system/kolv-webapid.service \
         /etc/default/kolv-webapid /etc/kolvnet.conf /etc/init.d/kolv-webapid /etc/init.d/kolv-netboot; do
  in_root test ! -e "$d" || fail "left after dpkg --purge: $d"
done
echo "purged: nothing left but $auth"
