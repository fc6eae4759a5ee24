// What a run loads: the small libraries every run uses, and the C++ runtime
// outside sanitized builds, are part of the program, not shared objects
// loaded at start; the parts only a few runs need
// (syntax highlighting, QR codes, HTML parsing, PDF text, audio capture, the
// command filter, the HTTP client, OpenSSL) are modules opened on first use,
// so the real binary's ordinary runs never load their libraries, and a run
// that stays offline never loads libcurl nor OpenSSL; a fenced code block
// still reaches the terminal in colour through the highlighter's module, or
// plain when that module is broken; and a request with a broken HTTP client
// module fails at once with an error that says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/harness.h"
#include "e2e/terminal_run.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using fakegateway::RecordedRequest;
using fakegateway::Response;

// The libraries behind the modules, as the dynamic loader names them.
constexpr const char* kModuleLibraries[] = {
    "libsource-highlight", "libboost_regex", "libicu",  "libqrencode", "libgumbo",   "libpoppler",
    "libportaudio",        "libasound",      "libjack", "libdb-",      "libseccomp", "libzedod_",
};
// The HTTP client's module and libcurl with the libraries under it (OpenSSL's
// among them): loaded by a run's first request, and only then.
constexpr const char* kHttpLibraries[] = {
    "libzedod_curl.so", "libcurl", "libnghttp2", "libssh2",   "librtmp",    "libldap",
    "libgssapi",        "libidn2", "libpsl",     "libbrotli", "libssl.so.", "libcrypto.so.",
};

// Libraries linked into the program from static archives, which no run loads
// as shared objects; the HTTP client's libraries load their own zlib and
// Nettle, so those two are looked for in offline runs only.
constexpr const char* kLinkedIn[] = {"libre2.so", "libyaml-cpp", "libcmark-gfm", "libutf8proc",
                                     "libfmt.so", "libspdlog",   "libsimdjson"};
constexpr const char* kLinkedInOffline[] = {"libz.so", "libnettle"};

// The C++ runtime. A plain build links it into the program, and the modules a
// headless task opens (the HTTP client's, OpenSSL's) are C libraries that
// load none, so no run here loads it (the build itself checks that the
// program needs no shared runtime). A sanitized build keeps the shared
// runtime, which the sanitizers need: every run loads it.
constexpr bool kSharedCxxRuntime = !ZEDOD_STATIC_CXX_RUNTIME;
constexpr const char* kCxxRuntime[] = {"libstdc++.so", "libgcc_s.so"};

// A copy of the program in an installed layout under the home folder whose
// module `file` is no shared object: found before the built one, it fails to
// load. Returns the copy's path.
std::string InstallWithBrokenModule(Harness& h, const char* file) {
  const fs::path prefix = fs::path(h.home()) / "opt";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "lib" / "zedod");
  const fs::path copy = prefix / "bin" / "zedod";
  fs::copy_file(ZedodBinary(), copy);
  std::ofstream(prefix / "lib" / "zedod" / file) << "not a shared object\n";
  return copy.string();
}

TEST(StartupModulesE2E, OrdinaryRunsLoadNoModuleLibrary) {
  Harness h;
  h.WriteProjectFile("notes.txt", "alpha\n");
  const std::string read = "{\"file_path\": \"" + h.project() + "/notes.txt\"}";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool headless_task;
  };
  for (const Case& c :
       {Case{"version", {"--version"}, false}, Case{"mcp list", {"mcp", "list"}, false},
        Case{"plugin list", {"plugin", "list"}, false},
        Case{"headless task", {"-p", "read notes.txt"}, true}}) {
    SCOPED_TRACE(c.name);
    if (c.headless_task) {
      h.gateway().Enqueue(Response::Sse(ToolUseStream("Read", read), 0));
      h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    }
    // The loader reports every library it maps, linked or opened later.
    auto r = h.Run({.args = c.args, .env = {{"LD_DEBUG", "libs"}}, .anthropic = c.headless_task});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    ASSERT_NE(r.err.find("calling init: "), std::string::npos) << "the loader reported nothing";
    for (const char* lib : kLinkedIn) {
      EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << " was loaded";
    }
    for (const char* lib : kCxxRuntime) {
      EXPECT_EQ(r.err.find(lib) != std::string::npos, kSharedCxxRuntime) << lib;
    }
    if (!c.headless_task) {
      for (const char* lib : kLinkedInOffline) {
        EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << " was loaded";
      }
    }
    std::string loaded = r.err;
    if (c.headless_task) {
      // The model requests load the HTTP client's module, and with it libcurl.
      EXPECT_NE(loaded.find("libzedod_curl.so"), std::string::npos) << "no HTTP client module";
      for (const char* lib : kHttpLibraries) {
        for (size_t at; (at = loaded.find(lib)) != std::string::npos;) loaded.erase(at, 1);
      }
    }
    for (const auto& libs : {std::span<const char* const>(kModuleLibraries),
                             std::span<const char* const>(kHttpLibraries)}) {
      for (const char* lib : libs) {
        EXPECT_EQ(loaded.find(lib), std::string::npos) << lib << " was loaded";
      }
    }
  }
}

