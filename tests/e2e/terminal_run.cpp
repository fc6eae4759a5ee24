#include "terminal_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace zedod::e2e {

std::unique_ptr<testkit::PtyTerminal> StartInTerminal(Harness& h, TerminalRunOptions options) {
  // env -C starts the program in the project without changing the test's
  // own folder.
  std::vector<std::string> argv = {"/usr/bin/env", "-C", h.project(),
                                   options.binary.empty() ? ZedodBinary() : options.binary};
  if (options.anthropic) argv.push_back("--anthropic");
  for (auto& a : options.args) argv.push_back(a);
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", h.home()},
      {"SHELL", "/bin/bash"},
      {"TERM", "xterm-256color"},
      {"LANG", "C.UTF-8"},
      // The release check at start asks a closed loopback port, never the
      // real release channel.
      {"ZEDOD_UPDATE_BASE_URL", "http://127.0.0.1:9"},
      {"ZEDOD_UPDATE_REGISTRY_URL", "http://127.0.0.1:9"},
  };
  if (options.anthropic) {
    env.emplace_back("ANTHROPIC_API_KEY", "sk-ant-e2e-test-key");
    env.emplace_back("ANTHROPIC_BASE_URL", h.gateway().BaseUrl());
  } else {
    env.emplace_back("ZEDOD_API_BASE_URL", h.gateway().BaseUrl() + "/");
  }
  for (auto& kv : options.env) {
    bool replaced = false;
    for (auto& [k, v] : env) {
      if (k == kv.first) v = kv.second, replaced = true;
    }
    if (!replaced) env.push_back(kv);
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  auto t = testkit::PtyTerminal::Start({.argv = std::move(argv),
                                        .rows = options.rows,
                                        .cols = options.cols,
                                        .env = std::move(env_strings)});
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().What());
  return t ? std::move(*t) : nullptr;
}

void StoreLogin(const Harness& h) {
  std::filesystem::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/auth-dev.json")
      << R"({"access_token":"access-e2e","refresh_token":"refresh-e2e",)"
      << R"("expires_at":"2099-01-01T00:00:00Z"})";
  std::filesystem::permissions(
      h.home() + "/.zedod/auth-dev.json",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

fakegateway::FakeGateway::Handler AccountAPI(fakegateway::FakeGateway::Handler models) {
  return [models = std::move(models)](const fakegateway::RecordedRequest& r) {
    if (r.path == "/code/api/v1/users/info") {
      return fakegateway::Response::Json(
          R"({"code":0,"data":{"user":{"user_id":12345,"name":"Ada","email":"ada@example.com"}}})");
    }
    if (r.path == "/code/api/v1/workspaces") {
      return fakegateway::Response::Json(
          R"({"code":0,"data":{"workspaces":[{"id":7,"name":"Solo"}]}})");
    }
    return models(r);
  };
}

std::string TerminalText(const testkit::PtyTerminal& t) {
  std::string out;
  for (const std::string& line : t.term().AllLines()) out += line + "\n";
  return out;
}

bool ScreenShows(testkit::PtyTerminal& t, std::string_view text) {
  return t.WaitFor([&](const testkit::VirtualTerminal& vt) {
    return vt.ScreenText().find(text) != std::string::npos;
  });
}

bool WaitIdle(testkit::PtyTerminal& t) { return ScreenShows(t, "(shift+tab to cycle)"); }

bool WaitIdle(testkit::Tmux& t) {
  // The visible screen only: a status bar pushed into the scrollback by an
  // earlier frame says nothing of now.
  return PollUntil([&] {
    return t.CaptureScreen().value_or("").find("(shift+tab to cycle)") != std::string::npos;
  });
}

std::unique_ptr<testkit::Tmux> StartZedodInTmux(Harness& h, TmuxRunOptions options) {
  const char* path = std::getenv("PATH");
  std::string search = path != nullptr ? path : "/usr/bin:/bin";
  if (!options.path_prefix.empty()) search = options.path_prefix + ":" + search;
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "-C",
                                   h.project(),
                                   "HOME=" + h.home(),
                                   "SHELL=/bin/bash",
                                   "LANG=C.UTF-8",
                                   "ANTHROPIC_API_KEY=sk-ant-e2e-test-key",
                                   "ANTHROPIC_BASE_URL=" + h.gateway().BaseUrl(),
                                   "PATH=" + search};
  for (std::string& e : options.env) argv.push_back(std::move(e));
  argv.push_back(ZedodBinary());
  argv.push_back("--anthropic");
  for (std::string& a : options.args) argv.push_back(std::move(a));
  auto t = testkit::Tmux::Start(argv, options.rows, options.cols);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().What());
  return t ? std::move(*t) : nullptr;
}

bool TypeLine(testkit::PtyTerminal& t, std::string_view line) {
  t.Write(line);
  if (!ScreenShows(t, "> " + std::string(line))) return false;
  t.Write("\r");
  return true;
}

bool TypeLine(testkit::Tmux& t, std::string_view line) {
  if (!t.SendBytes(line).has_value()) return false;
  if (!t.WaitForText("> " + std::string(line), std::chrono::seconds(60))) return false;
  return t.SendBytes("\r").has_value();
}

bool PollUntil(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string TidyPane(const std::string& capture) {
  std::string out;
  std::istringstream in(capture);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
  static const std::regex kRoot("/tmp/zedod-e2e-[A-Za-z0-9]{6}");
  return std::regex_replace(out, kRoot, "/tmp/zedod-e2e-XXXXXX");
}

int QuitWithCtrlC(testkit::PtyTerminal& t) {
  // A press while a turn ends stops the turn instead; the hint shows when a
  // press counts as the first of two. The second, sent at once, is within
  // the second that allows on any machine.
  bool armed = false;
  for (int i = 0; i < 3 && !armed; ++i) {
    t.Write("\x03");
    armed = t.WaitFor(
        [](const testkit::VirtualTerminal& vt) {
          return vt.ScreenText().find("again to exit") != std::string::npos;
        },
        std::chrono::seconds(5));
  }
  if (!armed) return -1;
  t.Write("\x03");
  const auto st = t.WaitExit();
  if (!st) return -1;
  return WIFEXITED(*st) ? WEXITSTATUS(*st) : -WTERMSIG(*st);
}

namespace {

std::string JsonText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string TextPiecesStream(const std::vector<std::string>& pieces) {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_e2e\","
      "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":"
      "\"ziruva-3-apex-latest\",\"stop_reason\":null,\"stop_sequence\":null,\"usage\":"
      "{\"input_tokens\":11,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  for (const std::string& piece : pieces) {
    body +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":" +
        JsonText(piece) + "}}\n\n";
  }
  body +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":6}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return body;
}

std::size_t CountOf(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace zedod::e2e
