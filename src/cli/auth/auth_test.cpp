/*
 * Tests how a session's credentials are chosen, asked about, stored and masked, down to the exact
 * messages and file bytes. The AuthTest fixture holds what an Account works on: a temporary home,
 * a fake clock, a map for the environment and two pipes in place of the terminal. Accounts made
 * within one test therefore share the credentials file and the pipes, but each has its own helper
 * cache. Answers have to be written into the input pipe before the call that reads them, and the
 * output is drained after a step so that the next check sees only new text. The last test races
 * child processes that save over the same file.
 */
#include "cli/auth/auth.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/localenv/test_util.h"
#include "testkit/together.h"

namespace zedod::cli::auth {
namespace {

using localenv::testing::ModeOf;
using localenv::testing::Slurp;
using localenv::testing::Spit;
using localenv::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using namespace std::string_literals;
using KeyAndSource = std::pair<std::string, std::string>;
namespace fs = std::filesystem;

const base::Context kCtx = base::Context::Background();
// Distinctive, so a leak into any output is found.
const std::string kEnvKey = "zk-live-SECRETSECRET-0123456789-tailpart";  // 40 bytes

// A pipe standing in for the terminal: answers written in, output read back.
class Pipe {
 public:
  // Close-on-exec keeps both ends from passing through an exec, such as the bash that runs a
  // helper command. EXPECT is used because ASSERT returns from the function, which a constructor
  // does not allow.
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    // After CloseWrite the slot is -1. Closing the old number again could hit a descriptor opened
    // since then.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Both ends are lent: the Pipe still closes them, so an Account given these numbers must not be
  // used after the Pipe is gone.
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  void Write(std::string_view text) {
    // A short write counts as a failure. The ASSERT leaves only this function, so the calling test
    // goes on after it.
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseWrite() {
    ::close(fds_[1]);
    // Marks the end as closed for the destructor. With no writer left, a reader gets end of input
    // instead of waiting.
    fds_[1] = -1;
  }
  // Everything written so far (the write end stays open).
  std::string Drain() {
    std::string out;
    // The write end is still open, so a blocking read of an empty pipe would hang. Non-blocking,
    // it returns -1 and ends the loop; the old flags are then put back so that the prompt can
    // block on this pipe as usual.
    const int flags = ::fcntl(fds_[0], F_GETFL);
    ::fcntl(fds_[0], F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::fcntl(fds_[0], F_SETFL, flags);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A Login whose answers the test scripts, counting sign-ins.
class ScriptedLogin final : public Login {
 public:
  std::vector<base::Result<std::string>> tokens;  // answered in turn; the last repeats
  // Follows the same rule as tokens. A list may stay empty only if the test never reaches the call
  // that reads it.
  std::vector<base::Result<UserInfo>> users;
  // Left alone it means success, which the sign-in cases further down rely on.
  base::Status sign_in_result;
  int sign_ins = 0;

  base::Result<std::string> GetToken() override { return Next(tokens, token_calls_); }
  base::Status SignIn(const base::Context&, int out_fd) override {
    // Counted before the result is known, so failed sign-ins count too. The marker written next
    // shows where in the message order the sign-in ran.
    ++sign_ins;
    (void)::write(out_fd, "[browser]\n", 10);
    return sign_in_result;
  }
  base::Result<UserInfo> GetUserInfo(const base::Context&, std::string_view) override {
    return Next(users, user_calls_);
  }
  std::string TokenPath() const override { return "/home/u/.zedod/auth.json"; }

 private:
  template <class T>
  static T Next(const std::vector<T>& list, size_t& i) {
    // With two entries, calls 0, 1, 2 give entries 0, 1, 1. For an empty list size() - 1 wraps to
    // the largest size_t, so at(0) is asked for and throws instead of reading out of bounds.
    const T& v = list.at(std::min(i, list.size() - 1));
    ++i;
    return v;
  }
  // Counted apart, so a repeated token call does not move the user script forward.
  size_t token_calls_ = 0;
  size_t user_calls_ = 0;
};

const UserInfo kUser{.id = "7", .name = "Ada", .email = "ada@example.com", .created_at = "2024"};

class AuthTest : public ::testing::Test {
 protected:
  // The Account keeps a pointer to clock_, a lambda over this fixture and raw descriptors, so it
  // must not outlive the test. Without a login it falls back to UnavailableLogin.
  Account Make(Login* login = nullptr) {
    // Account has a mutex member and cannot be moved. Returning the temporary directly builds it
    // in the caller's variable; a named local would not compile here.
    return Account(AccountOptions{.credentials = CredentialsFile(home_.path()),
                                  .getenv =
                                      [this](std::string_view name) {
                                        // The map is searched at each call, so a test may change
                                        // env_ after the Account is made. An absent name gives the
                                        // empty string, as AccountOptions asks for.
                                        auto it = env_.find(std::string(name));
                                        return it == env_.end() ? std::string() : it->second;
                                      },
                                  .clock = &clock_,
                                  .prompt_in_fd = input_.read_fd(),
                                  .message_fd = output_.write_fd(),
                                  .login = login});
  }
  std::string CredPath() const { return home_ / ".zedod/credentials.json"; }
  // Opens the file anew, independently of the Account under test, so the checks see what was
  // really stored.
  Credentials Stored() const { return CredentialsFile(home_.path()).Load().value(); }
  void Store(Credentials c) { ASSERT_TRUE(CredentialsFile(home_.path()).Save(c)); }

  TempDir home_;
  // A fixed start. The cache test moves it with Advance instead of waiting five minutes.
  base::FakeClock clock_{std::chrono::system_clock::time_point(1'700'000'000s)};
  std::map<std::string, std::string> env_;
  Pipe input_;
  Pipe output_;
};

TEST(AuthKeys, SuffixAndMask) {
  struct Case {
    std::string key, suffix, mask;
  };
  // The suffix is the last 8 bytes, or the whole key when it is shorter. The mask shows it only
  // when it is at most a quarter of the key: 8 of 31 bytes is over 7.75, so only dots appear,
  // while 8 of 32 is exactly a quarter and is shown.
  const std::vector<Case> cases = {
      {"abcde", "abcde", "..."},  // short keys are never shown whole
      {"12345678", "12345678", "..."},
      {std::string(30, 'k') + "Z", "kkkkkkkZ", "..."},  // 31 bytes: the tail is over a quarter
      {std::string(24, 'k') + "ABCDEFGH", "ABCDEFGH", "...ABCDEFGH"},
      {"", "", "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeAPIKeyForConfig(c.key), c.suffix) << c.key;
    EXPECT_EQ(MaskAPIKey(c.key), c.mask) << c.key;
  }
  Credentials both;
  // The same suffix is in both lists to show that approval is looked at first. "xxabcdefgh"
  // matches because only its last 8 bytes count; "ZZ" does not match "zz" because case matters.
  both.custom_api_key_responses = {.approved = {"abcdefgh"}, .rejected = {"abcdefgh", "zz"}};
  EXPECT_EQ(GetCustomAPIKeyStatus(&both, "xxabcdefgh"), "approved");
  EXPECT_EQ(GetCustomAPIKeyStatus(&both, "zz"), "rejected");
  EXPECT_EQ(GetCustomAPIKeyStatus(&both, "ZZ"), "new");
  EXPECT_EQ(GetCustomAPIKeyStatus(nullptr, "abcdefgh"), "new");
}

// Eight threads approving and rejecting keys at once: every answer is kept.
TEST_F(AuthTest, EightThreadsChangingCredentialsLoseNothing) {
  constexpr int kThreads = 8, kEach = 6;
  const CredentialsFile file(home_.path());
  testkit::RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      // Distinct for each thread and round, since i stays below 100: thread 0 uses 0 to 5, thread
      // 7 uses 700 to 705. A change overwritten by another thread would thus show up as a missing
      // entry.
      const std::string suffix = std::to_string(t * 100 + i);
      auto st = t % 2 == 0 ? file.ApproveAPIKey(suffix) : file.RejectAPIKey(suffix);
      EXPECT_TRUE(st) << st.error().What();
    }
  });
  const Credentials c = Stored();
  // Four even threads with six approvals each make 24, and the odd threads make 24 rejections.
  EXPECT_EQ(c.custom_api_key_responses.approved.size(), std::size_t{kThreads / 2 * kEach});
  EXPECT_EQ(c.custom_api_key_responses.rejected.size(), std::size_t{kThreads / 2 * kEach});
}

TEST_F(AuthTest, CredentialsFileFormatAndModes) {
  CredentialsFile file(home_.path());
  ASSERT_TRUE(file.ClearManagedAPIKey());  // no file yet: one is made
  // The responses object is written even when empty, while an empty managed key is left out.
  EXPECT_EQ(Slurp(CredPath()), "{\n  \"customApiKeyResponses\": {}\n}\n");
  // The file can hold a key in plain text, so the file and its folder are open to the owner alone.
  EXPECT_EQ(ModeOf(CredPath()), 0600u);
  EXPECT_EQ(ModeOf(home_ / ".zedod"), 0700u);

  ASSERT_TRUE(file.ApproveAPIKey("ABCDEFGH"));
  ASSERT_TRUE(file.RejectAPIKey("<r&>"));
  ASSERT_TRUE(file.SaveManagedAPIKey("managed-key"));
  // The two added spaces are the trace: the exact comparison below holds only if the repeated
  // approval wrote the file afresh, and only if it did not list the suffix twice.
  Spit(CredPath(), Slurp(CredPath()) + "  ");  // a suffix already there still rewrites the file
  ASSERT_TRUE(file.ApproveAPIKey("ABCDEFGH"));
  EXPECT_EQ(Slurp(CredPath()),
            "{\n  \"customApiKeyResponses\": {\n    \"approved\": [\n      \"ABCDEFGH\"\n    ],\n"
            "    \"rejected\": [\n      \"\\u003cr\\u0026\\u003e\"\n    ]\n  },\n"
            "  \"managedApiKey\": \"managed-key\"\n}\n");
  // Nothing is left beside the file but the lock file its changes take.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home_ / ".zedod")) {
    left.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
  // Saves never share a fixed temporary name: one left in the way changes nothing.
  fs::create_directory(CredPath() + ".tmp");
  // A directory now holds that name, so a save that opened it as its temporary file would fail.
  ASSERT_TRUE(file.ClearManagedAPIKey());
  EXPECT_EQ(Stored().managed_api_key, "");

  EXPECT_EQ(CredentialsFile("").Load().error().What(), "$HOME is not defined");
}

TEST_F(AuthTest, BrokenFileIsEmptyForTheChainButNeverOverwritten) {
  fs::create_directories(home_ / ".zedod");
  // In turn: a cut-off object, nesting 100,000 deep, a string where a list belongs, a zero byte
  // inside a string, and bytes that are not UTF-8. The s suffix on the fourth keeps the bytes
  // after the zero, which a plain C string would lose.
  for (const std::string& broken :
       {std::string("{\"managedApiKey\": "), std::string(100'000, '['),
        std::string("{\"customApiKeyResponses\": {\"approved\": \"x\"}}"),
        "{\"managedApiKey\": \"a\0b\"}"s, std::string("\xff\xfe")}) {
    Spit(CredPath(), broken);
    CredentialsFile file(home_.path());
    // A change has to keep the rest of the record, so when the file cannot be loaded it fails too.
    // Writing a new record instead would destroy what the user could still repair by hand.
    EXPECT_FALSE(file.Load());
    EXPECT_FALSE(file.ApproveAPIKey("x"));
    EXPECT_FALSE(file.SaveManagedAPIKey("k"));
    EXPECT_FALSE(file.ClearManagedAPIKey());
    EXPECT_EQ(Slurp(CredPath()), broken);
    auto account = Make();
    EXPECT_EQ(account.GetZedodAPIKeyWithSource("", false, false, false), KeyAndSource("", "none"));
  }
  // A new environment key is asked about, and storing the answer fails.
  env_["ZEDOD_API_KEY"] = kEnvKey;
  auto account = Make();
  // Both answers are queued at once, one for each EnsureAuth call. The second works only if the
  // prompt takes no more than its own line from the descriptor.
  input_.Write("y\nn\n");
  auto approved = account.EnsureAuth(kCtx, "", false, false, false);
  ASSERT_FALSE(approved);
  EXPECT_THAT(approved.error().What(), HasSubstr("save approval: "));
  // The failed approval stored nothing, so the key is still new and is asked about again.
  auto rejected = account.EnsureAuth(kCtx, "", false, false, false);
  EXPECT_THAT(rejected.error().What(), HasSubstr("save rejection: "));
  EXPECT_EQ(Slurp(CredPath()), "\xff\xfe");
}

TEST_F(AuthTest, KeyChainOrder) {
  // The shell's printf turns the escapes into two CR LF pairs, and both have to be stripped to
  // give "helper-key".
  const std::string helper = "printf 'helper-key\\r\\n\\r\\n'";
  struct Case {
    std::string name;
    // The rows fill these members by position, so the order here, and that of the three bools
    // after it, must not change without the table.
    std::string flag, env, status, helper, managed;
    bool bare = false, skip_helper = false, headless = false;
    std::string want_key, want_source;
  };
  // The rows fix this order: the flag; in bare mode the environment key whatever its stored
  // status, then the helper, never the managed key. Otherwise comes an approved environment key,
  // or a new one if headless, then the helper unless skipped, then the managed key. "new env not
  // headless" moves on to the helper because asking is left to EnsureAuth.
  const std::vector<Case> cases = {
      {"flag wins", "flag-key", kEnvKey, "approved", helper, "m", true, false, false, "flag-key",
       "--api-key"},
      {"bare env", "", kEnvKey, "rejected", helper, "m", true, false, false, kEnvKey,
       "ZEDOD_API_KEY"},
      {"bare helper", "", "", "", helper, "m", true, false, false, "helper-key", "apiKeyHelper"},
      {"bare never managed", "", "", "", "", "m", true, false, false, "", "none"},
      {"bare skip helper", "", "", "", helper, "m", true, true, false, "", "none"},
      {"approved env", "", kEnvKey, "approved", helper, "m", false, false, false, kEnvKey,
       "ZEDOD_API_KEY"},
      {"new env not headless", "", kEnvKey, "", helper, "m", false, false, false, "helper-key",
       "apiKeyHelper"},
      {"new env headless", "", kEnvKey, "", helper, "m", false, false, true, kEnvKey,
       "ZEDOD_API_KEY"},
      {"rejected env headless", "", kEnvKey, "rejected", "", "m", false, false, true, "m",
       "/login managed key"},
      {"skip helper", "", "", "", helper, "m", false, true, false, "m", "/login managed key"},
      {"nothing", "", "", "", "", "", false, false, false, "", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Credentials cred{.api_key_helper = c.helper, .managed_api_key = c.managed};
    // "tailpart" is the last 8 bytes of kEnvKey, the form in which answers are stored.
    if (c.status == "approved") cred.custom_api_key_responses.approved = {"tailpart"};
    if (c.status == "rejected") cred.custom_api_key_responses.rejected = {"tailpart"};
    Store(cred);
    env_.clear();
    if (!c.env.empty()) env_["ZEDOD_API_KEY"] = c.env;
    // A new Account for each row, because a helper key cached by an earlier row could otherwise
    // answer for this one.
    auto account = Make();
    EXPECT_EQ(account.GetZedodAPIKeyWithSource(c.flag, c.bare, c.skip_helper, c.headless),
              std::pair(c.want_key, c.want_source));
  }
  EXPECT_EQ(output_.Drain(), "");  // the chain never asks or says anything
}

TEST_F(AuthTest, HelperOutputIsCachedForFiveMinutes) {
  const std::string count = home_ / "count";
  Spit(count, "0");
  // Prints a key on its first run only; every run is counted.
  Store({.api_key_helper = "n=$(cat '" + count + "'); echo $((n+1)) > '" + count +
                           "'; [ \"$n\" = 0 ] || exit 3; printf 'hk\\n'",
         .managed_api_key = "m"});
  auto account = Make();
  const auto key = [&] { return account.GetZedodAPIKeyWithSource("", false, false, false); };
  EXPECT_EQ(key(), KeyAndSource("hk", "apiKeyHelper"));
  // 299 seconds after the first run the key still comes from the cache, so the counter below stays
  // at 1.
  clock_.Advance(4min + 59s);
  EXPECT_EQ(key().first, "hk");
  EXPECT_EQ(Slurp(count), "1\n");
  // Exactly 300 seconds: the entry has already expired at the limit itself. The command runs a
  // second time, exits with 3, and the chain moves on to the managed key.
  clock_.Advance(1s);
  EXPECT_EQ(key(), KeyAndSource("m", "/login managed key"));
  EXPECT_EQ(key().first, "m");
  EXPECT_EQ(Slurp(count), "3\n");  // a failed run leaves nothing cached

  // Each counts as having no key: output that is empty once trimmed, a plain failure, a key
  // printed before a non-zero exit, a shell killed by a signal, and text on the error output only.
  for (const char* silent :
       {"printf '\\n\\n\\r\\n'", "exit 1", "echo key; exit 2", "kill -9 $$", "echo oops >&2"}) {
    Store({.api_key_helper = silent, .managed_api_key = "m"});
    auto fresh = Make();
    EXPECT_EQ(fresh.GetZedodAPIKeyWithSource("", false, false, false).first, "m") << silent;
  }
  EXPECT_EQ(output_.Drain(), "");
  // Only CR and LF are cut from the end; the spaces around the key stay.
  EXPECT_EQ(RunHelperCommand(kCtx, "printf ' k \\r\\n\\r\\n'").value(), " k ");
  EXPECT_EQ(RunHelperCommand(kCtx, "exit 4").error().What(), "apiKeyHelper failed: exit status 4");
}

TEST_F(AuthTest, NewEnvironmentKeyIsAskedAboutOnce) {
  env_["ZEDOD_API_KEY"] = kEnvKey;
  ScriptedLogin login;
  // Nobody is signed in, so a run that gets past the key chain has to try the sign-in, which is
  // scripted to fail with a text the test can recognise.
  login.tokens = {std::string()};
  login.sign_in_result = base::Fail(base::Error("no browser here"));
  {
    auto account = Make(&login);
    input_.Write("\n");  // an empty answer is a no
    auto result = account.EnsureAuth(kCtx, "", false, false, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().What(), "no browser here");  // fell through to the login
  }
  EXPECT_EQ(output_.Drain(),
            "Detected a custom API key in your environment:\n"
            "  ZEDOD_API_KEY=...tailpart\n"
            "Do you want to use this API key? [y/N]: "
            "Not logged in. Starting login...\n[browser]\n");
  // Only the suffix is stored, never the whole key.
  EXPECT_EQ(Stored().custom_api_key_responses.rejected, std::vector<std::string>{"tailpart"});
  {
    auto account = Make(&login);  // rejected: neither asked nor used
    EXPECT_FALSE(account.EnsureAuth(kCtx, "", false, false, false));
    EXPECT_THAT(output_.Drain(), Not(HasSubstr("Detected")));
  }

  // Surrounding white space and case are ignored, and both "y" and "yes" count.
  for (const char* yes : {"  Y \n", "YES\n", " yes \t\n", "y\r\n"}) {
    SCOPED_TRACE(yes);
    // Removes the stored answer, without which the key would not be new and no question would be
    // asked.
    fs::remove(CredPath());
    auto account = Make(&login);
    input_.Write(yes);
    auto result = account.EnsureAuth(kCtx, "", false, false, false);
    ASSERT_TRUE(result) << result.error().What();
    EXPECT_EQ(result->mode, Mode::kAPIKey);
    EXPECT_EQ(result->api_key, kEnvKey);
    EXPECT_EQ(result->api_key_source, "ZEDOD_API_KEY");
    EXPECT_EQ(result->token_source().value(), kEnvKey);
    EXPECT_FALSE(result->user);
    output_.Drain();
  }
  // Another key with the same last 8 bytes is used without a prompt.
  env_["ZEDOD_API_KEY"] = "other-prefix-tailpart";
  auto result = Make(&login).EnsureAuth(kCtx, "", false, false, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->api_key, "other-prefix-tailpart");
  EXPECT_EQ(output_.Drain(), "");
  // Both come from the two runs with the rejected key. The approved runs end at the environment
  // key and never get to the login.
  EXPECT_EQ(login.sign_ins, 2);
}

TEST_F(AuthTest, ShortKeysAreMaskedAndHeadlessNeverAsks) {
  env_["ZEDOD_API_KEY"] = "abcde";
  auto account = Make();
  input_.Write("no\n");
  // After the refusal no other key is left, and UnavailableLogin cannot sign in, so the call
  // fails.
  EXPECT_FALSE(account.EnsureAuth(kCtx, "", false, false, false));
  EXPECT_THAT(output_.Drain(), HasSubstr("  ZEDOD_API_KEY=...\nDo you want"));
  // A key of fewer than 8 bytes is its own suffix, so here the entire key is stored although the
  // prompt showed only dots.
  EXPECT_EQ(Stored().custom_api_key_responses.rejected, std::vector<std::string>{"abcde"});

  // Drops the rejection. The key is new again, and a headless run uses a new key without asking.
  fs::remove(CredPath());
  auto headless = account.EnsureAuth(kCtx, "", false, false, true);
  ASSERT_TRUE(headless);
  EXPECT_EQ(headless->api_key, "abcde");
  EXPECT_FALSE(fs::exists(CredPath()));  // no answer stored
  EXPECT_EQ(output_.Drain(), "");
}

TEST_F(AuthTest, FlagAndBareMode) {
  env_["ZEDOD_API_KEY"] = kEnvKey;
  Store({.managed_api_key = "m"});
  auto account = Make();
  auto flag = account.EnsureAuth(kCtx, "flag-key", true, false, false);
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->api_key_source, "--api-key");
  auto bare = account.EnsureAuth(kCtx, "", true, false, false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->api_key, kEnvKey);  // bare mode asks nothing
  // Takes effect on the existing Account, which looks the variable up at each call. Only the
  // managed key is left: bare mode refuses it, and the normal chain below accepts it.
  env_.clear();
  auto managed_only = account.EnsureAuth(kCtx, "", true, false, false);
  ASSERT_FALSE(managed_only);
  EXPECT_EQ(managed_only.error().What(), "--bare mode requires ZEDOD_API_KEY or apiKeyHelper");
  auto managed = account.EnsureAuth(kCtx, "", false, false, false);
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->api_key_source, "/login managed key");
  EXPECT_EQ(output_.Drain(), "");
}

TEST_F(AuthTest, PromptReadErrorIsReturned) {
  TempDir dir;
  // A folder can be opened for reading, but read() on it fails, which gives a dependable read
  // error.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto answer = Account::PromptApproveAPIKeyFrom(kEnvKey, folder, output_.write_fd());
  ::close(folder);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().What(), "read: is a directory");
  input_.CloseWrite();  // end of input: an empty answer
  EXPECT_FALSE(Account::PromptApproveAPIKeyFrom("k", input_.read_fd(), output_.write_fd()).value());
}

TEST_F(AuthTest, LoginChecks) {
  ScriptedLogin none;
  none.tokens = {std::string()};
  auto account = Make(&none);
  auto missing = account.CheckLoggedIn(kCtx);
  ASSERT_FALSE(missing);
  // An empty token names only the path it was looked for at. A token error, checked next, keeps
  // its own text and adds the path in brackets.
  EXPECT_EQ(missing.error().What(),
            "not logged in: no credentials found at /home/u/.zedod/auth.json");
  EXPECT_TRUE(base::Is(missing.error(), kErrNotLoggedIn));

  ScriptedLogin broken;
  broken.tokens = {base::Fail(base::Error("token expired and no refresh token available"))};
  auto expired = Make(&broken).CheckLoggedIn(kCtx);
  EXPECT_EQ(expired.error().What(),
            "not logged in: token expired and no refresh token available (token path: "
            "/home/u/.zedod/auth.json)");
  EXPECT_TRUE(base::Is(expired.error(), kErrNotLoggedIn));

  ScriptedLogin lookup;
  lookup.tokens = {std::string("tok")};
  lookup.users = {base::Fail(base::Error("status 401"))};
  auto no_user = Make(&lookup).CheckLoggedIn(kCtx);
  EXPECT_EQ(no_user.error().What(), "not logged in: status 401");
  EXPECT_TRUE(base::Is(no_user.error(), kErrNotLoggedIn));

  // The script has already been used, so its counter is past the single entry; Next falls back to
  // the last one, which is now kUser.
  lookup.users = {kUser};
  EXPECT_EQ(Make(&lookup).CheckLoggedIn(kCtx)->user, kUser);

  // Without a browser login, a start that needs one says so.
  auto unavailable = Make().EnsureAuth(kCtx, "", false, false, false);
  ASSERT_FALSE(unavailable);
  // The login's own error comes back unchanged, so the user learns why no sign-in is possible.
  EXPECT_EQ(unavailable.error().What(), "browser login is not available in this build");
  EXPECT_THAT(Make().CheckLoggedIn(kCtx).error().What(),
              HasSubstr("no credentials found at " + home_ / ".zedod/auth.json"));
}

TEST_F(AuthTest, EnsureLoggedInSignsInAgainWhenNeeded) {
  struct Case {
    std::string name;
    std::vector<base::Result<std::string>> tokens;
    std::vector<base::Result<UserInfo>> users;
    std::string want_error;  // empty: success
    std::string want_output;
    int want_sign_ins;
  };
  const base::Result<std::string> none = std::string();
  const base::Result<std::string> tok = std::string("tok");
  const base::Result<std::string> bad = base::Fail(base::Error("refresh failed"));
  const base::Result<UserInfo> user = kUser;
  const base::Result<UserInfo> lost = base::Fail(base::Error("status 401"));
  // The scripts are read in call order. "token fails after second login" takes tok, fails the user
  // lookup, signs in once and then gets bad. "still none" and "user lost twice" have one entry
  // that repeats, so the failure is still there after the sign-in; it has to be returned, not
  // answered with another sign-in.
  const std::vector<Case> cases = {
      {"signed in", {tok}, {user}, "", "", 0},
      {"no token", {none, tok}, {user}, "", "Not logged in. Starting login...\n[browser]\n", 1},
      {"expired", {bad, tok}, {user}, "", "Session expired. Logging in again...\n[browser]\n", 1},
      {"still none",
       {none},
       {user},
       "failed to get token after login",
       "Not logged in. Starting login...\n[browser]\n",
       1},
      {"user lost once",
       {tok},
       {lost, user},
       "",
       "Session expired. Please login again...\n[browser]\n",
       1},
      {"user lost twice",
       {tok},
       {lost},
       "failed to get user info: status 401",
       "Session expired. Please login again...\n[browser]\n",
       1},
      {"token fails after second login",
       {tok, bad},
       {lost},
       "refresh failed",
       "Session expired. Please login again...\n[browser]\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLogin login;
    login.tokens = c.tokens;
    login.users = c.users;
    auto state = Make(&login).EnsureLoggedIn(kCtx);
    if (c.want_error.empty()) {
      ASSERT_TRUE(state) << state.error().What();
      EXPECT_EQ(state->token, "tok");
      EXPECT_EQ(state->user, kUser);
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().What(), c.want_error);
    }
    // Draining here also leaves the pipe empty for the next case.
    EXPECT_EQ(output_.Drain(), c.want_output);
    EXPECT_EQ(login.sign_ins, c.want_sign_ins);
  }
  ScriptedLogin login;
  login.tokens = {tok};
  login.users = {user};
  auto result = Make(&login).EnsureAuth(kCtx, "", false, false, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->mode, Mode::kOAuth);
  EXPECT_EQ(result->api_key_source, "");
  EXPECT_EQ(result->user, kUser);
  // The temporary Account is gone by now, so the token source has to reach the login without going
  // through it.
  EXPECT_EQ(result->token_source().value(), "tok");

  ScriptedLogin failing;
  failing.tokens = {none};
  failing.sign_in_result = base::Fail(base::Error("login cancelled"));
  // A failed sign-in is passed on as it is, without "not logged in" in front.
  EXPECT_EQ(Make(&failing).EnsureLoggedIn(kCtx).error().What(), "login cancelled");
  output_.Drain();
}

// A headless run has nobody to finish a browser login: without a usable
// token it fails naming the token file, and never signs in. A credentials
// file the key chain passes over is named with its problem.
TEST_F(AuthTest, HeadlessNeverStartsABrowserLogin) {
  const base::Result<std::string> none = std::string();
  const base::Result<std::string> corrupt =
      base::Fail(base::Error("read /home/u/.zedod/auth.json: unexpected end of JSON input"));
  struct Case {
    std::string name;
    base::Result<std::string> token;
    std::string want;
  };
  for (const Case& c : {Case{"no token", none, "no credentials found at /home/u/.zedod/auth.json"},
                        Case{"corrupt token file", corrupt, "unexpected end of JSON input"}}) {
    SCOPED_TRACE(c.name);
    ScriptedLogin login;
    login.tokens = {c.token};
    // The user lookup would succeed, so the failure can come only from the token.
    login.users = {kUser};
    auto result = Make(&login).EnsureAuth(kCtx, "", false, false, /*headless=*/true);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().What(), HasSubstr(c.want));
    EXPECT_THAT(result.error().What(), HasSubstr("a headless run does not start a browser login"));
    // The text carries both the cause and the headless note, while the error can still be
    // recognised as kErrNotLoggedIn.
    EXPECT_TRUE(base::Is(result.error(), kErrNotLoggedIn));
    EXPECT_EQ(login.sign_ins, 0);
    EXPECT_EQ(output_.Drain(), "");
  }
  // A usable token is used as before.
  ScriptedLogin signed_in;
  signed_in.tokens = {std::string("tok")};
  signed_in.users = {kUser};
  ASSERT_TRUE(Make(&signed_in).EnsureAuth(kCtx, "", false, false, true));

  fs::create_directories(home_ / ".zedod");
  // The comma before the closing brace makes this invalid JSON. The chain takes the file as empty,
  // so without the warning the user would not learn why the helper was passed over.
  Spit(CredPath(), "{\"apiKeyHelper\": \"x\",}");
  ScriptedLogin login;
  login.tokens = {none};
  EXPECT_FALSE(Make(&login).EnsureAuth(kCtx, "", false, false, true));
  EXPECT_THAT(output_.Drain(), HasSubstr("warning: read " + CredPath() + ": "));
  EXPECT_EQ(Slurp(CredPath()), "{\"apiKeyHelper\": \"x\",}");
}

TEST_F(AuthTest, KeysNeverReachErrorsOrMessages) {
  // Every path a key takes, with one distinctive key; only its masked tail may show.
  const std::string helper_key = "zk-helper-SECRETSECRET-0123456789-abcdef";
  // The helper prints its key and then fails, so the key is both in the command text and in the
  // output at the moment the error is made.
  Store({.api_key_helper = "echo " + helper_key + "; exit 1", .managed_api_key = kEnvKey});
  env_["ZEDOD_API_KEY"] = kEnvKey;
  std::vector<std::string> texts;
  auto account = Make();
  input_.Write("n\n");
  auto a = account.EnsureAuth(kCtx, "", false, false, false);
  // Refusing the environment key leads past the failing helper to the managed key, so this run can
  // succeed and leave no error text.
  if (!a) texts.push_back(a.error().What());
  // The closing brace is missing. Loading fails with the key in the parsed text, and the approval
  // answered next cannot be saved.
  Spit(CredPath(), "{\"managedApiKey\": \"" + kEnvKey + "\"");  // broken, holding the key
  input_.Write("y\n");
  auto b = account.EnsureAuth(kCtx, "", false, false, false);
  ASSERT_FALSE(b);
  texts.push_back(b.error().What());
  texts.push_back(RunHelperCommand(kCtx, "echo " + helper_key + "; exit 1").error().What());
  texts.push_back(CredentialsFile(home_.path()).Load().error().What());
  texts.push_back(output_.Drain());
  for (const auto& text : texts) {
    EXPECT_THAT(text, Not(HasSubstr("SECRETSECRET"))) << text;
  }
}

// Large, so that a save takes long enough for two to overlap.
constexpr size_t kRecordPad = 16 << 10;

// Saves one of two records (ZEDOD_WHICH) into ZEDOD_HOME without end.
TEST(AuthHelper, DISABLED_SaveForever) {
  // Keeps a run that includes disabled tests from looping forever; only a process started as a
  // helper goes on.
  if (!localenv::testing::IsHelper()) GTEST_SKIP();
  // The parent has to set both variables, since a string cannot be built from the null that getenv
  // gives for an unset one.
  CredentialsFile file(std::getenv("ZEDOD_HOME"));
  const std::string which = std::getenv("ZEDOD_WHICH");
  // The name stands both in the key and in the approved list, so a record mixed from two saves
  // would contradict itself.
  Credentials c{.managed_api_key = "managed-" + which + std::string(kRecordPad, 'x')};
  c.custom_api_key_responses.approved = {which};
  // Ends only when the process is killed or a save fails.
  for (;;) ASSERT_TRUE(file.Save(c));
}

TEST_F(AuthTest, RacingSavesAlwaysLeaveOneWholeRecord) {
  std::vector<localenv::ChildProcess> helpers;
  for (const char* which : {"a", "b"}) {
    helpers.push_back(localenv::testing::StartHelper(
        "AuthHelper.DISABLED_SaveForever",
        {"ZEDOD_HOME=" + home_.path(), std::string("ZEDOD_WHICH=") + which}));
  }
  CredentialsFile file(home_.path());
  for (int i = 0; !fs::exists(CredPath()); ++i) {
    // Allows at least 20 seconds for the first save to appear, as there is no record to check
    // before that.
    ASSERT_LT(i, 20'000);
    std::this_thread::sleep_for(1ms);
  }
  int seen = 0;
  for (int i = 0; seen < 50; ++i) {
    ASSERT_LT(i, 1'000'000);
    // Read while both savers keep writing: each load has to give a complete record, whichever
    // saver it came from.
    auto c = file.Load();
    ASSERT_TRUE(c) << c.error().What();
    ASSERT_EQ(c->custom_api_key_responses.approved.size(), 1u);
    const std::string& which = c->custom_api_key_responses.approved[0];
    // A record with "a" approved must carry "managed-a" and all 16,384 padding bytes; a cut or
    // mixed file would fail here.
    ASSERT_EQ(c->managed_api_key, "managed-" + which + std::string(kRecordPad, 'x'));
    ++seen;
  }
  for (auto& h : helpers) {
    ::kill(h.pid, SIGKILL);
    localenv::testing::WaitHelper(h);
  }
  // The kill can land in the middle of a save, and the last complete record must still load.
  EXPECT_TRUE(file.Load());
  // Killed savers leave at most their temporary files, never a cut record.
  for (const auto& entry : fs::directory_iterator(home_ / ".zedod")) {
    // Save alone leaves no lock file, unlike the approve and reject changes, so any other name
    // here has to be a temporary file.
    if (entry.path().filename() != "credentials.json") {
      EXPECT_THAT(entry.path().filename().string(), HasSubstr(".credentials.json.tmp-"));
    }
  }
}

}  // namespace
}  // namespace zedod::cli::auth
