#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# man_options_test.sh PAGE.scd PROGRAM [ARG...]
# The manual page and the program's --help name the same long options: each option in
# bold in the page (*--name*) is in `PROGRAM [ARG...] --help`, and each one there is in
# the page.
set -euo pipefail
page=$1
shift
help=$("$@" --help)
in_page=$(grep -o '\*--[a-z][a-z0-9-]*\*' "$page" | tr -d '*' | sort -u)
in_help=$(grep -o -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
if [ -z "$in_page" ] || [ -z "$in_help" ]; then
  echo "FAIL: no options found (page: ${in_page:-none}; help: ${in_help:-none})"
  exit 1
fi
only_page=$(comm -23 <(echo "$in_page") <(echo "$in_help") | tr '\n' ' ')
only_help=$(comm -13 <(echo "$in_page") <(echo "$in_help") | tr '\n' ' ')
[ -z "$only_page" ] || echo "FAIL: in $page but not in --help: $only_page"
[ -z "$only_help" ] || echo "FAIL: in --help but not in $page: $only_help"
[ -z "$only_page$only_help" ]
