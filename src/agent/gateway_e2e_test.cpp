// One turn end to end: the agent, the Anthropic client and a loopback gateway
// replaying a recorded stream byte for byte.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_test_support.h"
#include "cli/llm/ziruva/ziruva.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::agent {
namespace {

// Runs one agent turn over real HTTP against a loopback gateway and checks both ends: the request
// that arrived, and the events and log records that came out. The response is queued and the
// client registered under "anthropic" before Run starts, since the turn draws on both.
TEST(AgentGateway, RecordedAnthropicStreamBecomesOneLoggedReply) {
  fakegateway::FakeGateway gateway;
  gateway.Enqueue(fakegateway::Response::Sse(
      fakegateway::WireBody("anthropic-messages/basic_response.txt"), 7));
  Harness h;
  auto client = std::make_shared<cli::llm::ziruva::Ziruva>(
      cli::llm::ziruva::Config{.base_url = gateway.BaseUrl(),
                               .token_source = [] { return base::Result<std::string>("token"); }});
  h.router->Register("anthropic", [client] { return client; });

  auto agent = New(h.MakeConfig());
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("say hello")));

  // An ASSERT, not an EXPECT: the next lines index the first request, so the test has to stop here
  // if none arrived.
  ASSERT_EQ(gateway.Requests().size(), 1u);
  EXPECT_EQ(gateway.Requests()[0].Header("Authorization"), "Bearer token");
  EXPECT_NE(gateway.Requests()[0].body.find("say hello"), std::string::npos);
  EXPECT_EQ(h.Types(), (std::vector<std::string>{"TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                                 "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_CONTENT",
                                                 "TEXT_MESSAGE_END", "USAGE_UPDATE"}));
  auto log = h.store->Of(agent->SessionID());
  ASSERT_EQ(log.size(), 2u);
  // Three content events still make one reply record, and it names the logged prompt as its
  // parent, which is the chain a resumed session follows.
  EXPECT_EQ(log[1].parent_uuid, log[0].uuid);
  EXPECT_EQ(log[1].content, (std::vector<ContentBlock>{message::TextBlock{"Hello there!"}}));
  EXPECT_EQ(h.Of<event::UsageUpdateEvent>().at(0).input_tokens, 11);
}

}  // namespace
}  // namespace zedod::agent
