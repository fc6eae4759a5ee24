#!/usr/bin/env bash
# Layers only look down: no file of a shared package (everything under src/
# but cli/ and the program's main.cpp) may include a header from cli/, the
# local environment above them. Tests and their helpers may use the real
# implementations from above, so they are left out: *_test.cpp and *_test.h,
# headers named test_*.h or *_test_*.h, and the test-only src/testkit/.
# Within the terminal UI, every folder of cli/tui/ has a place in one order
# (tui_layers below, lowest first) and its files, headers and sources alike,
# include only from their own folder or one below it; tests are left out as
# above. A folder holds at most 60 source files (.cpp and .h), its tests
# included.
# The session assembly (cli/session/) serves both hosts and includes neither.
# Prints each offending line and fails; run by CTest as "layering".
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"
hits="$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]cli/' src |
  grep -vE '^src/(cli/|main\.cpp:|testkit/)' |
  grep -vE '^([^:]*/)?([^/:]*_test\.(cpp|h)|test_[^/:]*\.h|[^/:]*_test_[^/:]*\.h):' || true)"
# The tools sit below the permission engine and the agent that call them.
tool_hits="$(grep -rnsE --include='*.h' --include='*.cpp' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](permission|agent)/' src/tool |
  grep -vE '^([^:]*/)?([^/:]*_test\.(cpp|h)|test_[^/:]*\.h|[^/:]*_test_[^/:]*\.h):' || true)"
# The terminal UI's folders, lowest first: the text widths, the blocks, the
# panel framework and the tips; the core every room uses (state, messages,
# the session's host interfaces); the agent's permission, question and plan
# requests; the prompt box; the panels; the plugin manager; the UI model;
# the slash commands; the update step that dispatches to all of them; the
# session object.
tui_layers=(textwidth conversation panel tips core requests composer panels pluginmgr model commands
            dispatch app)
tui_max_sources=60
is_test='(^|/)([^/]*_test[.](cpp|h)|test_[^/]*[.]h|[^/]*_test_[^/]*[.]h)$'
tui_hits=""
if [[ -d src/cli/tui ]]; then
  declare -A rank=()
  for i in "${!tui_layers[@]}"; do rank[${tui_layers[$i]}]=$i; done
  while IFS= read -r dir; do
    name="${dir#src/cli/tui/}"
    if [[ -z "${rank[$name]+x}" ]]; then
      tui_hits+="$dir/: a UI folder missing from the layer order"$'\n'
      continue
    fi
    sources="$(find "$dir" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' \) | wc -l)"
    if ((sources > tui_max_sources)); then
      tui_hits+="$dir/: $sources source files, more than $tui_max_sources in one folder"$'\n'
    fi
  done < <(find src/cli/tui -mindepth 1 -maxdepth 1 -type d ! -name testdata | sort)
  tui_hits+="$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]cli/tui/' src/cli/tui |
    awk -v layers="${tui_layers[*]}" -v is_test="$is_test" '
      BEGIN { n = split(layers, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
      {
        file = $0; sub(/:.*/, "", file)
        if (file ~ is_test) next
        from = file; sub(/^src\/cli\/tui\//, "", from); sub(/\/.*/, "", from)
        if (!(from in rank)) next
        to = $0; sub(/^[^:]*:[0-9]+:[^"<]*[<"]cli\/tui\//, "", to); sub(/\/.*/, "", to)
        if (!(to in rank) || rank[to] > rank[from])
          printf "%s: a UI file includes from a folder above its own (%s is above %s)\n", $0, to, from
      }' || true)"
  tui_hits="${tui_hits%$'\n'}"
fi
# The session's assembly sits below both hosts that call it.
session_hits="$(grep -rnE --include='*.h' --include='*.cpp' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]cli/(tui|headless)/' src/cli/session || true)"
status=0
if [[ -n "$session_hits" ]]; then
  while IFS= read -r hit; do
    echo "$hit: the session assembly includes a host above it" >&2
  done <<<"$session_hits"
  status=1
fi
if [[ -n "$hits" ]]; then
  while IFS= read -r hit; do
    echo "$hit: a shared package includes cli/" >&2
  done <<<"$hits"
  status=1
fi
if [[ -n "$tool_hits" ]]; then
  while IFS= read -r hit; do
    echo "$hit: a tool includes a layer above it" >&2
  done <<<"$tool_hits"
  status=1
fi
if [[ -n "$tui_hits" ]]; then
  while IFS= read -r hit; do
    echo "$hit" >&2
  done <<<"$tui_hits"
  status=1
fi
exit "$status"
