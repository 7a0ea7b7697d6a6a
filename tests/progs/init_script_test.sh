#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# init_script_test.sh INIT_SCRIPT WEBAPID WEBAPI MODULE_DIR
# The BusyBox-style init script of kolv-webapid (as configured by the build), pointed
# by its DEFAULTS line at an options file of this test's own: a start without the
# accounts file starts nothing and says how to add an account; a good start is OK once the host answers; a
# start that fails after the check (the port is taken) says why; a restart onto a bad
# configuration keeps the running host; stop ends it.
set -euo pipefail
init=$(readlink -f "$1") webapid=$(readlink -f "$2") webapi=$(readlink -f "$3") module_dir=$(readlink -f "$4")
tmp=$(mktemp -d)
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  local f pid
  for f in "$tmp"/pid*; do
    pid=$(cat "$f" 2>/dev/null) || continue
    kill "$pid" 2>/dev/null && while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
pw=correct-horse-battery-42
mkdir "$tmp/mods" "$tmp/www"
cp "$module_dir/libwebapi-Test.so" "$tmp/mods/"
echo page >"$tmp/www/index.html"

# instance NAME PORT: an options file and a copy of the script that reads it.
instance() {
  cat >"$tmp/$1.defaults" <<EOF
DAEMON=$webapid
PIDFILE=$tmp/pid.$1
STATE_DIR=$tmp/state.$1
AUTH_FILE=$tmp/passwd
KOLV_WEBAPID_OPTS="--port $2 --modules $tmp/mods --www $tmp/www --hash-cost 1"
EOF
  sed "s|^DEFAULTS=.*|DEFAULTS=$tmp/$1.defaults|" "$init" >"$tmp/$1.init"
}
# run NAME ACTION WANT_STATUS WANT_OUTPUT (a pattern)
run() {
  local out rc=0
  out=$(sh "$tmp/$1.init" "$2" 2>&1) || rc=$?
  [ "$rc" = "$3" ] || fail "$1 $2: exit status $rc, not $3: $out"
  # shellcheck disable=SC2053 # a pattern
  [[ $out == $4 ]] || fail "$1 $2: \"$out\", not \"$4\""
}

instance a 0
run a start 0 "Not starting kolv-webapid: no account yet; add one with: kolv-webapid --add-user admin --auth-file $tmp/passwd"
[ ! -e "$tmp/pid.a" ] || fail "a start without an account left a pid file"
printf '%s\n%s\n' "$pw" "$pw" | "$webapid" --hash-cost 1 --add-user admin --auth-file "$tmp/passwd" 2>/dev/null
echo "$pw" >"$tmp/password"

# A free port: one that another program has not taken meanwhile.
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  instance a "$port"
  out=$(sh "$tmp/a.init" start 2>&1) && break
  [[ $out == *"Address already in use"* ]] || break
done
[ "$out" = "Starting kolv-webapid: OK" ] || fail "start: $out"
pid=$(cat "$tmp/pid.a")
[ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$webapid")" ] || fail "the pid file names $pid, not the host"
# OK comes once the host listens: it answers at once, over HTTPS on its own certificate.
answer=$("$webapi" --url "https://127.0.0.1:$port" --cacert "$tmp/state.a/tls-cert.pem" --user admin \
  --password-file "$tmp/password" call Test.Host 1 echo '{"x":1}' 2>&1) || fail "the started host: $answer"
run a status 0 running
run a start 0 "Starting kolv-webapid: already running"

# The check passes, the start does not: the reason still comes back.
instance b "$port"
run b start 1 "Starting kolv-webapid: failed: *$port*"
[ ! -e "$tmp/pid.b" ] || fail "a start that failed left a pid file"

# A restart onto a bad configuration keeps the host that runs.
chmod g+w "$tmp/passwd"
run a restart 1 "Checking kolv-webapid: failed: accounts file $tmp/passwd: its group or others may write it (chmod go-w)
kolv-webapid: the running host stays"
kill -0 "$pid" 2>/dev/null || fail "a restart that failed its check stopped the host"
chmod g-w "$tmp/passwd"
run a restart 0 "Checking kolv-webapid: OK
Stopping kolv-webapid: OK
Starting kolv-webapid: OK"
if kill -0 "$pid" 2>/dev/null || [ "$(cat "$tmp/pid.a")" = "$pid" ]; then fail "restart: the old host ($pid) runs on"; fi
pid=$(cat "$tmp/pid.a")
run a stop 0 "Stopping kolv-webapid: OK"
if kill -0 "$pid" 2>/dev/null; then fail "stop returned while the host ($pid) runs"; fi
run a status 3 stopped
exit "$failed"
