#!/usr/bin/env bash
# Installs what is missing, builds zedod and runs it with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release --target zedod >&2
exec "$root/build/release/zedod" "$@"
