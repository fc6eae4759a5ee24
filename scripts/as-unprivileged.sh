#!/usr/bin/env bash
# as-unprivileged.sh PROGRAM [ARGS...]: runs a test program as the unprivileged
# user "nobody" with a home and temporary folder of its own, so that what a
# test proves as root is proven for an ordinary user too. Skipped (exit 77)
# where the suite is not run as root or nobody cannot reach the program.
set -euo pipefail
if [[ $(id -u) != 0 ]] || ! command -v setpriv >/dev/null; then
  echo "as-unprivileged: skipped: needs root and setpriv to switch users"
  exit 77
fi
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ! "${as_nobody[@]}" test -x "$1"; then
  echo "as-unprivileged: skipped: nobody cannot run $1 (a folder on its path is private)"
  exit 77
fi
home=$(mktemp -d /tmp/zedod-nobody-XXXXXX)
trap 'rm -rf "$home"' EXIT
chown 65534:65534 "$home"
"${as_nobody[@]}" env HOME="$home" TMPDIR="$home" "$@"
