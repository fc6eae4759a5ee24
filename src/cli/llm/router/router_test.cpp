/*
 * Runs routers built by NewRouter against fake servers and checks which client a model id gets,
 * what that client sends and what it makes of the reply. A test first fixes SWIM_LANE, because
 * NewRouter reads it once while building the router, then queues canned replies, makes calls
 * through the router's clients and inspects the requests the server recorded. Blocks flattens a
 * reply to one string, so streams from different protocols can be compared in the same form. The
 * environment belongs to the whole process, so ScopedEnv puts the earlier value back when a test
 * ends.
 */
#include "cli/llm/router/router.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cli/llm/chatcompletions/client.h"
#include "cli/llm/gemini.h"
#include "cli/llm/responses.h"
#include "cli/llm/ziruva/ziruva.h"
#include "fakegateway/fake_gateway.h"
#include "provider/aggregate.h"

namespace zedod::cli::llm::router {
namespace {

using fakegateway::Response;

// The reply's blocks in one line: "text:<t>", "think:<first line>",
// "tool:<name>:<input>", then the stop reason.
std::string Blocks(const provider::ChatResponse& reply) {
  // Stays empty for a reply without blocks, so the result is then " | end_turn", which is what the
  // minimax case expects.
  std::string out;
  for (const message::ContentBlock& b : reply.content) {
    if (!out.empty()) out += " | ";
    if (const auto* t = std::get_if<message::TextBlock>(&b)) out += "text:" + t->text;
    // Without a newline, find gives npos and substr takes the whole text, so a one-line thought
    // comes through uncut.
    if (const auto* t = std::get_if<message::ThinkingBlock>(&b))
      out += "think:" + t->thinking.substr(0, t->thinking.find('\n'));
    if (const auto* t = std::get_if<message::ToolUseBlock>(&b)) {
      out += "tool:" + t->name + ":" + t->input.text;
    }
  }
  return out + " | " + reply.stop_reason;
}

// An environment variable set (or unset) for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because the setenv or unsetenv below may invalidate the pointer getenv
    // returned. An unset variable leaves old_ without a value, which differs from a variable set
    // to ""; the destructor uses that to choose between setenv and unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the string must outlive the object; the literals passed here do.
  const char* name_;
  std::optional<std::string> old_;
};

// The empty key selects gateway mode, where the vendors get their own clients and requests carry
// the token "tok". The base URL ends in a slash here but not in the direct-key test; the paths
// expected below still have a single slash at the join.
std::shared_ptr<provider::Router> Router(const fakegateway::FakeGateway& gw) {
  return NewRouter(
      gw.BaseUrl() + "/code/api/", [] { return base::Result<std::string>("tok"); }, "");
}

const std::string kWeather =
    "text:I'm unable to provide real-time weather updates. For the most current weather in San "
    "Francisco, I recommend checking a reliable weather website or using a weather app. | "
    "end_turn";

TEST(ClientRouterTest, EveryProtocolStreamsThroughTheRouter) {
  // Must come before the router is built: the lane header is set inside NewRouter, so a later
  // change of the variable would not reach it.
  ScopedEnv lane("SWIM_LANE", "blue");
  fakegateway::FakeGateway gw;
  auto router = Router(gw);
  router->SetHeader("X-Session-ID", "s1");  // before any client exists
  struct Case {
    std::string model;
    std::string fixture;
    std::string path;
    std::string want;
  };
  // Order matters, as requests are matched to these cases by index after the loop. Tool calls are
  // expected to end in tool_use and plain text in end_turn whichever protocol carried them.
  const Case cases[] = {
      {"anthropic/ziruva-apex-4.8", "anthropic-messages/tool_use_response.txt",
       "/code/api/v1/messages",
       R"(text:I'll check the current weather in Paris for you. | tool:get_weather:{"location": "Paris"} | tool_use)"},
      {"openai/gpt-5.5", "openai-responses/function_call_get_weather.chunks.txt",
       "/code/api/v1/responses", R"(tool:get_weather:{"city":"Beijing"} | tool_use)"},
      {"google/gemini-3.5-flash",
       "gemini/streaming-success-thinking-function-call-thought-summary-signature.txt",
       "/code/api/v1beta/models/gemini-3.5-flash:streamGenerateContent",
       "think:**Calculating the Days** | tool:now:{} | tool_use"},
      {"deepseek/deepseek-v4-pro", "chat-completions/tool_call_get_weather.sse",
       "/code/api/v1/chat/completions", R"(tool:get_weather:{"city":"New York City"} | tool_use)"},
      {"moonshotai/kimi-k2.7-code", "chat-completions/text_stop_usage_done.sse",
       "/code/api/v1/chat/completions", kWeather},
      {"z-ai/glm-5.2", "chat-completions/tool_call_get_weather.sse",
       "/code/api/v1/chat/completions", R"(tool:get_weather:{"city":"New York City"} | tool_use)"},
      {"minimax/minimax-m3", "chat-completions/refusal_logprobs.sse",
       "/code/api/v1/chat/completions", " | end_turn"},
      {"alibaba/qwen-3.7-max", "chat-completions/text_stop_usage_done.sse",
       "/code/api/v1/chat/completions", kWeather},
      // No vendor, or a vendor without a client: the Anthropic fallback.
      {"ziruva-apex-4-8", "anthropic-messages/basic_response.txt", "/code/api/v1/messages",
       "text:Hello there! | end_turn"},
      {"mistral/large", "anthropic-messages/basic_response.txt", "/code/api/v1/messages",
       "text:Hello there! | end_turn"},
  };
  for (const Case& c : cases) {
    gw.Enqueue(Response::Sse(fakegateway::WireBody(c.fixture), 61));
    auto client = router->For(c.model);
    ASSERT_NE(client, nullptr) << c.model;
    // For hands out the base LLM type; ChatStream needs the streaming interface, so a client
    // lacking it fails here with its model named.
    auto* streaming = dynamic_cast<provider::StreamingLLM*>(client.get());
    ASSERT_NE(streaming, nullptr) << c.model;
    provider::ChatParams params;
    params.model = c.model;
    params.messages = {message::Message{.role = "user", .content = {message::TextBlock{"hi"}}}};
    auto stream = streaming->ChatStream(base::Context::Background(), params);
    ASSERT_TRUE(stream.has_value()) << c.model << ": " << stream.error().What();
    auto reply = provider::AggregateStream(base::Context::Background(), *stream);
    ASSERT_TRUE(reply.has_value()) << c.model << ": " << reply.error().What();
    EXPECT_EQ(Blocks(*reply), c.want) << c.model;
  }
  auto requests = gw.Requests();
  // Has to be an assertion that stops the test, since the loop below indexes cases by request
  // number.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& req = requests[i];
    EXPECT_EQ(req.path, cases[i].path) << cases[i].model;
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok") << cases[i].model;
    EXPECT_EQ(req.Header("X-Swim-Lane"), "blue") << cases[i].model;
    EXPECT_EQ(req.Header("X-Session-ID"), "s1") << cases[i].model;
    // The model id goes in the body as given, except to Gemini (in the path).
    if (!cases[i].model.starts_with("google/")) {
      // The quotes make this match the whole id: a body with "deepseek-v4-pro" instead of
      // "deepseek/deepseek-v4-pro" would fail.
      EXPECT_NE(req.body.find("\"" + cases[i].model + "\""), std::string::npos) << cases[i].model;
    }
  }
}

