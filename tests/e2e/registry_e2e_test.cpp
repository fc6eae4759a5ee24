// `zedod -p` end to end: the tools the model is offered and the system
// blocks it reads (golden files), and the tools the run's roles bring: cron
// tasks in the project data folder, skills from the project, WebFetch's own
// errors and WebSearch without a searcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "golden.h"
#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using nlohmann::json;

std::string ProjectDataDir(const Harness& h) {
  std::string key = h.project();
  for (auto& c : key) {
    if (c == '/') c = '-';
  }
  return h.home() + "/.zedod/projects/" + key;
}

// The text of every tool result in the last message of a request.
std::string LastToolResults(const fakegateway::RecordedRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || body["messages"].empty()) return "";
  std::string out;
  for (const json& block : body["messages"].back()["content"]) {
    if (block.is_object() && block.value("type", "") == "tool_result") {
      const json& c = block["content"];
      if (c.is_string()) {
        out += c.get<std::string>();
      } else if (c.is_array()) {
        for (const json& part : c) out += part.value("text", "");
      }
      out += "\n";
    } else if (block.is_object() && block.value("type", "") == "text") {
      out += block.value("text", "") + "\n";
    }
  }
  return out;
}

std::string Quoted(std::string_view text) { return json(std::string(text)).dump(); }

TEST(RegistryE2E, ToolListAndSystemBlocksMatchGoldenFiles) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  h.WriteProjectFile("notes.txt", "one\n");
  h.WriteProjectFile("todo.txt", "two\n");
  auto r = h.Run({.args = {"-p", "hello"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 1u);
  json body = json::parse(requests[0].body);

  ExpectGolden("registry_tools.json", body["tools"].dump(2) + "\n");

  // The system blocks with the run's varying parts named.
  std::string system;
  for (const json& block : body["system"]) {
    system += "--- block";
    if (block.contains("cache_control")) system += " (cached)";
    system += " ---\n" + block.value("text", "") + "\n";
  }
  system = ReplaceAll(std::move(system), h.project(), "@PROJECT@");
  system = ReplaceAll(std::move(system), ProjectDataDir(h), "@DATA@");
  system = ReplaceAll(std::move(system), h.home(), "@HOME@");
  system = std::regex_replace(system, std::regex(" - OS Version: [^\n]*"), " - OS Version: @OS@");
  system = std::regex_replace(system, std::regex("\n[0-9a-f]{7,40} init\n"), "\n@COMMIT@ init\n");
  system = std::regex_replace(system, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}"), "@DATE@");
  system = std::regex_replace(system, std::regex("timezone: [^ ]+ -->"), "timezone: @TZ@ -->");
  system = std::regex_replace(system, std::regex("The current time zone is [^ ]+ and"),
                              "The current time zone is @TZ@ and");
  ExpectGolden("registry_system.txt", system);
}

TEST(RegistryE2E, DurableCronCreateWritesTheProjectStore) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(
      ToolUseStream("CronCreate",
                    R"({"cron": "*/5 * * * *", "prompt": "check the build", "durable": true})"),
      0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "schedule it", "--allowed-tools", "CronCreate"},
                  .env = {{"ZEDOD_ENABLE_DURABLE_CRON", "1"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tasks = Slurp(ProjectDataDir(h) + "/scheduled_tasks.json");
  EXPECT_NE(tasks.find("check the build"), std::string::npos) << tasks;
  EXPECT_NE(tasks.find("*/5 * * * *"), std::string::npos) << tasks;
}

TEST(RegistryE2E, SkillLoadsFromTheProject) {
  Harness h;
  std::filesystem::create_directories(h.project() + "/.zedod/skills/greet");
  h.WriteProjectFile(".zedod/skills/greet/SKILL.md",
                     "---\nname: greet\ndescription: Greets warmly\n---\nSay hello in Latin.\n");
  h.gateway().Enqueue(Response::Sse(ToolUseStream("Skill", R"({"skill": "greet"})"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "greet me", "--allowed-tools", "Skill"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string results = LastToolResults(requests[1]);
  EXPECT_NE(results.find("Launching skill: greet"), std::string::npos) << results;
  EXPECT_NE(results.find("Say hello in Latin."), std::string::npos) << results;
}

TEST(RegistryE2E, WebFetchErrorAndWebSearchWithoutSearcher) {
  Harness h;
  // A loopback port where no TLS server listens any more.
  std::string url;
  {
    fakegateway::FakeGateway gone;
    url = "https://127.0.0.1:" + std::to_string(gone.Port()) + "/page";
  }
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("toolu_w",
                     {{"WebFetch", "{\"url\": " + Quoted(url) + ", \"prompt\": \"summarise\"}"},
                      {"WebSearch", R"({"query": "zedod release"})"}}),
      0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "look it up", "--allowed-tools", "WebFetch,WebSearch"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string results = LastToolResults(requests[1]);
  EXPECT_NE(results.find("<tool_use_error>"), std::string::npos) << results;
  EXPECT_NE(results.find("failed to fetch URL"), std::string::npos) << results;
  EXPECT_NE(results.find("Web search for: zedod release"), std::string::npos) << results;
}

}  // namespace
}  // namespace zedod::e2e
