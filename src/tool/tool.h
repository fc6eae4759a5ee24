// The tool contract: what the agent can call and what a call gives back.
//
// A tool is a small object with a definition (what the model sees) and an
// execute operation (raw JSON input in, ToolResult out). Four optional
// capabilities, each a separate abstract class that a tool derives from beside
// Tool, let a tool shape its permission request, insist on approval, pause the
// turn for a user's answer, or give the auto-mode classifier a compact view of
// a call. Callers find a capability with dynamic_cast.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "message/message.h"
#include "tool/permission_request.h"

namespace zedod::tool {

// What the model sees of a tool. The list of definitions is the Tools field of
// the model-call parameters.
struct Definition {
  std::string name;                  // the registry key and the name the model calls
  std::string description;           // sent to the model
  base::json::RawJson input_schema;  // JSON Schema object of the input, sent unchanged
  bool supports_parallel = false;    // may run beside the other calls of one reply
  friend bool operator==(const Definition&, const Definition&) = default;
};

// Side information of a result; every key reaches the user interface in the
// tool-call result event. Written with sorted keys.
using Metadata = std::map<std::string, base::json::Json>;

// Metadata keys the agent acts on.
inline constexpr std::string_view kMetaTrustedUserEvents = "trustedUserEvents";
inline constexpr std::string_view kMetaClearContext = "clearContext";
inline constexpr std::string_view kMetaNewUserMessage = "newUserMessage";
inline constexpr std::string_view kMetaBackgroundTaskNotifiedTaskID =
    "backgroundTaskNotifiedTaskID";
// Set by a tool that cut its own output and said so in a note of its own: the
// agent then leaves the output (and the note) whole.
inline constexpr std::string_view kMetaTruncated = "truncated";

// What Execute returns: normally one ToolResultBlock with an empty tool-use id
// (the agent fills in the call's id), then further blocks such as images.
struct ToolResult {
  std::vector<message::ContentBlock> content;
  std::string title;
  Metadata metadata;

  // The text of the first ToolResultBlock in content; empty when there is none.
  std::string Output() const;
  // The texts of every ToolResultBlock in content, in order, one line feed
  // between two of them: what a result of several text parts says in all.
  std::string AllOutput() const;
  // Whether any ToolResultBlock in content is flagged as an error.
  bool Failed() const;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// The kind of user answer a paused call waits for. Empty means "approval".
using InterruptKind = std::string;
inline constexpr std::string_view kInterruptApproval = "approval";
inline constexpr std::string_view kInterruptQuestion = "question";

// The kind itself, or "approval" when it is empty.
InterruptKind OrApproval(std::string_view kind);

// Something the agent can call. Implemented by the built-in tools, the Agent
// tool, the MCP tool adapters and the remote-control reply tool; called by the
// agent, which registers each tool under its definition's name, sends the
// definitions to the model and executes the calls the model makes (possibly
// several at once on different threads, so Execute must be thread-safe).
// A returned error marks the call as failed; the agent turns it into an error
// result for the model. A failed call may still carry part of a result (the
// images and trusted user events of a user's answer, as when a plan is sent
// back for more editing): the tool attaches it to the error with
// WithPartialResult, and the agent passes its extra blocks and metadata on
// beside the error text.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual tool::Definition Definition() const = 0;
  virtual base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) = 0;
};

// Optional capability: the tool builds its own permission request from the
// call's input. Implemented by tools whose calls need more than a generic
// description (Read, Write, Edit, Glob, Grep, Bash, WebFetch, Summarize);
// called by the agent's permission gate, which falls back to
// NewPassthroughPermissionRequest for tools without it.
class PermissionedTool {
 public:
  virtual ~PermissionedTool() = default;
  virtual base::Result<tool::PermissionRequest> PermissionRequest(std::string_view input) const = 0;
};

// Optional capability: the tool says whether a call must be confirmed by the
// user (true sets RequiresApproval on the request). No tool of this system
// implements it; the agent's permission gate still consults it.
class ApprovalDeclaringTool {
 public:
  virtual ~ApprovalDeclaringTool() = default;
  virtual bool RequiresApproval(std::string_view input) const = 0;
};

// Optional capability: the tool pauses the turn for a user's answer of the
// given kind. Implemented by AskUserQuestion ("question"); read by the agent,
// which, when it resumes such a call, passes the recorded answer to Execute
// through the context (WithUserInput).
class UserInputTool {
 public:
  virtual ~UserInputTool() = default;
  virtual InterruptKind InputKind() const = 0;
};

// Optional capability: a compact, JSON-serialisable view of a call for the
// auto-mode classifier (a null value means nothing to show). Implemented by
// most built-in tools; called by the agent when it prepares a classifier
// review. When it fails the classifier is shown the input decoded as JSON, or
// the raw input text when that fails too.
class AutoClassifierInputProvider {
 public:
  virtual ~AutoClassifierInputProvider() = default;
  virtual base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const = 0;
};

// "permission denied": the user refused the call. A tool returns it (or an
// error wrapping it) when its own dialog was dismissed; the agent then stops
// the turn as for a refusal by the permission gate.
extern const base::Error kErrPermissionDenied;

// `err` carrying `partial`, the part of a result a failed call still gives.
base::Error WithPartialResult(base::Error err, ToolResult partial);
// The partial result carried by `err` (anywhere in its chain), or nullptr.
const ToolResult* PartialResult(const base::Error& err);

// A result holding one ToolResultBlock with `text` (empty id, not an error),
// no title and no metadata.
ToolResult TextResult(std::string text);

// A result holding a ToolResultBlock "(Image)" followed by an ImageBlock with
// the media type and the base64 data.
ToolResult ImageResult(std::string media_type, std::string data);

// The tool tag of metrics: "mcp" for every "mcp__..." tool, else the name.
std::string MetricToolName(std::string_view name);

// A context that carries a user's recorded answer (raw JSON) for a resumed call.
base::Context WithUserInput(const base::Context& ctx, std::string answer);
// The answer carried by the context, or nullopt when it carries none.
std::optional<std::string> UserInputFromContext(const base::Context& ctx);

// A context that carries the id of the tool call being run (the agent sets it;
// the permission engine and tools that name their call read it).
base::Context WithToolCallID(const base::Context& ctx, std::string id);
// The call id carried by the context, or nullopt when it carries none.
std::optional<std::string> ToolCallIDFromContext(const base::Context& ctx);

// A context marking a call that runs only because its tool's pass-through
// permission profile let it: no rule, mode, hook or person allowed it. Set by
// the agent's permission gate; a tool then keeps away from what its
// permission check would have asked about (WebFetch: non-public addresses,
// which a name may resolve to differently at fetch time).
base::Context WithPassthroughOnly(const base::Context& ctx);
bool PassthroughOnlyFromContext(const base::Context& ctx);

}  // namespace zedod::tool
