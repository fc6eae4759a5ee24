// The end-to-end harness: runs the real zedod binary as a child process in
// a temporary git project with a temporary home, pointed at a loopback fake
// gateway through --anthropic and ANTHROPIC_BASE_URL.
//
// Each test owns one Harness; everything runs on the test's thread except
// the gateway's own connection threads.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakegateway/fake_gateway.h"

namespace zedod::e2e {

struct RunResult {
  int status = -1;  // the exit status; -n after death by signal n
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;
  // Text piped to standard input; nullopt: /dev/null (not a pipe).
  std::optional<std::string> stdin_text;
  // Writes to the standard-input pipe itself (then closes it); takes
  // precedence over stdin_text.
  std::function<void(int fd)> stdin_writer;
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  bool anthropic = true;  // --anthropic with the gateway's URL and a key
  // Called once the child runs, with its pid (for signals).
  std::function<void(int pid)> while_running;
  // Another copy of the program to run; empty: ZedodBinary().
  std::string binary;
  // The folder the program starts in; empty: the project.
  std::string cwd;
  // How long the run may take before it is killed.
  std::chrono::seconds limit{120};
};

// What the interactive session's next-action suggestion call asks the model.
inline constexpr std::string_view kSuggestionAsk = "predict the single most likely next thing";

// The gateway's queue serves the turns a test drives: the suggestion call
// each finished turn makes on its own is answered apart, with a 404 (no
// suggestion), unless the test installs a handler.
class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  const std::string& home() const { return home_; }
  const std::string& project() const { return project_; }
  fakegateway::FakeGateway& gateway() { return gateway_; }

  RunResult Run(RunOptions options);

  // The project's sessions folder under the temporary home.
  std::string SessionsDir() const;
  // The session log files there.
  std::vector<std::string> SessionFiles() const;

  void WriteProjectFile(std::string_view name, std::string_view content) const;
  std::string ReadProjectFile(std::string_view name) const;

 private:
  std::string root_;
  std::string home_;
  std::string project_;
  fakegateway::FakeGateway gateway_;
};

// The path of the zedod binary under test.
std::string ZedodBinary();

// Waits until the process has a SIGINT handler installed.
void WaitSigintHandled(int pid);
// Waits until the process has taken delivery of every pending SIGINT.
void WaitSigintDelivered(int pid);

// A recorded Anthropic stream of a text block and one tool call, with the
// call's tool name and input replaced: `input_json` arrives in a few
// input_json_delta pieces, as the live API sends it.
std::string ToolUseStream(std::string_view tool_name, std::string_view input_json);
// One tool call of a reply: the tool's name and its input as JSON text.
struct ToolUse {
  std::string name;
  std::string input_json;
};
// The same recorded stream with its one call replaced by `calls`, in order,
// each a tool_use block of its own with the id `id_prefix` + its index (from
// 0), whose input arrives in input_json_delta pieces. Ids must be unique
// within a conversation: give each reply its own prefix.
std::string ToolUsesStream(std::string_view id_prefix, const std::vector<ToolUse>& calls);
// A reply whose one call, `tool_name`, takes `input_json` in input_json_delta
// events of `piece` bytes each, as a model streams a large input. The cuts
// fall at any byte: for ASCII input.
std::string ToolUseStreamInPieces(std::string_view tool_name, std::string_view input_json,
                                  size_t piece);
// The recorded plain-text answer ("Hello there!").
std::string TextStream();

// Waits until the process has a handler installed for `sig`.
void WaitSignalHandled(int pid, int sig);

// One tool call of a scripted reply.
struct ToolCall {
  std::string id;
  std::string name;
  std::string input_json;
};
// An Anthropic stream of the given tool calls, each input in one piece, ending
// with the stop reason "tool_use". Ids are sent as given, empty or repeated.
std::string ToolCallsStream(const std::vector<ToolCall>& calls);
// An Anthropic stream answering `size` bytes of `fill`, in 256 KiB pieces.
std::string LongTextStream(size_t size, char fill = 'x');

// Processes of group `pgid` that still run (zombies are dead and not counted).
std::vector<int> LiveGroupMembers(int pgid);

// Runs `python3 -c script args...`; its status and standard output.
RunResult RunPython(const std::string& script, const std::vector<std::string>& args);

// `text` with every occurrence of `from` replaced by `to`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// A file's whole contents; empty when it cannot be read.
std::string Slurp(const std::string& path);

// The tool_result block of the second model request (the one that answers a
// scripted tool call) to the end of that request's body, JSON-escaped; empty
// when there is no such request or block.
std::string ToolResultAfterCall(Harness& h);

}  // namespace zedod::e2e
