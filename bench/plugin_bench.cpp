// Plugin records: LoadManifest of a typical manifest (every field, ten
// options) from disk, VerifyDependencies over 2,000 enabled plugins in one
// chain whose end is missing (each round of the check can drop only one),
// and IsBlockedOfficialName. Each figure is printed beside its goal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "env/file_system.h"
#include "plugin/dependencies.h"
#include "plugin/manifest.h"
#include "plugin/policy.h"
#include "smoke.h"
#include "timing.h"

namespace {

using namespace zedod;

// Whole-file reads from disk, the only call LoadManifest makes.
class ReadOnlyDisk : public env::FileSystem {
 public:
  base::Status AppendFile(std::string_view, std::string_view) override { return No(); }
  base::Status DeleteFile(std::string_view) override { return No(); }
  base::Result<std::vector<std::string>> Glob(std::string_view, std::string_view) override {
    return No();
  }
  base::Result<std::vector<env::GrepMatch>> Grep(std::string_view, std::string_view,
                                                 const env::GrepOptions&) override {
    return No();
  }
  base::Result<std::vector<env::DirEntry>> ReadDir(std::string_view) override { return No(); }
  // Reads the file in binary mode, so the text comes back byte for byte. A path that can't be
  // opened gives an error naming it. Inserting an empty file's buffer sets the fail bit on `s`,
  // not on `in`, and only `in.bad()` is tested, so an empty file returns an empty string and not
  // an error.
  base::Result<std::string> ReadFile(std::string_view path) override {
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in) return base::Fail(base::Errorf("open {}: cannot read", path));
    std::stringstream s;
    s << in.rdbuf();
    if (in.bad()) return base::Fail(base::Errorf("read {}: failed", path));
    return s.str();
  }
  base::Result<std::string> ReadFileBytes(std::string_view path) override { return ReadFile(path); }
  base::Result<env::FileInfo> Stat(std::string_view) override { return No(); }
  base::Status WriteFile(std::string_view, std::string_view) override { return No(); }

 private:
  // std::unexpected converts to a Result of whatever value type, so this one helper can end
  // overrides with different return types. A call to one of them then shows up as an error instead
  // of as made-up data.
  static std::unexpected<base::Error> No() { return base::Fail(base::Error("not used")); }
};

std::string TypicalManifest() {
  std::string options;
  for (int i = 0; i < 10; ++i) {
    // The comma goes before every option but the first, because JSON allows no trailing comma.
    if (i > 0) options += ",";
    options += "\"option" + std::to_string(i) +
               R"(":{"type":"string","title":"Option","description":"What it sets",)"
               R"("default":"value","required":true,"sensitive":false})";
  }
  return R"({
  "name": "formatter", "version": "2.3.1", "description": "Formats code on save",
  "author": {"name": "Tools Team", "email": "tools@example.com", "url": "https://example.com"},
  "dependencies": ["lint@team", "core"],
  "userConfig": {)" +
         options + R"(},
  "commands": ["./commands", "./more-commands"], "agents": "./agents",
  "skills": {"fmt": {"source": "./skills/fmt"}},
  "hooks": {"PostToolUse": [{"matcher": "Edit|Write", "hooks": [{"type": "command",
            "command": "${ZEDOD_PLUGIN_ROOT}/format.sh"}]}]},
  "mcpServers": {"fmt": {"command": "fmt-server", "args": ["--stdio"]}},
  "sandbox": true, "requires_dotfiles": [".editorconfig"]
})";
}

using zedod::bench::MedianMicros;

}  // namespace

int main() {
  // The process id in the name keeps runs going on at the same time out of each other's folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zedod-plugin-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / ".zedod-plugin");
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the whole
  // manifest is on disk before the first load.
  std::ofstream(dir / ".zedod-plugin" / "plugin.json", std::ios::binary) << TypicalManifest();

  ReadOnlyDisk fs;
  std::size_t options = 0;
  const double load = MedianMicros(bench::SmokeOr(2000, 2), [&] {
    auto m = plugin::LoadManifest(fs, dir.string(), "formatter");
    // A failed load leaves 0 here, so the count printed beside the time shows whether the manifest
    // was really parsed; it should match the ten options written above.
    options = m ? m->user_config.size() : 0;
  });
  std::printf("LoadManifest, every field, %zu options: median %.1f us (goal <= 100 us)\n", options,
              load);

  const int chain = bench::SmokeOr(2000, 20);
  std::vector<plugin::LoadedPlugin> plugins(chain);
  for (int i = 0; i < chain; ++i) {
    plugins[i].source = "p" + std::to_string(i) + "@m";
    // Each plugin needs the next one: p0 needs p1, and with 2,000 plugins p1999 needs p2000, which
    // is not in the list.
    plugins[i].manifest.dependencies = {"p" + std::to_string(i + 1) + "@m"};
  }
  std::size_t disabled = 0;
  const double verify = MedianMicros(bench::SmokeOr(50, 1), [&] {
    // Each round works on its own copy with every plugin switched on, so nothing an earlier round
    // disabled shortens the chain.
    std::vector<plugin::LoadedPlugin> run = plugins;
    for (auto& p : run) p.enabled = true;
    disabled = plugin::VerifyDependencies(run).size();
  });
  std::printf(
      "VerifyDependencies, %d plugins in one chain, %zu disabled: median %.2f ms (goal <= "
      "50 ms; copying the input included)\n",
      chain, disabled, verify / 1000);

  const char* names[] = {"formatter-tools", "ziruva-plugins-official", "my-velmora-helpers",
                         "knowledge-work-plugins"};
  int blocked = 0;
  const int calls = bench::SmokeOr(200000, 4);
  // One sample spans the whole loop and is divided by `calls` when printed, since a single check
  // is too short to time well. The 4 in the index must match the length of `names`.
  const double check = MedianMicros(1, [&] {
    for (int i = 0; i < calls; ++i) blocked += plugin::IsBlockedOfficialName(names[i % 4]);
  });
  std::printf("IsBlockedOfficialName: %.3f us per name (goal <= 2 us; %d refused)\n", check / calls,
              blocked);

  // With an error code, remove_all reports a failed clean-up there instead of throwing, and the
  // exit status stays 0.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
