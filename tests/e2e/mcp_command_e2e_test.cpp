// End to end: `zedod mcp` on a fixture project with MCP files at its root and
// in a subfolder, settings in all three scopes and one broken settings file;
// the exact bytes of every command's output and of the files it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MCPCommandE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string p = h_.project();
    Write(p + "/.mcp.json",
          R"({"mcpServers":{"both":{"command":"from-mcp-json"},"root":{"url":"https://root/mcp"},)"
          R"("deep":{"command":"root-version"}}})");
    Write(p + "/sub/.mcp.json", R"({"deep":{"type":"sse","url":"https://deep/sse"}})");
    Write(h_.home() + "/.zedod/settings.json",
          R"({"mcpServers":{"docs":{"type":"http","url":"https://docs/mcp",)"
          R"("headers":{"Authorization":"Bearer sk-1","X-Team":"core"},)"
          R"("env":{"API_TOKEN":"t0k","LEVEL":"2"}}}})");
    Write(p + "/.zedod/settings.json",
          R"({"model":"m","mcpServers":{"both":{"command":"from-settings","args":["-v"]}}})");
    Write(p + "/.ziruva/settings.local.json", R"({"mcpServers":{"ziru":{"command":"zr"}}})");
    Write(p + "/.zedod/settings.local.json", kBroken);
  }

  RunResult Mcp(std::vector<std::string> args, std::string cwd = "") {
    args.insert(args.begin(), "mcp");
    return h_.Run({.args = std::move(args), .anthropic = false, .cwd = std::move(cwd)});
  }

  static constexpr std::string_view kBroken = "{\"mcpServers\": {\"x\": \x01";
  Harness h_;
};

TEST_F(MCPCommandE2E, ListsAndShowsTheMergedView) {
  // At the root the broken local file is named, not passed over: a view
  // without it could show its servers as missing. It keeps every byte.
  const std::string local = h_.project() + "/.zedod/settings.local.json";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"get", "docs"}}) {
    auto failed = Mcp(args);
    EXPECT_EQ(failed.status, 1) << args[0];
    EXPECT_EQ(failed.out, "") << args[0];
    EXPECT_EQ(failed.err,
              "Error: " + local + ": invalid character '\\x01' looking for beginning of value\n")
        << args[0];
  }
  EXPECT_EQ(Read(local), kBroken);
  // Repaired: the project's MCP file under the settings of all three scopes.
  Write(local, "{}");
  auto r = Mcp({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "both\t[project]\tstdio: from-settings\n"
            "deep\t[project]\tstdio: root-version\n"
            "docs\t[user]\thttp: https://docs/mcp\n"
            "root\t[project]\thttp: https://root/mcp\n"
            "ziru\t[local]\tstdio: zr\n");
  EXPECT_EQ(r.err, "");
  // In the subfolder: its MCP file over the root's; the project and local
  // settings are those of the working folder, so only the user's remain.
  r = Mcp({"list"}, h_.project() + "/sub");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "both\t[project]\tstdio: from-mcp-json\n"
            "deep\t[project]\tsse: https://deep/sse\n"
            "docs\t[user]\thttp: https://docs/mcp\n"
            "root\t[project]\thttp: https://root/mcp\n");

  r = Mcp({"get", "docs"}, h_.project() + "/sub");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"type\": \"http\",\n  \"env\": {\n    \"API_TOKEN\": \"***\",\n"
            "    \"LEVEL\": \"2\"\n  },\n  \"url\": \"https://docs/mcp\",\n  \"headers\": {\n"
            "    \"Authorization\": \"***\",\n    \"X-Team\": \"core\"\n  }\n}\n");
}

