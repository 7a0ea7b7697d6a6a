#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# completion_test.sh SOURCE_DIR KOLV_WEBAPI MODULE
# The bash completion of kolv-netctl and kolv-webapi: each file sourced, its function
# called with COMP_WORDS and COMP_CWORD as bash sets them, COMPREPLY checked.
set -euo pipefail
src=$1 webapi=$2 module=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
touch "$tmp/ca.pem" "$tmp/other"
failed=0

# check WANT FUNCTION WORD...: the completion of the last WORD is WANT (words by blanks).
check() {
  local want=$1 func=$2 got
  shift 2
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  "$func"
  got="${COMPREPLY[*]}"
  if [ "$got" != "$want" ]; then
    echo "FAIL: $* -> \"$got\", not \"$want\""
    failed=1
  fi
}

# shellcheck source=completion/kolv-netctl
source "$src/completion/kolv-netctl"
# shellcheck source=completion/kolv-webapi
source "$src/completion/kolv-webapi"
complete -p kolv-netctl kolv-webapi >/dev/null

check "status switch" _kolv_netctl kolv-netctl s
check "--help" _kolv_netctl kolv-netctl --h
check "lo" _kolv_netctl kolv-netctl up lo          # the loopback is in every namespace
check "lo" _kolv_netctl kolv-netctl probe lo
check "bound" _kolv_netctl kolv-netctl lease lo bo
check "" _kolv_netctl kolv-netctl up lo x          # up takes one interface
check "" _kolv_netctl kolv-netctl boot x
check "$tmp/ca.pem" _kolv_netctl kolv-netctl get "$tmp/c"

check "--cacert" _kolv_webapi "$webapi" --c
check "--url --user" _kolv_webapi "$webapi" --u
check "call" _kolv_webapi "$webapi" --url http://127.0.0.1:8080 c
check "" _kolv_webapi "$webapi" --user adm
check "$tmp/ca.pem" _kolv_webapi "$webapi" --cacert "$tmp/c"
check "Test.Host" _kolv_webapi "$webapi" --module "$module" call T
check "1 2" _kolv_webapi "$webapi" --module "$module" call Test.Host ""
check "echo" _kolv_webapi "$webapi" --module "$module" call Test.Host 1 ec
check "" _kolv_webapi "$webapi" --module "$module" call No.Such 1 ""
check "" _kolv_webapi "$webapi" --module "$tmp/other" call T   # not a module: nothing
exit "$failed"
