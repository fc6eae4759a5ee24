/*
 * These tests drive the Agent tool through its public calls, with small lambdas standing in for
 * the runtime's factory and the vendor function. The definition tests compare the description and
 * the schema as exact text, and one test also passes the schema to a Node script so that a second
 * validator judges sample calls. The Execute tests follow a call from JSON parsing through the
 * prompt and type checks to the factory, whose answer or error comes back to the caller. Lambdas
 * capture test locals by reference, so those locals are declared before the tool and outlive it.
 */
#include "subagent/agent_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "prompt/prompt.h"
#include "testkit/paths/paths.h"

namespace zedod::subagent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The order matters: the rendered list and the "Available types" error both keep it.
const std::vector<AgentInfo> kAgents = {{"Explore", "Fast search."},
                                        {"general-purpose", "Does things."}};

// The schema compiled by ajv (strict mode) and the instances checked against it.
json Validate(const std::string& schema, const json& instances) {
  // The script gets the module folder as its argument, so the test does not depend on where Node
  // would look for ajv by itself.
  const fs::path modules = fs::path(zedod::testkit::SourceDir()) / "third_party/node-test/node_modules";
  const fs::path script = fs::path(zedod::testkit::SourceDir()) / "tests/node/validate_schema.cjs";
  if (!fs::exists(modules / "ajv")) {
    // ADD_FAILURE is used because the ASSERT macros return void and this helper returns a value.
    // The empty object then makes the caller's check of "compiled" fail, which ends the test
    // there.
    ADD_FAILURE() << "ajv missing: run scripts/install-deps.sh";
    return json::object();
  }
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("agent_schema_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node reads the file.
  std::ofstream(dir / "in.json") << json{
      {"schema", json::parse(schema)},
      {"instances", instances}}.dump();
  const std::string cmd = "node '" + script.string() + "' '" + modules.string() + "' < '" +
                          (dir / "in.json").string() + "' > '" + (dir / "out.json").string() + "'";
  int rc = std::system(cmd.c_str());
  std::stringstream out;
  // The output has to be read before the folder is removed. The exit code is looked at after the
  // removal, so a failed run leaves no files behind either.
  out << std::ifstream(dir / "out.json").rdbuf();
  fs::remove_all(dir);
  if (rc != 0) {
    ADD_FAILURE() << "node failed: " << cmd;
    return json::object();
  }
  return json::parse(out.str());
}

TEST(AgentToolTest, DefinitionAndDescription) {
  // The counter is atomic because the tool's contract lets Definition run on several threads, and
  // a provider function has to bear that.
  std::atomic<int> calls = 0;
  auto tool = NewAgentTool(nullptr, kAgents, false, [&] {
    ++calls;
    return std::string("openai");
  });
  tool::Definition d = tool->Definition();
  EXPECT_EQ(d.name, "Agent");
  EXPECT_TRUE(d.supports_parallel);
  EXPECT_EQ(AgentTypesList(kAgents), "- Explore: Fast search.\n- general-purpose: Does things.");
  EXPECT_EQ(d.description, prompt::RenderAgentToolFor("openai", AgentTypesList(kAgents)));
  EXPECT_NE(d.description.find("Available agent types:"), std::string::npos);
  EXPECT_NE(d.description.find("- general-purpose: Does things."), std::string::npos);
  // The result is dropped on purpose: this second call exists to raise the counter to 2, which a
  // tool that cached the vendor would not do.
  tool->Definition();
  EXPECT_EQ(calls, 2);  // the vendor is asked at each call

  // A project definition named like a built-in is listed as a second line;
  // which one a call reaches is the runner's choice (the first in its list).
  EXPECT_EQ(AgentTypesList({{"Explore", "Fast search."}, {"Explore", "Mine."}}),
            "- Explore: Fast search.\n- Explore: Mine.");

  // A null provider function must not be called; it counts as an empty vendor name. With no agents
  // the heading of the list goes too, not just its entries.
  auto bare = NewAgentTool(nullptr, {}, false, nullptr);
  EXPECT_EQ(bare->Definition().description, prompt::RenderAgentToolFor("", ""));
  EXPECT_EQ(bare->Definition().description.find("Available agent types:"), std::string::npos);
}

TEST(AgentToolTest, InputSchema) {
  // The text stops inside "properties", whose closing brace is in the tail, so the optional fifth
  // property can be put between the two. The comparison is on exact text, so key order and spacing
  // count as well.
  const std::string base =
      R"({"type":"object","properties":{)"
      R"("description":{"type":"string","description":"A short (3-5 word) description of the task"},)"
      R"("prompt":{"type":"string","description":"The task for the agent to perform"},)"
      R"("subagent_type":{"type":"string","description":"The type of specialized agent to use for this task"},)"
      R"("model":{"type":"string","enum":["meridian","apex","breeze"],"description":"Optional model override for this agent. If omitted, uses the agent definition's default model."})";
  const std::string tail = R"(},"required":["description","prompt"],"additionalProperties":false})";
  EXPECT_EQ(AgentInputSchema(false), base + tail);
  EXPECT_EQ(
      AgentInputSchema(true),
      base +
          R"(,"run_in_background":{"type":"boolean","description":"Set to true to run this agent in the background. You will be notified when it completes."})" +
          tail);
  // The four are description, prompt, subagent_type and model; background support adds
  // run_in_background.
  EXPECT_EQ(json::parse(AgentInputSchema(false))["properties"].size(), 4u);
  EXPECT_EQ(json::parse(AgentInputSchema(true))["properties"].size(), 5u);
  EXPECT_EQ(NewAgentTool(nullptr, {}, true, nullptr)->Definition().input_schema.text,
            AgentInputSchema(true));
}

TEST(AgentToolTest, SchemaCompilesInAnIndependentValidator) {
  // By index: 0 has just the required keys, 1 adds a type and an allowed model, 2 lacks the
  // description, 3 names a model outside the enum, 4 has an unknown key, 5 has a number as prompt,
  // 6 and 7 set run_in_background to a boolean and to a string.
  const json instances = json::array({
      {{"description", "d"}, {"prompt", "p"}},
      {{"description", "d"}, {"prompt", "p"}, {"subagent_type", "Explore"}, {"model", "apex"}},
      {{"prompt", "p"}},
      {{"description", "d"}, {"prompt", "p"}, {"model", "opus"}},
      {{"description", "d"}, {"prompt", "p"}, {"extra", 1}},
      {{"description", "d"}, {"prompt", 5}},
      {{"description", "d"}, {"prompt", "p"}, {"run_in_background", true}},
      {{"description", "d"}, {"prompt", "p"}, {"run_in_background", "yes"}},
  });
  json without = Validate(AgentInputSchema(false), instances);
  ASSERT_EQ(without["compiled"], true) << without.dump();
  // Instances 6 and 7 both fail here because run_in_background is an unknown key in this schema
  // and additionalProperties is false.
  EXPECT_EQ(without["valid"], json::parse("[true,true,false,false,false,false,false,false]"));
  json with = Validate(AgentInputSchema(true), instances);
  ASSERT_EQ(with["compiled"], true) << with.dump();
  // With the property declared, instance 6 passes, while 7 still fails because "yes" is not a
  // boolean.
  EXPECT_EQ(with["valid"], json::parse("[true,true,false,false,false,false,true,false]"));
}

TEST(AgentToolTest, ExecuteValidatesThenCallsTheFactory) {
  std::vector<AgentRequest> requests;
  auto factory = [&](const base::Context&, const AgentRequest& r) -> base::Result<std::string> {
    // The request is recorded before the name is checked, so calls that the factory refuses are
    // counted too.
    requests.push_back(r);
    if (r.agent_name != "Explore")
      return base::Fail(base::Errorf("unknown agent: {}", r.agent_name));
    return "final answer";
  };
  auto tool = NewAgentTool(factory, kAgents, true, nullptr);
  const auto ctx = base::Context::Background();

  // An empty description is accepted and passed on as it is; the schema asks for the key, not for
  // a non-empty value.
  auto ok = tool->Execute(ctx, R"({"description":"","prompt":"find x","subagent_type":"Explore",)"
                               R"("model":"breeze","run_in_background":true})");
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(*ok, tool::TextResult("final answer"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].agent_name, "Explore");
  EXPECT_EQ(requests[0].description, "");
  EXPECT_EQ(requests[0].prompt, "find x");
  EXPECT_EQ(requests[0].model_override, "breeze");
  EXPECT_TRUE(requests[0].run_in_background);
  EXPECT_TRUE(requests[0].content.empty());

  struct Case {
    std::string input;
    std::string error;  // a prefix of the error text
  };
  // The cases follow the order of the checks: JSON that does not parse or has the wrong shape,
  // then the prompt, then the type. "{}" lacks both fields and reports the prompt, and "null" acts
  // like an empty object. The 20000 nested brackets must give an ordinary error instead of
  // exhausting the stack. The last case passes the tool's own checks, and its error comes from the
  // factory, as names are case-sensitive.
  const Case cases[] = {
      {"", "invalid input: "},
      {"{", "invalid input: "},
      {"[1]", "invalid input: "},
      {R"({"prompt":5})", "invalid input: "},
      {std::string(20000, '[') + std::string(20000, ']'), "invalid input: "},
      {"null", "prompt is required"},
      {"{}", "prompt is required"},
      {R"({"subagent_type":"Explore","prompt":""})", "prompt is required"},
      {R"({"prompt":"p"})", "subagent_type is required. Available types: Explore, general-purpose"},
      {R"({"prompt":"p","subagent_type":"explore"})", "unknown agent: explore"},
  };
  for (const auto& c : cases) {
    auto got = tool->Execute(ctx, c.input);
    // The cut to 40 characters keeps the 40000-character case from flooding the failure output.
    ASSERT_FALSE(got) << c.input.substr(0, 40);
    EXPECT_TRUE(got.error().What().starts_with(c.error))
        << c.input.substr(0, 40) << " -> " << got.error().What();
  }
  // Only the call with a valid prompt and type reached the factory.
  EXPECT_EQ(requests.size(), 2u);
  // Keys are matched without regard to case, as the model's JSON is read everywhere.
  ASSERT_TRUE(tool->Execute(ctx, R"({"Prompt":"p","SUBAGENT_TYPE":"Explore"})"));
}

TEST(AgentToolTest, FactoryErrorIsReturnedUnchanged) {
  const base::Error sentinel = base::Errorf("agent busy");
  // The agent list is empty, yet type "x" still reaches the factory: the tool does not check the
  // name against its list.
  auto tool = NewAgentTool(
      [&](const base::Context&, const AgentRequest&) -> base::Result<std::string> {
        return base::Fail(base::Wrap(sentinel, "launch"));
      },
      {}, false, nullptr);
  auto got = tool->Execute(base::Context::Background(), R"({"prompt":"p","subagent_type":"x"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "launch: agent busy");
  // The identity check matters besides the text: a tool that rebuilt the error from its message
  // would keep the words but lose the link to the sentinel.
  EXPECT_TRUE(base::Is(got.error(), sentinel));
}

// A type of nothing but spaces counts as none, so the prompt stands alone. Any other type is shown
// untrimmed, which is why " Explore" keeps its space inside the brackets.
TEST(AgentToolTest, ClassifierView) {
  auto tool = NewAgentTool(nullptr, {}, false, nullptr);
  EXPECT_EQ(tool->AutoClassifierInput(R"({"prompt":"look"})").value(), json("look"));
  EXPECT_EQ(tool->AutoClassifierInput(R"({"prompt":"look","subagent_type":"  "})").value(),
            json("look"));
  EXPECT_EQ(tool->AutoClassifierInput(R"({"prompt":"look","subagent_type":" Explore"})").value(),
            json("( Explore): look"));
  // Input that cannot be parsed gives an error, so the caller can tell it from an empty prompt.
  EXPECT_FALSE(tool->AutoClassifierInput("not json"));
  // No permission request of its own.
  EXPECT_EQ(dynamic_cast<tool::PermissionedTool*>(tool.get()), nullptr);
}

}  // namespace
}  // namespace zedod::subagent