TEST_F(MCPCommandE2E, EditsOneSettingsFilePerScope) {
  const std::string p = h_.project();
  // The broken local file is named and left as it was.
  auto r = Mcp({"add", "-s", "local", "srv", "cmd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: settings file " + p +
                       "/.zedod/settings.local.json is not valid JSON: invalid character "
                       "'\\x01' looking for beginning of value\n");
  EXPECT_EQ(Read(p + "/.zedod/settings.local.json"), kBroken);

  r = Mcp({"add", "-s", "project", "-e", "GH_TOKEN=ghp_x", "-H", "X-Key=k", "gh", "npx", "-y",
           "server-gh"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Added MCP server \"gh\" in scope \"project\"\n");
  EXPECT_EQ(Read(p + "/.zedod/settings.json"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"both\": {\n"
            "      \"args\": [\n"
            "        \"-v\"\n"
            "      ],\n"
            "      \"command\": \"from-settings\"\n"
            "    },\n"
            "    \"gh\": {\n"
            "      \"args\": [\n"
            "        \"-y\",\n"
            "        \"server-gh\"\n"
            "      ],\n"
            "      \"command\": \"npx\",\n"
            "      \"env\": {\n"
            "        \"GH_TOKEN\": \"ghp_x\"\n"
            "      },\n"
            "      \"headers\": {\n"
            "        \"X-Key\": \"k\"\n"
            "      },\n"
            "      \"type\": \"stdio\"\n"
            "    }\n"
            "  },\n"
            "  \"model\": \"m\"\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((p + "/.zedod/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = Mcp({"add-json", "web", R"({"type":"http","url":"https://w/mcp"})"});
  EXPECT_EQ(r.out, "Added MCP server \"web\" in scope \"user\"\n");
  EXPECT_EQ(Read(h_.home() + "/.zedod/settings.json"),
            "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"env\": {\n"
            "        \"API_TOKEN\": \"t0k\",\n        \"LEVEL\": \"2\"\n      },\n"
            "      \"headers\": {\n        \"Authorization\": \"Bearer sk-1\",\n"
            "        \"X-Team\": \"core\"\n      },\n      \"type\": \"http\",\n"
            "      \"url\": \"https://docs/mcp\"\n    },\n    \"web\": {\n"
            "      \"type\": \"http\",\n      \"url\": \"https://w/mcp\"\n    }\n  }\n}\n");

  // remove searches local, project and user; the broken local file may
  // hold the server too, so it is named, the status is 1 and nothing changes.
  r = Mcp({"remove", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(Read(h_.home() + "/.zedod/settings.json").find("\"web\""), std::string::npos);
  EXPECT_EQ(r.err, "Error: settings file " + p +
                       "/.zedod/settings.local.json is not valid JSON: invalid character "
                       "'\\x01' looking for beginning of value\n");
  r = Mcp({"reset-project-choices"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Cleared 2 project-scope mcpServers\n");
  EXPECT_EQ(Read(p + "/.zedod/settings.json"), "{\n  \"model\": \"m\"\n}\n");
  EXPECT_EQ(Read(p + "/.zedod/settings.local.json"), kBroken);
  EXPECT_NE(Read(p + "/.mcp.json").find("from-mcp-json"), std::string::npos);

  // What list shows from the project's MCP files, remove takes out of them:
  // from the subfolder, "deep" of both files, and list no longer shows it.
  Write(p + "/.zedod/settings.local.json", "{}");
  r = Mcp({"remove", "deep"}, p + "/sub");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Removed MCP server \"deep\" from " + p + "/.mcp.json, " + p + "/sub/.mcp.json\n");
  r = Mcp({"list"}, p + "/sub");
  EXPECT_EQ(r.out,
            "both\t[project]\tstdio: from-mcp-json\n"
            "docs\t[user]\thttp: https://docs/mcp\n"
            "root\t[project]\thttp: https://root/mcp\n"
            "web\t[user]\thttp: https://w/mcp\n");
  EXPECT_EQ(Read(p + "/sub/.mcp.json"), "{}\n");
  r = Mcp({"remove", "deep"}, p + "/sub");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: server \"deep\" not found\n");
}

}  // namespace
}  // namespace zedod::e2e
