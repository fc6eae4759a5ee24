#!/usr/bin/env bash
# Every package under src/ is named in the layout table of CONTRIBUTING.md,
# so that a new maintainer finds each one there, and says what it holds where
# its files begin:
# - a package (a folder whose CMakeLists.txt makes a library, nested ones
#   included) is named as `src/<folder>/`, and its CMakeLists.txt opens with
#   a comment;
# - a folder of code inside a package without a CMakeLists.txt of its own
#   (the terminal UI's subsystems, a package's loadable module or helper
#   program) is named as `src/<folder>/`, or as `<sub>/` in the row that names
#   its package. Test fixtures (testdata/) are left out.
# Prints each one left out and fails; run by CTest as "layout_documented".
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"
table="$(grep -E '^\| `src/' CONTRIBUTING.md || true)"
# One pass each over the tree (this runs on every test run): the packages, and
# the folders that hold code, fixtures left out.
declare -A package=() code=()
while IFS= read -r file; do
  package["${file%/CMakeLists.txt}"]=1
done < <(grep -lE '^[[:space:]]*(zedod_package|add_library)[[:space:]]*\(' \
           $(find src -mindepth 2 -name CMakeLists.txt) /dev/null || true)
while IFS= read -r dir; do
  code["$dir"]=1
done < <(find src -mindepth 2 -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) \
           -not -path '*/testdata/*' -printf '%h\n' | sort -u)
status=0
for dir in $(printf '%s\n' "${!package[@]}" "${!code[@]}" | sort -u); do
  if [[ -n "${package[$dir]:-}" ]]; then
    if [[ "$table" != *"\`$dir/\`"* ]]; then
      echo "$dir: a package the layout table of CONTRIBUTING.md does not name" >&2
      status=1
    fi
    read -r first <"$dir/CMakeLists.txt" || true
    if [[ "$first" != "#"* ]]; then
      echo "$dir/CMakeLists.txt: does not open with a comment saying what the package holds" >&2
      status=1
    fi
    continue
  fi
  [[ "$table" == *"\`$dir/\`"* ]] && continue
  # A folder of code that is no library of its own belongs to the nearest
  # package above it.
  owner="${dir%/*}"
  while [[ "$owner" == */* && -z "${package[$owner]:-}" ]]; do owner="${owner%/*}"; done
  row="$(grep -F "\`$owner/\`" <<<"$table" || true)"
  if [[ -z "$row" || "$row" != *"\`${dir#"$owner"/}/\`"* ]]; then
    echo "$dir: a folder of code the layout table of CONTRIBUTING.md does not name" >&2
    status=1
  fi
done
exit "$status"
