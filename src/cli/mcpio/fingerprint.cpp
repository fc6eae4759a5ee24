/*
 * Derives a SHA-256 fingerprint from a server's configuration, so that equal inputs give equal
 * strings. Both functions feed labelled records into one Fingerprint buffer, which Hex then
 * hashes. The labels and the order of the Add calls shape the result, so changing either changes
 * the fingerprints.
 */
#include "base/crypto.h"
#include "cli/mcpio/build.h"

namespace zedod::cli::mcpio {

namespace {

// Records of "<length>:<text>\0", hashed with SHA-256.
class Fingerprint {
 public:
  Fingerprint& Add(std::string_view text) {
    // The length keeps neighbouring fields apart: "a","bc" gives "1:a\0" "2:bc\0", while "ab","c"
    // gives "2:ab\0" "1:c\0".
    buf_ += std::to_string(text.size());
    buf_ += ':';
    buf_ += text;
    buf_.push_back('\0');
    return *this;
  }
  Fingerprint& Add(std::string_view prefix, std::string_view text) {
    std::string rec(prefix);
    rec += text;
    return Add(rec);
  }
  std::string Hex() const { return base::Sha256Hex(buf_); }

 private:
  std::string buf_;
};

}  // namespace

std::string FingerprintStdio(const std::string& name, std::string_view cwd,
                             const MCPServerEntry& entry) {
  Fingerprint fp;
  fp.Add("v1").Add("stdio").Add("name=", name).Add("cmd=", entry.command).Add("cwd=", cwd);
  fp.Add("timeout=", std::to_string(entry.timeout)).Add("plugin=", entry.plugin_source);
  fp.Add("args=", std::to_string(entry.args.size()));
  for (const std::string& a : entry.args) fp.Add("a=", a);
  fp.Add("env=", std::to_string(entry.env.size()));
  for (const auto& [k, v] : entry.env) fp.Add("e=", k + "=" + v);  // std::map: byte order
  return fp.Hex();
}

// The headers hashed are those of the argument, not entry.headers, so the caller chooses which set
// counts.
std::string FingerprintHTTP(std::string_view kind, const std::string& name, const Headers& headers,
                            std::string_view auth_marker, const MCPServerEntry& entry) {
  Fingerprint fp;
  fp.Add("v1").Add(kind).Add("name=", name).Add("url=", entry.url).Add("auth=", auth_marker);
  fp.Add("timeout=", std::to_string(entry.timeout)).Add("plugin=", entry.plugin_source);
  fp.Add("headers=", std::to_string(headers.size()));
  for (const auto& [k, v] : headers) fp.Add("h=", k + "=" + v);
  return fp.Hex();
}

}  // namespace zedod::cli::mcpio
