// The WebFetch destination check with a scripted resolver: non-public
// destinations ask unless an allow rule covers the call; public and unknown
// ones are left to the pass-through profile (the fetch itself then keeps to
// public addresses).
#include "permission/web_fetch_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "permission/engine.h"

namespace zedod::permission {
namespace {

namespace http = platform::http;

// The returned function owns its copy of the table, so it can outlive the argument. A host missing
// from the table fails like an unresolvable name, and addresses come back in the listed order,
// which decides the one a message names.
http::LookupIP ScriptedLookup(std::map<std::string, std::vector<std::string>> table) {
  return [table = std::move(table)](
             const base::Context&, const std::string& host) -> base::Result<std::vector<http::IP>> {
    auto it = table.find(host);
    if (it == table.end()) return base::Fail(base::Error("no such host"));
    std::vector<http::IP> out;
    // The parse result is dereferenced directly, so each table entry must be a valid IP literal.
    for (const std::string& ip : it->second) out.push_back(*http::IP::Parse(ip));
    return out;
  };
}

// Marked as pass-through so that the engine has a profile to allow it by when no question arises.
// An empty domain leaves the key out altogether.
Request FetchRequest(const std::string& url, const std::string& domain) {
  Request r{
      .tool_name = "WebFetch", .params = {{"url", url}, {"prompt", "p"}}, .passthrough = true};
  if (!domain.empty()) r.params["domain"] = domain;
  return r;
}

// Folds behaviour and reason into one comparable text, with "none" for no decision.
std::string Summary(const std::optional<Decision>& d) {
  return d ? d->behavior + "/" + d->reason : "none";
}

TEST(WebFetchCheck, Table) {
  const http::LookupIP lookup = ScriptedLookup({
      {"public.example", {"93.184.216.34"}},
      {"rebind.example", {"93.184.216.34", "127.0.0.1"}},
      {"intranet.example", {"10.1.2.3"}},
      {"localhost", {"127.0.0.1", "::1"}},
      {"v6.example", {"fe80::1"}},
  });
  ToolPermissionContext context;
  context.allow_rules = {{"userSettings", {"WebFetch(domain:intranet.example)"}}};
  const SourceRoots roots;
  // IP literals are not in the scripted table yet are still classified, so they do not depend on
  // the lookup. "rebind.example" lists a public address first and a loopback one second and must
  // still ask: one bad address is enough. An empty `message` means the text is not compared.
  const struct {
    std::string url, domain, want, message;
  } cases[] = {
      {"https://public.example/", "public.example", "none", ""},
      {"https://unknown.example/", "unknown.example", "none", ""},
      {"https://8.8.8.8/", "8.8.8.8", "none", ""},
      {"http://127.0.0.1:8080/x", "127.0.0.1", "ask/sensitiveRead",
       "127.0.0.1 resolves to loopback address 127.0.0.1, which is not on the public internet. "
       "Please confirm this fetch."},
      {"http://localhost/", "localhost", "ask/sensitiveRead",
       "localhost resolves to loopback address 127.0.0.1, which is not on the public internet. "
       "Please confirm this fetch."},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254", "ask/sensitiveRead",
       "169.254.169.254 resolves to metadata address 169.254.169.254, which is not on the "
       "public internet. Please confirm this fetch."},
      {"http://[::1]/", "::1", "ask/sensitiveRead", ""},
      {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1", "ask/sensitiveRead", ""},
      {"http://0.0.0.0/", "0.0.0.0", "ask/sensitiveRead", ""},
      {"http://192.168.1.1/", "192.168.1.1", "ask/sensitiveRead", ""},
      {"https://rebind.example/", "rebind.example", "ask/sensitiveRead", ""},
      {"https://v6.example/", "v6.example", "ask/sensitiveRead", ""},
      {"https://intranet.example/", "intranet.example", "allow/rule",
       "Allowed by rule: WebFetch(domain:intranet.example)"},
      // No text URL (the command sandbox's host questions): not this check's.
      {"", "127.0.0.1", "none", ""},
      {"http:///x", "", "none", ""},
  };
  for (const auto& c : cases) {
    Request r = FetchRequest(c.url, c.domain);
    // FetchRequest sets `url` even when it is empty, so it is removed here; with it present, the
    // loopback domain of that row would lead to a question.
    if (c.url.empty()) r.params.erase("url");
    std::optional<Decision> d =
        CheckWebFetchDestination(base::Context::Background(), context, roots, r, lookup);
    EXPECT_EQ(Summary(d), c.want) << c.url;
    if (d && !c.message.empty()) {
      EXPECT_EQ(d->message, c.message) << c.url;
    }
    // Holds for the rule's allow as well as for the asks, so the auto approver is never offered
    // this question.
    if (d) {
      EXPECT_FALSE(d->classifier_approvable) << c.url;
    }
  }
}

// Through the engine: a loopback fetch asks (a run that cannot ask refuses
// it), bypass mode lets it through, an allow rule for the domain allows it,
// and a public literal gets the pass-through allow.
TEST(WebFetchCheck, Engine) {
  // The context is taken by value and each call builds its own engine, so the cases share no state
  // and `headless` can be used again.
  auto evaluate = [](ToolPermissionContext c, const std::string& url, const std::string& host) {
    Engine engine(std::move(c), {}, "/", "", nullptr);
    return engine.Evaluate(base::Context::Background(), FetchRequest(url, host));
  };
  ToolPermissionContext plain;
  Decision d = evaluate(plain, "http://127.0.0.1/", "127.0.0.1");
  EXPECT_EQ(d.behavior + "/" + d.reason, "ask/sensitiveRead");
  ToolPermissionContext headless;
  // The same question that is an ask above ends as a deny once nobody can be asked.
  headless.should_avoid_prompts = true;
  d = evaluate(headless, "http://localhost/", "localhost");
  EXPECT_EQ(d.behavior, kDeny);
  ToolPermissionContext plan;
  // No pre-plan mode is set, so BaseMode gives "default" and the question stands.
  plan.mode = Mode(kModePlan);
  EXPECT_EQ(evaluate(plan, "http://127.0.0.1/", "127.0.0.1").behavior, kAsk);
  ToolPermissionContext bypass;
  bypass.mode = Mode(kModeBypass);
  // Needed along with the mode: without it, NormalizeModeForAvailability turns bypass into
  // "default".
  bypass.is_bypass_available = true;
  d = evaluate(bypass, "http://127.0.0.1/", "127.0.0.1");
  EXPECT_EQ(d.behavior + "/" + d.reason, "allow/mode");
  // A bypass allow must not count as a pass-through allow, since that kind limits the fetch to
  // public addresses and would block the loopback host just let through.
  EXPECT_FALSE(IsPassthroughAllow(d));
  // Copied from `headless`, so this also shows that a covering rule is applied before the refusal
  // for want of anyone to ask.
  ToolPermissionContext ruled = headless;
  ruled.allow_rules = {{"session", {"WebFetch(domain:127.0.0.1)"}}};
  d = evaluate(ruled, "http://127.0.0.1/", "127.0.0.1");
  EXPECT_EQ(d.behavior + "/" + d.reason, "allow/rule");
  EXPECT_FALSE(IsPassthroughAllow(d));
  // Being unable to ask does no harm here: a public literal raises no question, so the
  // pass-through profile decides.
  d = evaluate(headless, "https://8.8.8.8/", "8.8.8.8");
  EXPECT_TRUE(IsPassthroughAllow(d));
  EXPECT_EQ(d.message, "Allowed: tool uses passthrough permission profile");
}

}  // namespace
}  // namespace zedod::permission
