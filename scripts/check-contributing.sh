#!/usr/bin/env bash
# Every library under src/ (a folder whose CMakeLists.txt makes one) is named
# in the layout table of CONTRIBUTING.md as `src/<folder>/`, so that a new
# maintainer finds each package there. Prints each one left out and fails;
# run by CTest as "layout_documented".
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"
table="$(grep -E '^\| `src/' CONTRIBUTING.md || true)"
status=0
while IFS= read -r file; do
  dir="${file%/CMakeLists.txt}"
  grep -qE '^[[:space:]]*(zedod_package|add_library)[[:space:]]*\(' "$file" || continue
  if ! grep -qF "\`$dir/\`" <<<"$table"; then
    echo "$dir: a package the layout table of CONTRIBUTING.md does not name" >&2
    status=1
  fi
done < <(find src -mindepth 2 -name CMakeLists.txt | sort)
exit "$status"
