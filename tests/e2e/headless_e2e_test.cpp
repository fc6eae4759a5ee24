// `zedod -p` end to end: the real binary, a temporary home and git project,
// and the fake gateway replaying recorded Anthropic streams.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;

std::string GoldenPath(const std::string& name) {
  return std::string(ZEDOD_SOURCE_DIR) + "/tests/e2e/golden/" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Output with the run's varying parts named: the project folder, the
// gateway's address and the session id.
std::string Normalise(const Harness& h, std::string text) {
  text = ReplaceAll(std::move(text), h.project(), "@PROJECT@");
  text = ReplaceAll(std::move(text), const_cast<Harness&>(h).gateway().BaseUrl(), "@GATEWAY@");
  static const std::regex kSession("[0-9a-f]{32}");
  return std::regex_replace(text, kSession, "@SESSION@");
}

// Compares with the golden file; ZEDOD_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& name, const std::string& actual) {
  if (std::getenv("ZEDOD_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(GoldenPath(name)).parent_path());
    std::ofstream(GoldenPath(name), std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, ReadFile(GoldenPath(name))) << "golden " << name;
}

std::string ReadInput(const Harness& h) {
  return "{\"file_path\": \"" + h.project() + "/notes.txt\"}";
}

struct Scenario {
  std::string name;
  std::vector<std::string> extra_args;
  std::function<void(Harness&)> script;
  int status;
};

struct Format {
  std::string name;
  std::vector<std::string> args;
};

// Every output format over the three outcomes of a run, to the byte.
TEST(HeadlessE2E, OutputFormatsMatchGoldenBytes) {
  std::vector<Scenario> scenarios = {
      {"two_step", {},
       [](Harness& h) {
         h.gateway().Enqueue(Response::Sse(ToolUseStream("Read", ReadInput(h)), 0));
         h.gateway().Enqueue(Response::Sse(TextStream(), 0));
       },
       0},
      {"run_error", {},
       [](Harness& h) {
         h.gateway().Enqueue(Response::Error(
             400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad <request> & more"}})"));
       },
       1},
      {"max_turns", {"--max-turns", "1"},
       [](Harness& h) {
         h.gateway().Enqueue(Response::Sse(ToolUseStream("Read", ReadInput(h)), 0));
       },
       0},
  };
  std::vector<Format> formats = {
      {"text", {"--output-format", "text"}},
      {"json", {"--output-format", "json"}},
      {"json_verbose", {"--output-format", "json", "--verbose"}},
      {"stream_json", {"--output-format", "stream-json", "--verbose"}},
  };
  for (const auto& sc : scenarios) {
    for (const auto& fmt : formats) {
      SCOPED_TRACE(sc.name + "/" + fmt.name);
      Harness h;
      h.WriteProjectFile("notes.txt", "alpha\nbeta\n");
      sc.script(h);
      std::vector<std::string> args = {"-p", "read notes.txt"};
      args.insert(args.end(), fmt.args.begin(), fmt.args.end());
      args.insert(args.end(), sc.extra_args.begin(), sc.extra_args.end());
      auto r = h.Run({.args = args});
      EXPECT_EQ(r.status, sc.status) << r.err;
      ExpectGolden(sc.name + "." + fmt.name + ".out", Normalise(h, r.out));
      ExpectGolden(sc.name + "." + fmt.name + ".err", Normalise(h, r.err));
    }
  }
}

}  // namespace
}  // namespace zedod::e2e
