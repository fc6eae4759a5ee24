// What reaches the children this process starts: the program's credentials
// never, the default list of secrets not for commands, the rest as it is.
#include "cli/localenv/child_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "cli/localenv/shell.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using testing::kCtx;

// Sets variables for one test and restores the environment afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars)
      : vars_(std::move(vars)) {
    for (const auto& [name, value] : vars_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : vars_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

const std::vector<std::pair<std::string, std::string>> kSecrets = {
    {"ANTHROPIC_API_KEY", "sk-ant-secret-1"}, {"ZEDOD_API_KEY", "zk-secret-2"},
    {"ANTHROPIC_AUTH_TOKEN", "tok-secret-3"}, {"ZEDOD_AUTH_TOKEN", "tok-secret-4"},
    {"zedod_auth_session", "tok-secret-5"},   {"GITHUB_TOKEN", "gh-secret-6"},
    {"DB_PASSWORD_FILE", "pw-secret-7"},      {"ZEDOD_KEEP_ME", "visible-8"}};

TEST(ChildEnvTest, CommandsGetNoSecrets) {
  ScopedEnv env(kSecrets);
  Shell shell;
  // Every way a command could read its environment.
  for (std::string command : {"env", "printenv", "cat /proc/self/environ | tr '\\0' '\\n'",
                              "echo $ANTHROPIC_API_KEY $ZEDOD_API_KEY $GITHUB_TOKEN"}) {
    auto r = shell.Execute(kCtx, command, std::chrono::seconds(10));
    ASSERT_TRUE(r) << command;
    for (const auto& [name, value] : kSecrets) {
      if (name == "ZEDOD_KEEP_ME") continue;
      EXPECT_EQ(r->stdout_text.find(value), std::string::npos) << command << ": " << name;
    }
    if (command != "echo $ANTHROPIC_API_KEY $ZEDOD_API_KEY $GITHUB_TOKEN") {
      EXPECT_NE(r->stdout_text.find("visible-8"), std::string::npos) << command;
      EXPECT_NE(r->stdout_text.find("PATH="), std::string::npos) << command;
    }
  }
}

// The key helper keeps the user's other tokens (it may need them to fetch
// the key) but never the program's own.
TEST(ChildEnvTest, KeyHelperShellKeepsOtherTokens) {
  ScopedEnv env(kSecrets);
  Shell helper(OwnCredentialEnvPatterns());
  auto r = helper.Execute(kCtx, "env", std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_NE(r->stdout_text.find("gh-secret-6"), std::string::npos);
  for (std::string value :
       {"sk-ant-secret-1", "zk-secret-2", "tok-secret-3", "tok-secret-4", "tok-secret-5"}) {
    EXPECT_EQ(r->stdout_text.find(value), std::string::npos) << value;
  }
}

// A caller's own environment (a hook's, built with its own list) still loses
// the program's credentials.
TEST(ChildEnvTest, GivenEnvironmentLosesOwnCredentials) {
  auto r = ExecuteCommandStreaming(
      kCtx, std::chrono::seconds(10), nullptr, "", {},
      std::vector<std::string>{"PATH=/usr/bin:/bin", "ANTHROPIC_API_KEY=leak", "Zedod_Api_Key=leak",
                               "GITHUB_TOKEN=kept", "NOEQUALS"},
      "env");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text.find("leak"), std::string::npos) << r->stdout_text;
  EXPECT_NE(r->stdout_text.find("GITHUB_TOKEN=kept"), std::string::npos);
}

TEST(ChildEnvTest, ScrubTable) {
  const std::vector<std::string> env = {"OPENAI_API_KEY=a",
                                        "github_token=b",
                                        "MY_SECRET=c",
                                        "DB_PASSWORD_FILE=d",
                                        "AWS_SESSION_TOKEN=e",
                                        "PATH=/bin",
                                        "HOME=/h",
                                        "TOKENIZER=f",
                                        "NOEQ"};
  EXPECT_EQ(ScrubEnvironment(env, DefaultEnvScrubPatterns()),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "TOKENIZER=f", "NOEQ"}));
  EXPECT_EQ(ScrubEnvironment(env, {}), env);
}

}  // namespace
}  // namespace zedod::cli::localenv
