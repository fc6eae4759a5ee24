// A tool input nested as deep as a dynamic value may be, one level deeper,
// and as deep as the text readers go, through a whole headless task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;

// A Read call on notes.txt whose input is `depth` levels deep in all: an
// extra member holds nested arrays under the top-level object.
std::string DeepReadInput(const Harness& h, std::size_t depth) {
  return "{\"file_path\": \"" + h.project() +
         "/notes.txt\", \"pad\": " + std::string(depth - 1, '[') + "1" +
         std::string(depth - 1, ']') + "}";
}

struct DeepRun {
  RunResult result;
  std::vector<fakegateway::RecordedRequest> requests;
};

DeepRun RunDeep(std::size_t depth) {
  Harness h;
  h.WriteProjectFile("notes.txt", "alpha\nbeta\n");
  h.gateway().Enqueue(Response::Sse(ToolUseStream("Read", DeepReadInput(h, depth)), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  DeepRun run;
  run.result = h.Run({.args = {"-p", "read notes.txt", "--output-format", "json"}});
  run.requests = h.gateway().Requests();
  return run;
}

// At the limit the call runs: the file reaches the next model call.
TEST(DeepValueE2E, ToolInputAtTheValueLimitRuns) {
  auto run = RunDeep(base::json::kMaxValueDepth);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  ASSERT_EQ(run.requests.size(), 2u);
  EXPECT_NE(run.requests[1].body.find("alpha"), std::string::npos);
  EXPECT_EQ(run.requests[1].body.find("\"is_error\":true"), std::string::npos);
  EXPECT_NE(run.result.out.find("Hello there!"), std::string::npos);
}

// One level more: the call fails with the reader's depth error, which the
// model is shown; the task goes on to its answer.
TEST(DeepValueE2E, ToolInputPastTheValueLimitFailsTheCall) {
  auto run = RunDeep(base::json::kMaxValueDepth + 1);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  ASSERT_EQ(run.requests.size(), 2u);
  const std::string& body = run.requests[1].body;
  EXPECT_NE(body.find("\"is_error\":true"), std::string::npos) << body.substr(0, 2000);
  EXPECT_NE(body.find("exceeded max depth"), std::string::npos) << body.substr(0, 2000);
  EXPECT_EQ(body.find("alpha"), std::string::npos);
  EXPECT_NE(run.result.out.find("Hello there!"), std::string::npos);
}

// As deep as text is read (10,000 levels): no crash and no sanitizer report,
// whatever the task makes of it.
TEST(DeepValueE2E, ToolInputAtTheReaderLimitEndsCleanly) {
  auto run = RunDeep(base::json::kMaxDepth);
  EXPECT_GE(run.result.status, 0) << run.result.err.substr(0, 2000);
  EXPECT_EQ(run.result.err.find("Sanitizer"), std::string::npos) << run.result.err.substr(0, 2000);
  EXPECT_EQ(run.result.err.find("runtime error"), std::string::npos);
}

}  // namespace
}  // namespace zedod::e2e
