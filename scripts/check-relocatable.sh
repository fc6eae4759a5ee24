#!/usr/bin/env bash
# The compiler cache serves one checkout what another compiled only while no
# batch of several files, and no precompiled header, depends on where the
# checkout lies. Fails, printing each offender, when in build folder $1 of
# checkout $2:
#   - a unity batch or a precompiled header's stub includes a file by an
#     absolute path into the checkout;
#   - a batch of more than one file is compiled with a definition whose value
#     is an absolute path (a checkout's, a build's or the fixtures' folder).
# A file compiled alone may carry such a path: only it is compiled again.
# Run by CTest as "relocatable".
set -euo pipefail
build="${1:?build folder}"
root="${2:?checkout}"
status=0
while IFS= read -r -d '' stub; do
  if grep -nF "#include \"$root/" "$stub" >/dev/null; then
    echo "$stub: includes the checkout by an absolute path"
    status=1
  fi
done < <(find "$build" \( -path '*/unity/*.cxx' -o -name 'cmake_pch.hxx' \) -print0)
# compile_commands.json holds one "command" line, then its "file" line.
while IFS=$'\t' read -r file command; do
  [[ "$file" == *unity/*.cxx && -f "$file" ]] || continue
  (($(grep -c '^#include' "$file") > 1)) || continue
  if grep -qE -- '-D[A-Za-z_0-9]+=\\+"/' <<<"$command"; then
    echo "$file: a batch of several files compiled with a path in a definition"
    status=1
  fi
done < <(awk '/"command":/ { c = $0 } /"file":/ { f = $0; sub(/^[^:]*: *"/, "", f); sub(/",? *$/, "", f); print f "\t" c }' \
  "$build/compile_commands.json")
exit "$status"
