#!/usr/bin/env bash
# Layers only look down: no file of a shared package (everything under src/
# but cli/ and the program's main.cpp) may include a header from cli/, the
# local environment above them. Tests and their helpers may use the real
# implementations from above, so they are left out: *_test.cpp and *_test.h,
# headers named test_*.h or *_test_*.h, and the test-only src/testkit/.
# Prints each offending line and fails; run by CTest as "layering".
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root/src"
status=0
while IFS= read -r -d '' file; do
  case "$file" in
    ./cli/* | ./main.cpp | ./testkit/*) continue ;;
  esac
  name="${file##*/}"
  case "$name" in
    *_test.cpp | *_test.h | test_*.h | *_test_*.h) continue ;;
  esac
  if hits="$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]cli/' "$file")"; then
    while IFS= read -r hit; do
      echo "src/${file#./}:$hit: a shared package includes cli/" >&2
    done <<<"$hits"
    status=1
  fi
done < <(find . -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -print0)
exit "$status"
