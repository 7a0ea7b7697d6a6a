#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# programs_test.sh SOURCE_DIR VERSION MODULE_DIR WEBAPID WEBAPI NETCTL SIM_INIT SIM_FORWARD
# The programs' command lines: --version of each; kolv-webapid --add-user (the accounts
# file written whole or not at all), --hash-password's hint, --check-config (findings,
# nothing made) and start errors on stderr under --log syslog.
set -euo pipefail
src=$1 version=$2 module_dir=$3 webapid=$4
shift 4
programs=("$webapid" "$@")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
pw=correct-horse-battery-42

# ---- --version: NAME VERSION, and (git DESCRIBE) in a git checkout --------------------
git_part=""
if [ -e "$src/.git" ] && command -v git >/dev/null && git -C "$src" rev-parse HEAD >/dev/null 2>&1; then
  git_part=" \(git [0-9a-zA-Z._+~-]+\)"
fi
read -r -a run <<<"${KOLV_TEST_RUN-}"  # a cross build's emulator
for p in "${programs[@]}" "$src/sim/kolv-sim"; do
  name=${p##*/}
  if [ "$name" = kolv-sim ]; then out=$(bash "$p" --version); else out=$("${run[@]}" "$p" --version); fi ||
    fail "$name --version: exit status $?"
  [[ $out =~ ^$name\ ${version//./\\.}$git_part$ ]] || fail "$name --version printed \"$out\""
done

# ---- --add-user ------------------------------------------------------------------------
# add_user WANT_STATUS STDIN ARG...: runs it, output in $tmp/out; checks the status.
add_user() {
  local want=$1 input=$2 rc=0
  shift 2
  printf '%s' "$input" | "$webapid" --hash-cost 1 --add-user "$@" >"$tmp/out" 2>&1 || rc=$?
  [ "$rc" = "$want" ] || fail "--add-user $*: exit status $rc, not $want: $(cat "$tmp/out")"
}
# unchanged FILE COPY WHAT: FILE is as COPY, and nothing else is in its folder.
unchanged() {
  cmp -s "$1" "$2" || fail "$3: the accounts file changed"
  [ "$(find "$(dirname "$1")" -mindepth 1 | wc -l)" = 1 ] || fail "$3: files left: $(ls "$(dirname "$1")")"
}
said() {
  grep -q -- "$1" "$tmp/out" || fail "expected \"$1\" in: $(cat "$tmp/out")"
  if grep -q -- "$pw" "$tmp/out"; then fail "the password is in the output"; fi
}
mkdir "$tmp/acc"
auth=$tmp/acc/passwd
add_user 0 "$pw"$'\n'"$pw"$'\n' admin --auth-file "$auth"
said "added user admin to $auth"
[ "$(stat -c %a "$auth")" = 600 ] || fail "a new accounts file is mode $(stat -c %a "$auth")"
grep -Eqx "admin:\\\$y\\\$[^: ]+" "$auth" || fail "the new file is not one admin:HASH line: $(cat "$auth")"
printf '# the admins\n' | cat - "$auth" >"$tmp/acc/x" && mv "$tmp/acc/x" "$auth" && chmod 600 "$auth"
add_user 0 "$pw"$'\n'"$pw"$'\n' ops --auth-file "$auth"
if [ "$(sed -n 1p "$auth")" != "# the admins" ] || [ "$(grep -c '^admin:' "$auth")" != 1 ] ||
  ! grep -q '^ops:' "$auth"; then
  fail "a second user: the file is now $(cat "$auth")"
fi
cp "$auth" "$tmp/kept"
# Refusals leave the file as it was: before the password is read, or after.
add_user 1 "" admin --auth-file "$auth"
said "user admin is in $auth already (--force replaces its password)"
unchanged "$auth" "$tmp/kept" "an existing user"
for c in "$pw"$'\n'"${pw}x"$'\n|the two passwords differ' "$pw"$'\n|the password is asked twice' \
  $'short-one\nshort-one\n|shorter than 12 characters' '|no password given on stdin'; do
  add_user 1 "${c%|*}" new --auth-file "$auth"
  said "${c#*|}"
  unchanged "$auth" "$tmp/kept" "${c#*|}"
done
for user in "ad min" "a:b" "" "$(printf 'a\tb')" "$(printf '%065d' 0)"; do
  add_user 2 "$pw"$'\n'"$pw"$'\n' "$user" --auth-file "$auth"
  said "not a user name"
  unchanged "$auth" "$tmp/kept" "user name \"$user\""
done
add_user 2 "" admin
said "needs --auth-file"
add_user 0 "$pw"$'\n'"$pw"$'\n' admin --auth-file "$auth" --force
said "replaced the password of admin in $auth"
if [ "$(grep '^admin:' "$auth")" = "$(grep '^admin:' "$tmp/kept")" ] ||
  [ "$(grep -v '^admin:' "$auth")" != "$(grep -v '^admin:' "$tmp/kept")" ]; then
  fail "--force: not only admin's hash changed: $(cat "$auth")"
fi
cp "$auth" "$tmp/kept"
chmod 620 "$auth"
add_user 1 "$pw"$'\n'"$pw"$'\n' new --auth-file "$auth"
said "its group or others may write it"
chmod 600 "$auth"
unchanged "$auth" "$tmp/kept" "a group-writable file"
ln -s "$auth" "$tmp/link"
add_user 1 "$pw"$'\n'"$pw"$'\n' new --auth-file "$tmp/link"
said "a symbolic link"
rm "$tmp/link"
unchanged "$auth" "$tmp/kept" "a symbolic link"
add_user 1 "$pw"$'\n'"$pw"$'\n' new --auth-file "$tmp/none/passwd"
said "cannot write beside $tmp/none/passwd"
[ ! -e "$tmp/none" ] || fail "a missing folder was made"

# Writers at once lose no one's line (the folder is locked from the read to the rename).
mkdir "$tmp/many"
pids=()
for i in $(seq 12); do
  printf '%s\n%s\n' "$pw" "$pw" | "$webapid" --hash-cost 1 --add-user "u$i" --auth-file "$tmp/many/passwd" 2>/dev/null &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "an --add-user among 12 at once failed"; done
[ "$(grep -c '^u[0-9]*:' "$tmp/many/passwd")" = 12 ] || fail "12 users added at once: $(cut -d: -f1 "$tmp/many/passwd" | tr '\n' ' ')"

# ---- --hash-password: the hash alone on stdout; the line's format on a terminal's -----
# stderr, unless a script reads the hash through a pipe.
printf '%s\n' "$pw" >"$tmp/pw"
export webapid tmp
# shellcheck disable=SC2016 # expanded by the inner shell
script -qec '"$webapid" --hash-cost 1 --hash-password <"$tmp/pw" >"$tmp/hash"' /dev/null >"$tmp/out" ||
  fail "--hash-password: exit status $?"
if ! grep -Eqx "\\\$y\\\$[^: ]+" "$tmp/hash" || [ "$(wc -l <"$tmp/hash")" != 1 ]; then
  fail "--hash-password printed $(cat "$tmp/hash")"
fi
said "an --auth-file line is USER:HASH"
said "--add-user USER --auth-file FILE"
# shellcheck disable=SC2016 # expanded by the inner shell
script -qec 'h=$("$webapid" --hash-cost 1 --hash-password <"$tmp/pw") && echo "${#h}"' /dev/null >"$tmp/out" ||
  fail "--hash-password into a pipe: exit status $?"
if grep -q USER:HASH "$tmp/out"; then fail "--hash-password into a pipe said: $(cat "$tmp/out")"; fi

# ---- --check-config ----------------------------------------------------------------
mkdir "$tmp/mods" "$tmp/www"
cp "$module_dir/libwebapi-Test.so" "$tmp/mods/"
echo page >"$tmp/www/index.html"
base=(--modules "$tmp/mods" --www "$tmp/www" --log syslog)
# check WANT_STATUS WANT_TEXT ARG...
check() {
  local want=$1 text=$2 rc=0
  shift 2
  "$webapid" --check-config "${base[@]}" "$@" >"$tmp/out" 2>&1 || rc=$?
  [ "$rc" = "$want" ] || fail "--check-config $*: exit status $rc, not $want: $(cat "$tmp/out")"
  said "$text"
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=a -days 2 \
  -keyout "$tmp/a.key" -out "$tmp/a.crt" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=b -days 2 \
  -keyout "$tmp/b.key" -out "$tmp/b.crt" 2>/dev/null
check 0 "configuration ok" --auth-file "$auth" --state-dir "$tmp/state" --tls-self-signed
[ ! -e "$tmp/state" ] || fail "--check-config made the state folder"
check 0 "configuration ok" --auth-file "$auth" --tls-cert "$tmp/a.crt" --tls-key "$tmp/a.key"
check 1 "accounts file $tmp/missing: No such file or directory" --auth-file "$tmp/missing"
check 1 "TLS certificate $tmp/a.crt and key $tmp/b.key" --auth-file "$auth" --tls-cert "$tmp/a.crt" --tls-key "$tmp/b.key"
mkdir -m 700 "$tmp/state"
cp "$tmp/a.key" "$tmp/state/tls-key.pem" && chmod 644 "$tmp/state/tls-key.pem"
check 1 "tls-key.pem: not mode 0600" --auth-file "$auth" --state-dir "$tmp/state" --tls-self-signed
echo garbled >"$tmp/state/tls-key.pem" && chmod 600 "$tmp/state/tls-key.pem"
check 1 "tls-key.pem: not a key" --auth-file "$auth" --state-dir "$tmp/state" --tls-self-signed
check 1 "module $module_dir/libwebapi-TestBad" --auth-file "$auth" --modules "$module_dir"
check 1 "cannot read module folder $tmp/nothing" --auth-file "$tmp/missing" --modules "$tmp/nothing"
said "accounts file $tmp/missing: No such file or directory"  # each finding named
check 2 "--tls-cert and --tls-key go together" --auth-file "$auth" --tls-cert "$tmp/a.crt"
[ "$(ls "$tmp/state")" = tls-key.pem ] || fail "--check-config made files: $(ls "$tmp/state")"

# ---- a start error reaches stderr under --log syslog (no syslog daemon needed) -------
rc=0
"$webapid" "${base[@]}" --auth-file "$tmp/missing" >"$tmp/out" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "a start without its accounts file: exit status $rc"
said "error: accounts file $tmp/missing: No such file or directory"
rc=0
"$webapid" --daemon --auth-file "$auth" >"$tmp/out" 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "--daemon without --log syslog: exit status $rc"
said "--daemon needs --log syslog"
exit "$failed"
