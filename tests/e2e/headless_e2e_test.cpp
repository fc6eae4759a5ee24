// `zedod -p` end to end: the real binary, a temporary home and git project,
// and the fake gateway replaying recorded Anthropic streams.
#include <gtest/gtest.h>

#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;

TEST(HeadlessE2E, Explore) {
  Harness h;
  h.WriteProjectFile("notes.txt", "alpha\nbeta\n");
  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("Read", "{\"file_path\": \"" + h.project() + "/notes.txt\"}"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  for (std::string fmt : {"text", "json", "stream-json"}) {
    if (fmt != "text") {
      h.gateway().Enqueue(Response::Sse(
          ToolUseStream("Read", "{\"file_path\": \"" + h.project() + "/notes.txt\"}"), 0));
      h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    }
    auto r = h.Run({.args = {"-p", "read notes", "--output-format", fmt, "--verbose"}});
    std::cout << "STATUS " << r.status << "\nOUT\n" << r.out << "ERR\n" << r.err << "\n";
  }
}

}  // namespace
}  // namespace zedod::e2e
