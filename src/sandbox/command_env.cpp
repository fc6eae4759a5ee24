/*
 * Builds the tag that identifies a sandboxed command and the environment the command runs with.
 * CommandTag packs the start of the command into base64 between fixed markers, and
 * DecodeSandboxedCommand turns that base64 part back into bytes once the caller has cut the
 * markers off. GenerateProxyEnvVars extends the list made by GenerateSandboxEnvVars, so the
 * temporary-folder variables come first. The one piece of state is the process suffix, computed on
 * first use.
 */
#include "sandbox/command_env.h"

#include <unistd.h>

#include <chrono>

#include "base/crypto.h"
#include "base/path.h"
#include "sandbox/protected_paths.h"

namespace zedod::sandbox {

// The function-local static is initialised once, even when threads race for the first call, so the
// returned reference stays valid and unchanged afterwards.
const std::string& ProcessTagSuffix() {
  static const std::string suffix = [] {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fmt::format("_{}_{}_SBX", static_cast<int64_t>(::getpid()), static_cast<int64_t>(ns));
  }();
  return suffix;
}

// The cut counts bytes, not characters, so the encoded part may end inside a UTF-8 sequence.
std::string CommandTag(std::string_view command, std::string_view suffix) {
  if (command.empty()) return "SBX_TAG" + std::string(suffix);
  return "CMD64_" + base::Base64Encode(command.substr(0, 100)) + "_END" + std::string(suffix);
}

namespace {

int RawURLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// URL-safe base64 without padding; line breaks are skipped and bits left
// over in the last character ignored.
base::Result<std::string> DecodeRawURL(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    const int v = RawURLValue(c);
    if (v < 0) return base::Fail(base::Errorf("illegal base64 data at input byte {}", i));
    // Old bits fall off the top of the unsigned value, which loses nothing: at most 12 bits are
    // pending here.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone character after the last group of four holds 6 bits, too few for a byte.
  if (count % 4 == 1) {
    return base::Fail(base::Errorf("illegal base64 data at input byte {}", text.size()));
  }
  return out;
}

}  // namespace

base::Result<std::string> DecodeSandboxedCommand(std::string_view encoded) {
  // "bHM=" fails here at its "=", and the standard decoder below then yields "ls".
  if (auto raw = DecodeRawURL(encoded)) return raw;
  return base::Base64Decode(encoded);
}

std::vector<std::string> GenerateSandboxEnvVars(const HostPaths& host) {
  const std::string tmp = GetSandboxTempDir(host);
  return {"SANDBOX_RUNTIME=1", "TMPDIR=" + tmp, "GOTMPDIR=" + tmp,
          "TMPPREFIX=" + base::path::Join(tmp, "zsh")};
}

std::vector<std::string> GenerateProxyEnvVars(const std::optional<ProxyPorts>& ports,
                                              const HostPaths& host) {
  std::vector<std::string> out = GenerateSandboxEnvVars(host);
  if (!ports) return out;
  if (ports->http > 0) {
    const std::string url = fmt::format("http://127.0.0.1:{}", ports->http);
    for (const char* name : {"HTTP_PROXY=", "HTTPS_PROXY=", "http_proxy=", "https_proxy="}) {
      out.push_back(name + url);
    }
    out.push_back(fmt::format("RSYNC_PROXY=127.0.0.1:{}", ports->http));
  }
  if (ports->socks > 0) {
    const std::string url = fmt::format("socks5h://127.0.0.1:{}", ports->socks);
    for (const char* name : {"ALL_PROXY=", "all_proxy=", "FTP_PROXY="}) out.push_back(name + url);
    // fmt fills only the braces; "%h" and "%p" stay for ssh to replace with the target host and
    // port.
    out.push_back(fmt::format("GIT_SSH_COMMAND=ssh -o ProxyCommand='nc -X 5 -x 127.0.0.1:{} %h %p'",
                              ports->socks));
  }
  // Added whenever ports are given, even if neither port is above 0.
  const std::string no_proxy =
      "localhost,127.0.0.1,::1,0.0.0.0,.local,169.254.0.0/16,10.0.0.0/8,172.16.0.0/12,"
      "192.168.0.0/16";
  out.push_back("NO_PROXY=" + no_proxy);
  out.push_back("no_proxy=" + no_proxy);
  return out;
}

}  // namespace zedod::sandbox
