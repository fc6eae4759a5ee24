#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testkit/proc.h"

extern char** environ;

namespace zedod::e2e {
namespace {

void RunOrDie(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// JSON string content of `s` (quotes and backslashes escaped).
std::string JsonEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string ZedodBinary() { return ZEDOD_BINARY; }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ToolResultAfterCall(Harness& h) {
  const auto requests = h.gateway().Requests();
  if (requests.size() < 2) return "";
  const std::string& body = requests[1].body;
  const size_t at = body.find("\"tool_result\"");
  return at == std::string::npos ? "" : body.substr(at);
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string TextStream() { return fakegateway::WireBody("anthropic-messages/basic_response.txt"); }

std::string ToolUseStream(std::string_view tool_name, std::string_view input_json) {
  std::string recorded = fakegateway::WireBody("anthropic-messages/tool_use_response.txt");
  // Events are separated by blank lines; the argument pieces are the
  // input_json_delta events with a non-empty partial_json.
  std::vector<std::string> events;
  for (size_t start = 0; start < recorded.size();) {
    size_t end = recorded.find("\n\n", start);
    if (end == std::string::npos) end = recorded.size();
    events.push_back(recorded.substr(start, end - start));
    start = end + 2;
  }
  constexpr std::string_view kDelta = "\"input_json_delta\",\"partial_json\":\"";
  std::string body;
  bool inserted = false;
  for (const auto& ev : events) {
    size_t at = ev.find(kDelta);
    bool piece = at != std::string::npos && ev[at + kDelta.size()] != '"';
    if (!piece) {
      body += ReplaceAll(ev, "get_weather", tool_name) + "\n\n";
      continue;
    }
    if (inserted) continue;
    inserted = true;
    // Three pieces, cut inside the first key as the live API does; the
    // rest (paths included) arrives whole in the last piece.
    size_t n = input_json.size();
    size_t cuts[] = {0, std::min<size_t>(7, n), std::min<size_t>(12, n), n};
    for (int i = 0; i < 3; ++i) {
      std::string part(input_json.substr(cuts[i], cuts[i + 1] - cuts[i]));
      body +=
          "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
          "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"" +
          JsonEscape(part) + "\"}}\n\n";
    }
  }
  return body;
}

std::string ToolUseStreamInPieces(std::string_view tool_name, std::string_view input_json,
                                  size_t piece) {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
      "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"m\",\"content\":[],"
      "\"stop_reason\":null,\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"" +
      JsonEscape(tool_name) + "\",\"input\":{}}}\n\n";
  body.reserve(input_json.size() * 2);
  for (size_t at = 0; at < input_json.size(); at += piece) {
    body +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"" +
        JsonEscape(input_json.substr(at, piece)) + "\"}}\n\n";
  }
  return body +
         "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
         "\"tool_use\"},\"usage\":{\"output_tokens\":5}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

std::string ToolUsesStream(std::string_view id_prefix, const std::vector<ToolUse>& calls) {
  const std::string recorded = fakegateway::WireBody("anthropic-messages/tool_use_response.txt");
  // The recorded events up to its tool block, its own blocks replaced, then
  // its closing events.
  const size_t block = recorded.find(
      "event: content_block_start\ndata: "
      "{\"type\":\"content_block_start\",\"index\":1");
  const size_t tail = recorded.find("event: message_delta");
  std::string body = recorded.substr(0, block);
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string index = std::to_string(i + 1);
    body +=
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":" + index +
        ",\"content_block\":{\"type\":\"tool_use\",\"id\":\"" + JsonEscape(id_prefix) +
        std::to_string(i) + "\",\"name\":\"" + JsonEscape(calls[i].name) +
        "\",\"caller\":{\"type\":\"direct\"},\"input\":{}}}\n\n";
    // Two pieces, cut inside the first key as the live API does.
    const std::string_view input = calls[i].input_json;
    const size_t cut = std::min<size_t>(7, input.size());
    for (std::string_view part : {input.substr(0, cut), input.substr(cut)}) {
      body +=
          "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" + index +
          ",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"" + JsonEscape(part) +
          "\"}}\n\n";
    }
    body += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":" + index +
            "}\n\n";
  }
  return body + recorded.substr(tail);
}

namespace {

// The SIGINT bit of one mask line of /proc/<pid>/status.
bool SigintBit(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(field.size()), nullptr, 16);
      if (mask & (1ULL << (SIGINT - 1))) return true;
    }
  }
  return false;
}

}  // namespace

void WaitSignalHandled(int pid, int sig) {
  auto caught = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
      }
    }
    return false;
  };
  for (int i = 0; i < 20000 && !caught(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ToolCallsStream(const std::vector<ToolCall>& calls) {
  auto event = [](std::string_view type, const std::string& data) {
    return "event: " + std::string(type) + "\ndata: " + data + "\n\n";
  };
  std::string body = event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_e2e","type":"message","role":"assistant",)"
      R"("content":[],"model":"ziruva-3-apex-latest","stop_reason":null,"stop_sequence":null,)"
      R"("usage":{"input_tokens":11,"output_tokens":1}}})");
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string index = std::to_string(i);
    body += event("content_block_start", R"({"type":"content_block_start","index":)" + index +
                                             R"(,"content_block":{"type":"tool_use","id":")" +
                                             JsonEscape(calls[i].id) + R"(","name":")" +
                                             JsonEscape(calls[i].name) + R"(","input":{}}})");
    body +=
        event("content_block_delta", R"({"type":"content_block_delta","index":)" + index +
                                         R"(,"delta":{"type":"input_json_delta","partial_json":")" +
                                         JsonEscape(calls[i].input_json) + R"("}})");
    body += event("content_block_stop", R"({"type":"content_block_stop","index":)" + index + "}");
  }
  body +=
      event("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
            R"("usage":{"output_tokens":20}})");
  body += "event: message_stop\ndata: {\"type\":\"message_stop\"}";
  return body;
}

