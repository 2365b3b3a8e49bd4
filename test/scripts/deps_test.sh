#!/usr/bin/env bash
# scripts/deps.sh as a user without sudo, with one package missing: it must fail and
# print the apt-get command to run as root (never call a sudo that is not there).
set -euo pipefail
deps="$(cd "$(dirname "$0")/../.." && pwd)/scripts/deps.sh"
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
# A PATH of its own: a user id, a package query that finds nothing installed, grep.
printf '#!/bin/sh\necho 1000\n' >"$fake/id"
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
printf '#!/bin/sh\necho called >"%s/sudo-called"; exit 0\n' "$fake" >"$fake/apt-get"
chmod +x "$fake/id" "$fake/dpkg-query" "$fake/apt-get"
ln -s "$(command -v grep)" "$fake/grep"
set +e
out=$(env -i PATH="$fake" "$(command -v bash)" "$deps" 2>&1)
rc=$?
set -e
fail() {
    echo "deps_test: $1" >&2
    echo "$out" >&2
    exit 1
}
[ "$rc" -ne 0 ] || fail "exit status 0 without installing"
[ ! -e "$fake/sudo-called" ] || fail "apt-get ran without root"
# Here-strings, not "echo | grep -q": under pipefail, grep's early exit can end echo with
# SIGPIPE and fail a pipeline whose grep matched.
grep -q "not root and no sudo; as root, run:" <<<"$out" || fail "no advice"
grep -q "apt-get update && apt-get install -y --no-install-recommends cmake" <<<"$out" ||
    fail "no command"
echo "deps_test: ok"
