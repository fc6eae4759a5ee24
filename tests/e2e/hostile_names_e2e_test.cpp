// File names that hold a line feed, a byte that is not UTF-8, a line feed
// before what looks like /etc/passwd, or the very text of a quoted name, met
// end to end: the model lists them with Glob and Grep and is shown each once,
// in a form it can hand back to Read, Edit and Write, which then act on that
// file and no other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;

// The text of the tool_result of `id` in a request body; "" if none.
std::string ResultText(const std::string& body, std::string_view id) {
  const nlohmann::json req = nlohmann::json::parse(body, nullptr, false);
  if (!req.is_object() || !req.contains("messages")) return "";
  for (const auto& m : req["messages"]) {
    if (!m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& b : m["content"]) {
      if (b.value("type", "") != "tool_result" || b.value("tool_use_id", "") != id) continue;
      if (b["content"].is_string()) return b["content"].get<std::string>();
      std::string out;
      for (const auto& item : b["content"]) out += item.value("text", "");
      return out;
    }
  }
  return "";
}

// A JSON string literal of `text` (quotes and escapes included).
std::string Json(const std::string& text) { return nlohmann::json(text).dump(); }

TEST(HostileNamesE2E, EachNameIsShownOnceAndTakenBackByTheFileTools) {
  Harness h;
  const std::string dir = h.project() + "/h";
  const struct {
    std::string name, text, shown;
  } files[] = {
      {"new\nline.txt", "alpha one\n", R"("h/new\nline.txt")"},
      {"bad\xffname.txt", "alpha two\n", R"("h/bad\xffname.txt")"},
      {"x\n/etc/passwd", "alpha three\n", R"("h/x\n/etc/passwd")"},
      // A real name that holds the quoted form of the one above.
      {"\"bad\\xffname.txt\"", "alpha decoy\n", R"("h/\"bad\\xffname.txt\"")"},
  };
  for (const auto& f : files) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + f.name).parent_path());
    std::ofstream(dir + "/" + f.name, std::ios::binary) << f.text;
  }
  auto shown_path = [&](int i) { return Json(h.project() + "/" + files[i].shown); };

  const std::string in_dir = R"(,"path":)" + Json(dir);
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("toolu_list_",
                     {{"Glob", R"({"pattern":"**/*")" + in_dir + "}"},
                      {"Grep", R"({"pattern":"alpha")" + in_dir + "}"},
                      {"Grep", R"({"pattern":"alpha","output_mode":"content")" + in_dir + "}"},
                      {"Grep", R"({"pattern":"alpha","output_mode":"count")" + in_dir + "}"}}),
      0));
  std::vector<ToolUse> reads;
  for (int i = 0; i < 4; ++i) reads.push_back({"Read", "{\"file_path\":" + shown_path(i) + "}"});
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("toolu_read_", reads), 0));
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("toolu_write_",
                     {{"Edit", "{\"file_path\":" + shown_path(0) +
                                   R"(,"old_string":"alpha one","new_string":"edited"})"},
                      {"Write", "{\"file_path\":" + shown_path(1) + R"(,"content":"written\n"})"},
                      {"Edit", "{\"file_path\":" + shown_path(3) +
                                   R"(,"old_string":"decoy","new_string":"decoy kept"})"}}),
      0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "look at the odd names", "--permission-mode", "acceptEdits"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 4u);

  // Listed: one line a name, nothing outside the folder, nothing replaced.
  const std::string glob = ResultText(requests[1].body, "toolu_list_0");
  std::vector<std::string> glob_lines;
  for (size_t at = 0, nl; at <= glob.size(); at = nl + 1) {
    nl = glob.find('\n', at);
    if (nl == std::string::npos) nl = glob.size();
    glob_lines.push_back(glob.substr(at, nl - at));
  }
  // Each line one whole name (ripgrep's "**" does not cross the folder whose
  // name holds a line feed, so that one may be missing).
  std::vector<std::string> want_lines;
  for (const auto& f : files) want_lines.push_back(f.shown);
  EXPECT_THAT(glob_lines, ::testing::IsSubsetOf(want_lines)) << glob;
  EXPECT_THAT(glob_lines, ::testing::IsSupersetOf({files[0].shown, files[1].shown, files[3].shown}))
      << glob;
  const std::string found = ResultText(requests[1].body, "toolu_list_1");
  EXPECT_TRUE(found.starts_with("Found 4 files\n")) << found;
  for (const auto& f : files) {
    EXPECT_NE(found.find("\n" + f.shown), std::string::npos) << f.shown;
    EXPECT_NE(ResultText(requests[1].body, "toolu_list_2")
                  .find(f.shown + ":1: " + f.text.substr(0, f.text.size() - 1)),
              std::string::npos)
        << f.shown;
    EXPECT_NE(ResultText(requests[1].body, "toolu_list_3").find(f.shown + ":1"), std::string::npos)
        << f.shown;
  }
  for (const char* id : {"toolu_list_0", "toolu_list_1", "toolu_list_2", "toolu_list_3"}) {
    const std::string text = ResultText(requests[1].body, id);
    EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos) << text;  // no U+FFFD
    EXPECT_EQ(text.find("\n/etc/passwd"), std::string::npos) << text;
  }

  // Read back by the form shown: each its own file, the decoy included.
  for (int i = 0; i < 4; ++i) {
    const std::string text = ResultText(requests[2].body, "toolu_read_" + std::to_string(i));
    EXPECT_NE(text.find(files[i].text.substr(0, files[i].text.size() - 1)), std::string::npos)
        << files[i].shown << ": " << text;
  }
  // Edited and written through the same forms, each file and no new one.
  EXPECT_EQ(Slurp(dir + "/new\nline.txt"), "edited\n")
      << ResultText(requests[3].body, "toolu_write_0");
  EXPECT_EQ(Slurp(dir + "/bad\xffname.txt"), "written\n")
      << ResultText(requests[3].body, "toolu_write_1");
  EXPECT_EQ(Slurp(dir + "/\"bad\\xffname.txt\""), "alpha decoy kept\n")
      << ResultText(requests[3].body, "toolu_write_2");
  EXPECT_EQ(Slurp(dir + "/x\n/etc/passwd"), "alpha three\n");
  size_t entries = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) ++entries;
  }
  EXPECT_EQ(entries, 4u);
}

}  // namespace
}  // namespace zedod::e2e