TEST(ClientRouterTest, OneClientPerPrefix) {
  ScopedEnv lane("SWIM_LANE", nullptr);
  fakegateway::FakeGateway gw;
  auto router = Router(gw);
  auto anthropic = router->For("anthropic/ziruva-apex-4.8");
  EXPECT_NE(dynamic_cast<ziruva::Ziruva*>(anthropic.get()), nullptr);
  // A bare id, an empty prefix and an unknown vendor must yield the very same object as
  // "anthropic/...", not a second client of the same type.
  EXPECT_EQ(router->For("ziruva-apex-4-8"), anthropic);
  EXPECT_EQ(router->For("/odd"), anthropic);
  EXPECT_EQ(router->For("unknown/x"), anthropic);
  EXPECT_NE(dynamic_cast<OpenAI*>(router->For("openai/gpt-5.5").get()), nullptr);
  EXPECT_NE(dynamic_cast<Gemini*>(router->For("google/gemini-3.5-flash").get()), nullptr);

  std::vector<std::shared_ptr<provider::LLM>> chat;
  for (const char* model :
       {"minimax/a", "moonshotai/kimi-k2.7-code", "z-ai/glm-5.2", "deepseek/b", "alibaba/c"}) {
    auto client = router->For(model);
    EXPECT_NE(dynamic_cast<chatcompletions::ChatCompletions*>(client.get()), nullptr) << model;
    // Only the part before the slash picks the client, so "minimax/a" and "minimax/a-other" share
    // one. The inner loop then checks that vendors sharing a factory still get separate clients.
    EXPECT_EQ(router->For(std::string(model) + "-other"), client) << model;
    for (const auto& other : chat) EXPECT_NE(other, client) << model;
    chat.push_back(client);
  }

  // Without SWIM_LANE no lane header is sent.
  gw.Enqueue(Response::Sse(fakegateway::WireBody("chat-completions/text_stop_usage_done.sse"), 0));
  provider::ChatParams params;
  params.model = "z-ai/glm-5.2";
  // Index 2 is the z-ai client, by the order of the list above, and so fits the model set in
  // params.
  auto stream = dynamic_cast<provider::StreamingLLM&>(*chat[2]).ChatStream(
      base::Context::Background(), params);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(provider::AggregateStream(base::Context::Background(), *stream).has_value());
  EXPECT_FALSE(gw.Requests().at(0).HasHeader("X-Swim-Lane"));
}