// A request whose HTTP client cannot be loaded (an installed layout whose
// module is no shared object, found before the built one) fails at once,
// without retries, with an error that names the module; nothing crashes.
TEST(StartupModulesE2E, RequestWithABrokenHttpModuleFailsWithAClearError) {
  Harness h;
  const std::string broken = InstallWithBrokenModule(h, "libzedod_curl.so");
  auto r = h.Run({.args = {"-p", "hello"}, .binary = broken});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("HTTP client: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("libzedod_curl.so"), std::string::npos) << r.err;
  EXPECT_EQ(h.gateway().Requests().size(), 0u);
}

// The colour of a cell's characters.
std::tuple<bool, bool, uint32_t> Foreground(const testkit::TermCell& cell) {
  return {cell.fg_default, cell.fg_indexed, cell.fg};
}

TEST(StartupModulesE2E, FencedCodeIsHighlightedOrPlainWhenTheModuleIsBroken) {
  Harness h;
  // The answer; no next-action suggestion, which would show a second, grey
  // copy in the input box and push the answer off the screen.
  h.gateway().SetHandler([](const RecordedRequest& r) {
    if (r.body.find(kSuggestionAsk) != std::string::npos) return Response::Error(404, "none");
    return Response::Sse(TextPiecesStream({"```cpp\nreturn value;\n```\n\nfenced-done"}), 0);
  });
  // An installed layout whose highlighter is no shared object: it is found
  // first, fails to load, and code is drawn in one colour.
  const std::string broken = InstallWithBrokenModule(h, "libzedod_highlight.so");

  struct Case {
    const char* name;
    std::string binary;
    bool coloured;
  };
  for (const Case& c : {Case{"built", "", true}, Case{"broken module", broken, false}}) {
    SCOPED_TRACE(c.name);
    auto t = StartInTerminal(
        h, {.rows = 24, .cols = 80, .env = {{"COLORTERM", "truecolor"}}, .binary = c.binary});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "> ")) << t->term().ScreenText();
    ASSERT_TRUE(TypeLine(*t, "show code"));
    ASSERT_TRUE(t->WaitForText("fenced-done")) << t->term().ScreenText();
    // The answer's code line, and whether any copy of it on the screen has
    // its keyword in another colour than the name after it.
    bool seen = false;
    bool coloured = false;
    for (int row = 0; row < t->term().rows(); ++row) {
      const std::vector<testkit::TermCell> cells = t->term().RowCells(row);
      std::string text;
      std::vector<size_t> at;  // the cell of each character of `text`
      for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].text.size() == 1) {
          text += cells[i].text;
          at.push_back(i);
        }
      }
      const size_t pos = text.find("return value;");
      if (pos == std::string::npos) continue;
      seen = true;
      const auto keyword = Foreground(cells[at[pos]]);         // "return"
      const auto identifier = Foreground(cells[at[pos + 7]]);  // "value"
      EXPECT_FALSE(std::get<0>(keyword)) << "code has a colour";
      coloured = coloured || keyword != identifier;
    }
    EXPECT_TRUE(seen) << t->term().ScreenText();
    EXPECT_EQ(coloured, c.coloured);
    // A report the program left at its end (a sanitizer's, say) is on the
    // terminal: show it all when the run does not quit cleanly.
    const int status = QuitWithCtrlC(*t);
    std::string lines;
    if (status != 0) {
      for (const std::string& line : t->term().AllLines()) lines += line + "\n";
    }
    EXPECT_EQ(status, 0) << lines;
  }
}

}  // namespace
}  // namespace zedod::e2e
