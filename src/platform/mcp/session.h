// Our MCP client: a session over one connection that initialises, lists the
// server's tools, prompts and resources (the first page of each) and calls
// tools, any number at once.
//
// Used by the tool adapters (src/mcp/) and, later, the connection manager.
// Client::Connect runs the opening handshake ("initialize", then the
// "notifications/initialized" notice) within the caller's context; a server
// that does not answer in time, or that sends anything but JSON, fails the
// connection and its process is ended.
//
// THREAD-SAFETY: a Session may be used from any number of threads at once;
// each request waits on its own thread for its answer. Close ends every
// waiting request with an error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/mcp/transport.h"

namespace zedod::platform::mcp {

// The protocol version this client asks for.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

struct Implementation {
  std::string name;
  std::string version;
};

struct InitializeResult {
  std::string protocol_version;
  base::json::Json capabilities;  // the server's declared capabilities (an object)
  Implementation server_info;
  bool HasPrompts() const;
  bool HasResources() const;
};

struct ToolInfo {
  std::string name;
  std::string description;
  base::json::Json input_schema;  // as listed; null when the server gave none
};

struct PromptInfo {
  std::string name;
  std::string description;
};

struct ResourceInfo {
  std::string uri;
  std::string name;
  std::string description;
  std::string mime_type;
};

// One content item of a tool result.
struct Content {
  std::string type;       // "text", "image", "audio", "resource_link", "resource", ...
  std::string text;       // text items
  std::string data;       // image items: the decoded bytes
  std::string mime_type;  // image items
  base::json::Json raw;   // the item as the server sent it
};

struct CallToolResult {
  std::vector<Content> content;
  bool is_error = false;
};

// The payload of a JSON-RPC error answer (base::As<RPCError>).
struct RPCError {
  int64_t code = 0;
  std::string message;
};

class Session;

class Client {
 public:
  explicit Client(Implementation impl) : impl_(std::move(impl)) {}
  // Connects over `transport` and runs the handshake within `ctx`.
  base::Result<std::shared_ptr<Session>> Connect(const base::Context& ctx,
                                                 Transport& transport) const;

 private:
  Implementation impl_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const InitializeResult& Initialize() const { return init_; }

  base::Result<std::vector<ToolInfo>> ListTools(const base::Context& ctx);
  base::Result<std::vector<PromptInfo>> ListPrompts(const base::Context& ctx);
  base::Result<std::vector<ResourceInfo>> ListResources(const base::Context& ctx);
  // Calls tool `name` with `arguments` (an object, or null for none).
  base::Result<CallToolResult> CallTool(const base::Context& ctx, std::string_view name,
                                        const base::json::Json& arguments);

  // Ends the connection and fails every waiting request. Idempotent.
  base::Status Close();
  // Why the connection ended (the server exited or hung up, a message was
  // refused, or Close); none while it is open.
  std::optional<base::Error> Ended() const;

  // Sends a request and waits for its result (exposed for tests and tools of
  // the library itself).
  base::Result<base::json::Json> Request(const base::Context& ctx, std::string_view method,
                                         const base::json::Json* params);

 private:
  friend class Client;
  struct Pending {
    std::optional<base::Result<base::json::Json>> answer;  // guarded by Session::mu_
  };
  Session() = default;

  base::Status OnMessage(std::string_view text);
  base::Status OnOne(const base::json::Json& msg);
  void OnClose(const base::Error& why);
  void Reply(const base::json::Json& id, const base::json::Json* result, int code,
             std::string_view message);

  std::unique_ptr<Connection> conn_;        // set once by Client::Connect
  std::atomic<Connection*> live_{nullptr};  // conn_ once set, for replies from the reader
  InitializeResult init_;
  std::mutex close_mu_;  // serialises Close

  mutable std::mutex mu_;  // guards next_id_, pending_, closed_, close_result_
  std::condition_variable cv_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::optional<base::Error> closed_;  // why the connection ended
  std::optional<base::Status> close_result_;
};

}  // namespace zedod::platform::mcp
