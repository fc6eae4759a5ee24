// Any command line: the analyser must not crash, must never call a line with
// syntax errors simple, and every command it returns must come from the line
// (its text a piece of the input, its arguments made of the input's bytes).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "permission/bashperm/ast.h"
#include "permission/bashperm/readonly.h"
#include "permission/bashperm/strip.h"
#include "permission/bashperm/tree_sitter_backend.h"

namespace {

using namespace zedod::permission::bashperm;

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<bool, 256> present{};
  for (unsigned char c : input) present[c] = true;

  static const TreeSitterBackend backend;
  // No time limit: the answer must not depend on how busy the machine is.
  const RawParseResult raw = backend.ParseRaw(input, ParseBudget{.timeout_millis = 600000});
  const Analysis a = AnalyzeRawParseResult(raw);
  if (raw.status == RawParseStatus::kOk && raw.tree->Root().has_error) {
    Require(a.status != AnalysisStatus::kSimple);
  }
  if (a.status == AnalysisStatus::kSimple) {
    Require(!a.commands.empty() && a.commands.size() <= 50);
    for (const SimpleCommand& c : a.commands) {
      Require(input.find(c.text) != std::string_view::npos);
      for (const std::string& arg : c.argv) {
        for (unsigned char b : arg) Require(present[b]);
      }
      for (const Redirect& r : c.redirects) {
        for (unsigned char b : r.target) Require(present[b] || b == '&');
      }
      (void)IsReadOnlyCommand(c);
    }
    (void)HasCompoundCdGitRisk(std::span<const SimpleCommand>(a.commands));
  } else {
    Require(a.commands.empty());
  }
  Require(input.ends_with(StripSafeWrappers(input)));
  Require(input.ends_with(StripAllEnvVars(input)));
  Require(input.ends_with(StripSafeEnvVars(input)));
  return 0;
}
