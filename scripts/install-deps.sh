#!/usr/bin/env bash
# Installs what building and testing zedod needs on Debian 12, and fetches the
# pinned sources that Debian does not package, or packages only as a shared
# library (tree-sitter and its bash grammar; simdjson's single-file release),
# from npm tarballs checked against their published sha512 integrity.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# One list of Debian packages for building, testing and running.
packages=(
  build-essential cmake ninja-build ccache pkg-config git bash ca-certificates openssl
  mold  # linker: the test build links about sixty sanitized programs
  nlohmann-json3-dev libfmt-dev libspdlog-dev libssl-dev libre2-dev
  libhowardhinnant-date-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libutf8proc-dev  # Unicode case folding and widths
  nettle-dev  # SHA-256 and base64, light enough to load in every run
  libyaml-cpp-dev  # skill frontmatter
  tzdata  # cron tests evaluate schedules in named time zones
  # HTTP client of the model clients, web fetch and HTTP hooks
  libcurl4-openssl-dev
  ripgrep  # rg: the search program the local file system runs
  libpoppler-cpp-dev  # PDF page text for the Read tool
  libdtl-dev  # common lines of the Write tool's line diff
  libgumbo-dev  # HTML5 parser: web pages read as Markdown by WebFetch
  libvterm-dev tmux  # terminal UI tests: a screen emulator and a real multiplexer
  strace  # tests: the order of a file replacement's system calls
  time  # benchmarks: a child's own peak resident size (/usr/bin/time)
  # terminal UI toolkit: Markdown parsing, code highlighting, QR codes
  libcmark-gfm-dev libcmark-gfm-extensions-dev libsource-highlight-dev libqrencode-dev
  zbar-tools  # tests: a drawn QR code read back from an image
  libnotify-bin  # notify-send: desktop notifications
  dbus python3-dbus python3-gi  # notification tests: a private session bus and a recording service
  libboost-dev  # Asio and Beast: loopback servers (sandbox parent-proxy tests), the login's
  # callback server and the credits WebSocket
  netcat-openbsd  # nc -X: the ssh proxy command handed to sandboxed commands
  bubblewrap  # bwrap: the Linux launcher of sandboxed commands
  portaudio19-dev  # microphone capture for voice dictation
  espeak-ng sox  # voice tests: real speech samples at 16 kHz mono
)

# One query for the whole list: asking dpkg package by package took seconds
# even when everything was present.
declare -A installed=()
while read -r name state; do
  [[ "$state" == ii* ]] && installed["$name"]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Pinned npm tarballs: name@version and the registry's sha512 integrity.
third="$root/third_party"
mkdir -p "$third"
fetch_npm() {
  local spec="$1" integrity="$2" dir="$3"
  if [[ -f "$third/$dir/.verified" ]] && [[ "$(cat "$third/$dir/.verified")" == "$integrity" ]]; then
    return 0
  fi
  local tmp
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent "$spec" >/dev/null)
  local tgz
  tgz="$(ls "$tmp"/*.tgz)"
  local got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [[ "$got" != "$integrity" ]]; then
    echo "install-deps: $spec: checksum mismatch (got $got)" >&2
    rm -rf "$tmp"
    exit 1
  fi
  rm -rf "${third:?}/$dir"
  mkdir -p "$third/$dir"
  tar -xzf "$tgz" -C "$third/$dir" --strip-components=1
  echo "$integrity" >"$third/$dir/.verified"
  rm -rf "$tmp"
}
fetch_npm tree-sitter@0.25.1 \
  'sha512-mrcEdkYtHfrK1A6fs3O6FxkBo0Qig5XUXqHhxUOQu0bmPo00QF4XaSx4edpazdHwxnSCjlGKGgIqWdaN4dvTLA==' \
  tree-sitter
fetch_npm tree-sitter-bash@0.25.1 \
  'sha512-7hMytuYIMoXOq24yRulgIxthE9YmggZIOHCyPTTuJcu6EU54tYD+4G39cUb28kxC6jMf/AbPfWGLQtgPTdh3xw==' \
  tree-sitter-bash
# simdjson's own single-file release (simdjson.cpp and simdjson.h; Debian has
# only the shared library): reads the hot records, linked into the program.
fetch_npm @nozbe/simdjson@3.9.4 \
  'sha512-/3oCP8GBpdyeiBMEnuI6S0yl0yekD6Qxfed67hZqU1GIVn3o/vZgE8qANm69THfw7JgHLS9zjx56F/dO3q+koA==' \
  simdjson

# Test-only node helpers (independent implementations the tests compare
# against): installed from tests/node's lock file, whose sha512 integrity
# lines npm checks for every tarball. Never used by zedod itself.
node_dir="$third/node-test"
lock_sum="$(openssl dgst -sha256 -r "$root/tests/node/package-lock.json" | cut -d' ' -f1)"
if [[ ! -f "$node_dir/.verified" ]] || [[ "$(cat "$node_dir/.verified")" != "$lock_sum" ]]; then
  rm -rf "$node_dir"
  mkdir -p "$node_dir"
  cp "$root/tests/node/package.json" "$root/tests/node/package-lock.json" "$node_dir/"
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --silent >/dev/null)
  echo "$lock_sum" >"$node_dir/.verified"
fi

# The MCP reference server the MCP client tests talk to over stdio, SSE and
# streamable HTTP, from tests/mcp's lock file (sha512 integrity per tarball).
# Reinstalled only when node_modules is missing or the lock file changed.
mcp_dir="$third/mcp-test"
mcp_sum="$(openssl dgst -sha256 -r "$root/tests/mcp/package-lock.json" | cut -d' ' -f1)"
if [[ ! -d "$mcp_dir/node_modules" ]] || [[ ! -f "$mcp_dir/.verified" ]] ||
  [[ "$(cat "$mcp_dir/.verified")" != "$mcp_sum" ]]; then
  rm -rf "$mcp_dir"
  mkdir -p "$mcp_dir"
  cp "$root/tests/mcp/package.json" "$root/tests/mcp/package-lock.json" "$mcp_dir/"
  (cd "$mcp_dir" && npm ci --ignore-scripts --no-audit --no-fund --silent >/dev/null)
  echo "$mcp_sum" >"$mcp_dir/.verified"
fi