std::string LongTextStream(size_t size, char fill) {
  std::string text = TextStream();
  const std::string piece =
      R"(event: content_block_delta)"
      "\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
  const size_t first = text.find(piece);
  const size_t stop = text.find("event: content_block_stop");
  std::string deltas;
  for (size_t sent = 0; sent < size;) {
    const size_t n = std::min<size_t>(256 * 1024, size - sent);
    deltas += piece + std::string(n, fill) + "\"}}\n\n";
    sent += n;
  }
  return text.substr(0, first) + deltas + text.substr(stop);
}

std::vector<int> LiveGroupMembers(int pgid) {
  const std::vector<pid_t> members = testkit::LiveGroupMembers(pgid);
  return std::vector<int>(members.begin(), members.end());
}

RunResult RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "python3", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  RunResult result;
  if (rc != 0) {
    ::close(out_pipe[0]);
    return result;
  }
  char buf[65536];
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  return result;
}

void WaitSigintHandled(int pid) {
  for (int i = 0; i < 20000 && !SigintBit(pid, "SigCgt:"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void WaitSigintDelivered(int pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool pending = false;
    while (std::getline(in, line)) {
      if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if (mask & (1ULL << (SIGINT - 1))) pending = true;
      }
    }
    if (!pending) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Harness::Harness() {
  char tmpl[] = "/tmp/zedod-e2e-XXXXXX";
  root_ = ::mkdtemp(tmpl);
  home_ = root_ + "/home";
  project_ = root_ + "/project";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(project_);
  RunOrDie("git -C " + project_ + " init -q -b main && git -C " + project_ +
           " -c user.email=e2e@example.com -c user.name=e2e commit -q --allow-empty -m init");
  gateway_.AnswerApart(
      [](const fakegateway::RecordedRequest& r) -> std::optional<fakegateway::Response> {
        if (r.body.find(kSuggestionAsk) == std::string::npos) return std::nullopt;
        return fakegateway::Response::Error(404, "no suggestion scripted");
      });
}

Harness::~Harness() {
  gateway_.Stop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string Harness::SessionsDir() const {
  std::string key = project_;
  for (auto& c : key) {
    if (c == '/') c = '-';
  }
  return home_ + "/.zedod/projects/" + key + "/sessions";
}

std::vector<std::string> Harness::SessionFiles() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(SessionsDir(), ec)) {
    out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Harness::WriteProjectFile(std::string_view name, std::string_view content) const {
  std::ofstream(project_ + "/" + std::string(name), std::ios::binary) << content;
}

std::string Harness::ReadProjectFile(std::string_view name) const {
  std::ifstream in(project_ + "/" + std::string(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult Harness::Run(RunOptions options) {
  std::vector<std::string> argv = {options.binary.empty() ? ZedodBinary() : options.binary};
  if (options.anthropic) argv.push_back("--anthropic");
  for (auto& a : options.args) argv.push_back(a);

  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home_},
      {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"ANTHROPIC_API_KEY", "sk-ant-e2e-test-key"},
      {"ANTHROPIC_BASE_URL", gateway_.BaseUrl()},
      {"SHELL", "/bin/bash"},
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  }
  for (auto& [k, v] : options.env) {
    bool replaced = false;
    for (auto& [ek, ev] : env) {
      if (ek == k) ev = v, replaced = true;
    }
    if (!replaced) env.emplace_back(k, v);
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_strings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdin_text || options.stdin_writer) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  const std::string cwd = options.cwd.empty() ? project_ : options.cwd;
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  std::jthread stdin_thread;
  if (options.stdin_writer) {
    stdin_thread = std::jthread([fd = in_pipe[1], writer = options.stdin_writer] {
      writer(fd);
      ::close(fd);
    });
  } else if (options.stdin_text) {
    std::string_view rest = *options.stdin_text;
    while (!rest.empty()) {
      ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(in_pipe[1]);
  }
  if (options.while_running) options.while_running(pid);

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + options.limit;
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::kill(pid, SIGKILL), ::close(f.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (stdin_thread.joinable()) stdin_thread.join();
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  return result;
}

}  // namespace zedod::e2e
