/*
 * Pins how MCP tools are named, described, called and converted, in two groups of tests. The first
 * needs no server: it feeds hand-made names, a null session and literal content items to the
 * naming functions, the permission request and ConvertResult. The second, the MCPToolAdapter
 * fixture, starts one Node server process for the suite, lists its tools once and shares that
 * session and listing between its tests. Those tests get their adapters from Adapter() or build
 * one on the shared session, then check definitions, results and error texts.
 */
#include "mcp/tool_adapter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "mcp/server_config.h"
#include "testkit/mcp_everything.h"

namespace zedod::mcp {
namespace {
using base::Context;
using base::json::Json;
using message::ImageBlock;
using message::ToolResultBlock;
namespace pmcp = platform::mcp;

TEST(MCPToolNames, NormaliseAndBuild) {
  struct Case {
    std::string server, tool, want;
  } cases[] = {
      {"my server", "get.data", "mcp__my_server__get_data"},
      {"db-1", "query", "mcp__db-1__query"},
      {"Caf\xc3\xa9", "t\xf0\x9f\x98\x80x", "mcp__Caf___t_x"},  // one "_" per character
      {"bad\xff\xfe", "nul\0x", "mcp__bad____nul_"},            // invalid bytes count one each
      {"a\x1b[31m", "__", "mcp__a__31m____"},
      {"", "", "mcp____"},
  };
  // A literal that goes through a `const char*` ends at its first NUL, so the table above can only
  // hold "nul". The explicit length 5 keeps the NUL and the "x". The expected name then has four
  // "_" after "bad": two for the invalid bytes and two for the separator.
  cases[3].tool = std::string("nul\0x", 5);
  cases[3].want = "mcp__bad____nul_x";
  for (const Case& c : cases) EXPECT_EQ(BuildToolName(c.server, c.tool), c.want) << c.want;
}

// What the model APIs accept: 1 to 64 of these characters.
bool Acceptable(const std::string& name) {
  if (name.empty() || name.size() > kMaxToolNameLength) return false;
  for (unsigned char c : name) {
    // The loop variable is unsigned because std::isalnum is undefined for negative values, which a
    // plain char above 0x7f may have.
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

TEST(MCPToolNames, AssignedNamesFitAreUniqueAndStable) {
  const std::string long_server = "a-very-long-server-name-for-the-analytics-warehouse-east";
  const std::string huge(300, 'x');
  // The length 6 keeps the NUL and both invalid bytes. With 5000 dots after them, this key needs
  // replacing and shortening at once, and it serves as both server and tool.
  std::string hostile = std::string("nul\0\xff\xfe", 6) + std::string(5000, '.');
  struct Key {
    std::string server, tool;
  };
  const std::vector<Key> keys = {
      {"db-1", "query"},          // fits: kept
      {long_server, "get_data"},  // 70 characters
      {"my server", "q"},         // three servers that normalise alike
      {"my_server", "q"},         // needs no normalising: keeps the plain name
      {"my.server", "q"},
      {"Caf\xc3\xa9", "t"},  // alone with its normalised name: kept
      {huge, "t"},
      {hostile, hostile},
      {"dup", "a.b"},  // one server listing a tool twice
      {"dup", "a.b"},
      {"dup", "a_b"},
  };
  auto assign = [](const std::vector<Key>& ks) {
    std::vector<ToolKey> tk;
    // ToolKey only holds views, so `k` must be a reference into `ks`. A copy made for each pass
    // would leave the views dangling before AssignToolNames reads them.
    for (const Key& k : ks) tk.push_back({k.server, k.tool});
    return AssignToolNames(tk);
  };
  const std::vector<std::string> names = assign(keys);
  ASSERT_EQ(names.size(), keys.size());
  std::set<std::string> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(Acceptable(names[i])) << i << ": " << names[i];
    EXPECT_TRUE(seen.insert(names[i]).second) << "repeated: " << names[i];
  }
  EXPECT_EQ(names[0], "mcp__db-1__query");
  EXPECT_EQ(names[3], "mcp__my_server__q");
  EXPECT_EQ(names[5], "mcp__Caf___t");
  EXPECT_EQ(names[10], "mcp__dup__a_b");
  // A shortened name keeps as much of its front as fits and tells what it
  // stands for by its digest.
  EXPECT_EQ(names[1].size(), kMaxToolNameLength);
  // 55 characters of the full name, "_" and eight hex digits make exactly 64.
  EXPECT_TRUE(names[1].starts_with(BuildToolName(long_server, "get_data").substr(0, 55)))
      << names[1];
  EXPECT_TRUE(names[2].starts_with("mcp__my_server__q_")) << names[2];
  // The same set in another order gives every tool the same name.
  std::vector<Key> reversed(keys.rbegin(), keys.rend());
  const std::vector<std::string> again = assign(reversed);
  // The names come back in the order of the input, so with 11 keys the name of keys[0] is at
  // again[10]. The check stops before index 8 because keys 8 and 9 are identical: which of the two
  // gets which name cannot be told from the keys.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(again[keys.size() - 1 - i], names[i]) << i;
  // Alone, the long name is shortened the same way.
  EXPECT_EQ(assign({keys[1]}).front(), names[1]);
}

TEST(MCPToolNames, PermissionRequestNamesTheToolInFull) {
  const std::string server = "a-very-long-server-name-for-the-analytics-warehouse-east";
  pmcp::ToolInfo info{.name = "get_data"};
  const ToolKey key{server, info.name};
  // The session is null, which works because neither Definition nor PermissionRequest needs a
  // server. The model-facing name is the assigned, shortened one, while the permission request
  // must still carry the full name.
  MCPTool t(AssignToolNames({&key, 1}).front(), server, info, nullptr);
  ASSERT_LE(t.Definition().name.size(), kMaxToolNameLength);
  auto req = t.PermissionRequest(R"({"a":1})");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->tool_name, BuildToolName(server, "get_data"));
  EXPECT_TRUE(req->passthrough);
}

TEST(MCPToolConvert, BlocksFollowTheItems) {
  auto text = [](std::string t) { return pmcp::Content{.type = "text", .text = t, .raw = {}}; };
  // The image bytes contain a NUL, so the length 6 is given. Conversion must encode all six bytes:
  // 89 50 4E gives "iVBO" and 47 00 01 gives "RwAB", with no padding since 6 divides by 3.
  pmcp::Content image{
      .type = "image", .data = std::string("\x89PNG\0\x01", 6), .mime_type = "image/png"};
  pmcp::Content link{.type = "resource_link",
                     .raw = Json{{"type", "resource_link"}, {"uri", "test://a"}, {"name", "<a>"}}};

  auto r = ConvertResult({.content = {text("one"), text("two"), image}, .is_error = false});
  ASSERT_EQ(r.content.size(), 3u);
  EXPECT_EQ(std::get<ToolResultBlock>(r.content[0]).content, "one");
  EXPECT_EQ(std::get<ToolResultBlock>(r.content[1]).content, "two");
  EXPECT_EQ(std::get<ImageBlock>(r.content[2]).media_type, "image/png");
  EXPECT_EQ(std::get<ImageBlock>(r.content[2]).data, "iVBORwAB");
  EXPECT_TRUE(r.title.empty() && r.metadata.empty());

  auto err = ConvertResult({.content = {text("boom"), link}, .is_error = true});
  ASSERT_EQ(err.content.size(), 2u);
  EXPECT_TRUE(std::get<ToolResultBlock>(err.content[0]).is_error);
  // An item that is neither text nor image becomes its raw JSON as text. The keys come out sorted,
  // not in the order they were set, and "<" and ">" are escaped.
  EXPECT_EQ(std::get<ToolResultBlock>(err.content[1]).content,
            R"({"name":"\u003ca\u003e","type":"resource_link","uri":"test://a"})");
  EXPECT_TRUE(std::get<ToolResultBlock>(err.content[1]).is_error);

  // A result without items still gives one block, so the model gets some text. That block is not
  // marked as an error even when the server flagged the result.
  for (bool flagged : {false, true}) {
    auto empty = ConvertResult({.content = {}, .is_error = flagged});
    ASSERT_EQ(empty.content.size(), 1u);
    EXPECT_EQ(std::get<ToolResultBlock>(empty.content[0]),
              (ToolResultBlock{.tool_use_id = "", .content = "(empty result)", .is_error = false}));
  }
}

// Adapters over a real server: what the model sees and what a call gives.
class MCPToolAdapter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testkit::EverythingInstalled()) << "run scripts/install-deps.sh";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    auto t = pmcp::NewCommandTransport(
        {.program = "node", .args = {testkit::EverythingScript(), "stdio"}, .env = env});
    // The 60 seconds bound the connection only. `done` ends that context right after, and the
    // listing runs under a background context.
    auto [ctx, done] = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto s = pmcp::Client({std::string(kClientName), std::string(kClientVersion)}).Connect(ctx, *t);
    done();
    ASSERT_TRUE(s) << s.error().What();
    // Kept behind plain pointers so that TearDownTestSuite decides when the session is released,
    // rather than static destruction at exit. If set-up stops early they stay null, and deleting
    // null does nothing.
    session_ = new std::shared_ptr<pmcp::Session>(*s);
    auto tools = (*s)->ListTools(Context::Background());
    ASSERT_TRUE(tools) << tools.error().What();
    tools_ = new std::vector<pmcp::ToolInfo>(*tools);
  }
  static void TearDownTestSuite() {
    delete session_;
    delete tools_;
  }
  // The server name has a space in it, so the names seen by the tests also show the normalising. A
  // missing tool is reported with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
  // function that returns a value; the adapter returned after it only satisfies the return type.
  static MCPTool Adapter(const std::string& name) {
    for (const auto& t : *tools_) {
      if (t.name == name) return MCPTool("every thing", t, *session_);
    }
    ADD_FAILURE() << "no tool " << name;
    return MCPTool("every thing", {.name = name}, *session_);
  }
  static std::shared_ptr<pmcp::Session>* session_;
  static std::vector<pmcp::ToolInfo>* tools_;
};
std::shared_ptr<pmcp::Session>* MCPToolAdapter::session_ = nullptr;
std::vector<pmcp::ToolInfo>* MCPToolAdapter::tools_ = nullptr;