TEST(ClientRouterTest, EmptyLaneSendsNoHeader) {
  // Set but empty, unlike the unset variable in the test before; both must leave the header out.
  ScopedEnv lane("SWIM_LANE", "");
  fakegateway::FakeGateway gw;
  gw.Enqueue(Response::Json(R"({"choices":[{"message":{"content":"ok"}}]})"));
  // The router is a temporary that the test does not keep, so the call below relies on the
  // client's own shared_ptr.
  auto client = Router(gw)->For("alibaba/qwen-3.7-max");
  provider::ChatParams params;
  params.model = "alibaba/qwen-3.7-max";
  auto reply = client->Chat(base::Context::Background(), params);
  ASSERT_TRUE(reply.has_value()) << reply.error().What();
  EXPECT_FALSE(gw.Requests().at(0).HasHeader("X-Swim-Lane"));
}

// With the user's own key every model id, whatever its vendor, goes to the
// user's endpoint with the user's key; the gateway sees nothing.
TEST(ClientRouterTest, DirectKeyServesEveryVendorAtTheUsersEndpoint) {
  ScopedEnv lane("SWIM_LANE", nullptr);
  fakegateway::FakeGateway gateway;
  fakegateway::FakeGateway users;
  // Set before the router exists and held until the test ends, so it is in place whenever the
  // client gets built. The variable does not hide the namespace in base::Result below, because
  // lookup of a name before :: skips variables.
  ScopedEnv base("ANTHROPIC_BASE_URL", users.BaseUrl().c_str());
  auto router = NewRouter(
      gateway.BaseUrl() + "/code/api", [] { return base::Result<std::string>("tok"); }, "sk-user");
  const std::string models[] = {"anthropic/ziruva-apex-4.8", "deepseek/deepseek-v4-pro",
                                "google/gemini-3.5-flash", "openai/gpt-5.5",
                                "alibaba/qwen-3.7-max"};
  auto anthropic = router->For(models[0]);
  ASSERT_NE(dynamic_cast<ziruva::Ziruva*>(anthropic.get()), nullptr);
  for (const std::string& model : models) {
    // Compares pointers: a Google or OpenAI id must give the one Anthropic client, since no other
    // vendor is registered when a key is present.
    EXPECT_EQ(router->For(model), anthropic) << model;
    users.Enqueue(
        Response::Sse(fakegateway::WireBody("anthropic-messages/basic_response.txt"), 61));
    provider::ChatParams params;
    params.model = model;
    params.messages = {message::Message{.role = "user", .content = {message::TextBlock{"hi"}}}};
    auto stream = dynamic_cast<provider::StreamingLLM&>(*anthropic)
                      .ChatStream(base::Context::Background(), params);
    ASSERT_TRUE(stream.has_value()) << model;
    (void)provider::AggregateStream(base::Context::Background(), *stream);
  }
  EXPECT_TRUE(gateway.Requests().empty());
  const auto requests = users.Requests();
  ASSERT_EQ(requests.size(), std::size(models));
  for (const auto& r : requests) {
    // No /code/api in front, because the gateway's base URL plays no part here.
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.Header("x-api-key"), "sk-user");
    // The token source still offers "tok", yet with the user's key it must not show up in the
    // request.
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
}

}  // namespace
}  // namespace zedod::cli::llm::router
