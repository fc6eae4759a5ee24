/*
 * Offers sub-agents to the model as a tool and runs its calls. Definition builds what the model
 * sees, the description with the agent types and the input schema, while Execute decodes a call,
 * checks it and passes it to the factory given at construction. AutoClassifierInput decodes the
 * same input but only condenses it into one text. The property names in AgentInputSchema and in
 * DecodeInput have to stay the same, as nothing else ties them together.
 */
#include "subagent/agent_tool.h"

#include "base/text.h"
#include "prompt/prompt.h"

namespace zedod::subagent {
namespace {

struct AgentInput {
  std::string description;
  std::string prompt;
  std::string subagent_type;
  std::string model;
  bool run_in_background = false;
};

base::Result<AgentInput> DecodeInput(std::string_view input) {
  auto json = base::json::Parse(input);
  if (!json) return base::Fail(json.error());
  AgentInput in;
  // A JSON null counts as a call without fields, so Execute answers it with "prompt is required"
  // and not with a decoding error.
  if (json->is_null()) return in;
  auto status = base::json::RecordReader(*json)
                    .Str("description", in.description)
                    .Str("prompt", in.prompt)
                    .Str("subagent_type", in.subagent_type)
                    .Str("model", in.model)
                    .Bool("run_in_background", in.run_in_background)
                    .Done();
  if (!status) return base::Fail(status.error());
  return in;
}

// Expects the writer to be inside an open object, here "properties", and leaves it there for the
// next key.
void StringProperty(base::json::Writer& w, std::string_view name, std::string_view description) {
  w.Key(name).BeginObject();
  w.Key("type").String("string");
  w.Key("description").String(description);
  w.EndObject();
}

}  // namespace

// One line per agent in the given order, with breaks only between lines: agents a and b, described
// as "x" and "y", give "- a: x\n- b: y". No agents give an empty text.
std::string AgentTypesList(const std::vector<AgentInfo>& agents) {
  std::string out;
  for (const AgentInfo& a : agents) {
    if (!out.empty()) out += "\n";
    out += "- " + a.name + ": " + a.description;
  }
  return out;
}

std::string AgentInputSchema(bool supports_background) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("type").String("object");
  w.Key("properties").BeginObject();
  StringProperty(w, "description", "A short (3-5 word) description of the task");
  StringProperty(w, "prompt", "The task for the agent to perform");
  StringProperty(w, "subagent_type", "The type of specialized agent to use for this task");
  w.Key("model").BeginObject();
  w.Key("type").String("string");
  w.Key("enum").BeginArray().String("meridian").String("apex").String("breeze").EndArray();
  w.Key("description")
      .String(
          "Optional model override for this agent. If omitted, uses the agent definition's "
          "default model.");
  w.EndObject();
  // The property is left out altogether when background runs are unsupported; since
  // additionalProperties is false, the schema then rules the flag out.
  if (supports_background) {
    w.Key("run_in_background").BeginObject();
    w.Key("type").String("boolean");
    w.Key("description")
        .String(
            "Set to true to run this agent in the background. You will be notified when it "
            "completes.");
    w.EndObject();
  }
  w.EndObject();
  w.Key("required").BeginArray().String("description").String("prompt").EndArray();
  w.Key("additionalProperties").Bool(false);
  w.EndObject();
  // Fixed texts only: the writer cannot fail here.
  return std::move(w).Finish().value_or("");
}

// Both callables may be empty: without provider_fn the definition is rendered for an empty scheme,
// and without a factory Execute returns an error.
AgentTool::AgentTool(SubAgentFactory factory, std::vector<AgentInfo> agents,
                     bool supports_background, std::function<std::string()> provider_fn)
    : factory_(std::move(factory)),
      agents_(std::move(agents)),
      supports_background_(supports_background),
      provider_fn_(std::move(provider_fn)) {}

std::shared_ptr<AgentTool> NewAgentTool(SubAgentFactory factory, std::vector<AgentInfo> agents,
                                        bool supports_background,
                                        std::function<std::string()> provider_fn) {
  return std::make_shared<AgentTool>(std::move(factory), std::move(agents), supports_background,
                                     std::move(provider_fn));
}

tool::Definition AgentTool::Definition() const {
  // Asked anew at each call and not stored, so the description follows whatever the provider
  // function returns at that moment.
  std::string scheme = provider_fn_ ? provider_fn_() : "";
  return tool::Definition{
      .name = std::string(kAgentToolName),
      .description = prompt::RenderAgentToolFor(scheme, AgentTypesList(agents_)),
      .input_schema = {AgentInputSchema(supports_background_)},
      .supports_parallel = true,
  };
}

base::Result<base::json::Json> AgentTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeInput(input);
  if (!in) return base::Fail(in.error());
  // A type that is empty or only spaces leaves just the prompt. Otherwise the type goes in front
  // as it was given: "Explore" and "find main" become "(Explore): find main".
  if (base::TrimSpace(in->subagent_type).empty()) return base::json::Json(in->prompt);
  return base::json::Json("(" + in->subagent_type + "): " + in->prompt);
}

base::Result<tool::ToolResult> AgentTool::Execute(const base::Context& ctx,
                                                  std::string_view input) {
  auto in = DecodeInput(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  if (in->prompt.empty()) return base::Fail(base::Errorf("prompt is required"));
  if (in->subagent_type.empty()) {
    return base::Fail(
        base::Errorf("subagent_type is required. Available types: Explore, general-purpose"));
  }
  // Checked after the input, so a malformed call hears about its own mistake first, even where
  // sub-agents are unavailable.
  if (!factory_) return base::Fail(base::Errorf("sub-agents are not available"));
  // The agent name is not looked up in agents_, which only feeds the description; the factory
  // receives it as the model wrote it. An omitted model arrives as an empty override.
  AgentRequest request{
      .agent_name = in->subagent_type,
      .description = in->description,
      .prompt = in->prompt,
      .model_override = in->model,
      .run_in_background = in->run_in_background,
  };
  auto text = factory_(ctx, request);
  // The factory's error is passed on unchanged, unlike a decoding error, which gets the "invalid
  // input" prefix.
  if (!text) return base::Fail(text.error());
  return tool::TextResult(std::move(*text));
}

}  // namespace zedod::subagent