TEST_F(MCPToolAdapter, DefinitionFromTheListing) {
  MCPTool echo = Adapter("echo");
  tool::Definition def = echo.Definition();
  EXPECT_EQ(def.name, "mcp__every_thing__echo");
  EXPECT_EQ(def.description, "Echoes back the input string");
  auto schema = base::json::Parse(def.input_schema.text);
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["required"], Json::array({"message"}));
  EXPECT_FALSE(def.supports_parallel);

  // No description, and schemas the model could not take.
  for (const Json& schema : {Json(), Json("text"), Json::array()}) {
    MCPTool bare("s", {.name = "t", .description = "", .input_schema = schema}, *session_);
    EXPECT_EQ(bare.Definition().description, "");
    EXPECT_EQ(bare.Definition().input_schema.text, R"({"type":"object"})");
  }
}

TEST_F(MCPToolAdapter, ExecuteCallsUnderTheListedName) {
  const Context ctx = Context::Background();
  auto r = Adapter("echo").Execute(ctx, R"({"message":"hi \u0000 there"})");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Output(), std::string("Echo: hi \0 there", 16));

  // The listed name has a "-": the call goes under it, not the normalised one.
  auto img = Adapter("get-tiny-image").Execute(ctx, "{}");
  ASSERT_TRUE(img) << img.error().What();
  ASSERT_EQ(img->content.size(), 3u);
  const auto& block = std::get<ImageBlock>(img->content[1]);
  EXPECT_EQ(block.media_type, "image/png");
  EXPECT_TRUE(block.data.starts_with("iVBORw0KGgo"));
  EXPECT_EQ(block.data.size() % 4, 0u);

  // Empty input: called without arguments; echo then reports a tool error,
  // which is a result, not a failure.
  auto none = Adapter("echo").Execute(ctx, "");
  ASSERT_TRUE(none) << none.error().What();
  ASSERT_EQ(none->content.size(), 1u);
  EXPECT_TRUE(std::get<ToolResultBlock>(none->content[0]).is_error);
}

TEST_F(MCPToolAdapter, InputThatIsNotAnObjectIsRefused) {
  // Valid JSON nested 20000 levels deep, which has to come back as an ordinary error instead of
  // exhausting the stack.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  for (std::string input :
       {std::string("[1,2]"), std::string("42"), std::string("{\"a\":"), std::string("\"str\""),
        std::string("{} x"), deep, std::string("{\"a\":\"\xff\"}x")}) {
    auto r = Adapter("echo").Execute(Context::Background(), input);
    ASSERT_FALSE(r) << input.substr(0, 20);
    EXPECT_TRUE(r.error().What().starts_with("invalid MCP tool input: ")) << r.error().What();
  }
}

TEST_F(MCPToolAdapter, FailedCallsAreWrapped) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancelled before the call, so the failure does not depend on timing. The prefix must not hide
  // the cause: base::Is still has to find kCanceled in the wrapped error.
  cancel();
  auto r = Adapter("echo").Execute(ctx, R"({"message":"x"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("MCP tool call failed: ")) << r.error().What();
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
}

}  // namespace
}  // namespace zedod::mcp
