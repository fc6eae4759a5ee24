/*
 * Runs the client side of an MCP session as JSON-RPC over a Connection. Client::Connect does the
 * handshake and hands out the session only once it has succeeded. Request registers a pending
 * entry, sends the message and waits; OnMessage, called by the transport, fills in the entry with
 * the matching id and wakes the waiters. mu_ guards the pending table, the id counter and closed_,
 * and cv_ signals changes to them. Once closed_ is set it keeps its first reason, and requests
 * still without an answer fail with it.
 */
#include "platform/mcp/session.h"

#include <fmt/format.h>

#include <utility>

#include "base/crypto.h"
#include "platform/termui/text.h"

namespace zedod::platform::mcp {
namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// How long a reply to a server's own request may take to send.
constexpr std::chrono::seconds kReplyTimeout{5};

// The pointer leads into obj and is valid only as long as obj is unchanged. A value that is not an
// object gives null, so server data can be passed in unchecked. A member that is present but JSON
// null gives a pointer, not null.
const json::Json* Member(const json::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing member and one of another type both read as empty, so callers cannot tell them apart.
std::string StringMember(const json::Json& obj, std::string_view key) {
  const json::Json* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Appends one JSON-RPC message: {"jsonrpc":"2.0","id":..,"method":..,"params":..}.
Result<std::string> EncodeMessage(const json::Json* id, std::string_view method,
                                  const json::Json* params) {
  // Without an id the message is a notification and gets no answer. Id 1 with method "tools/list"
  // and no params gives {"jsonrpc":"2.0","id":1,"method":"tools/list"}.
  std::string out = R"({"jsonrpc":"2.0")";
  if (id != nullptr) {
    auto text = json::Write(*id);
    if (!text) return Fail(text.error());
    out += R"(,"id":)";
    out += *text;
  }
  out += R"(,"method":)";
  json::AppendQuoted(out, method);
  if (params != nullptr) {
    auto text = json::Write(*params);
    if (!text) return Fail(text.error());
    out += R"(,"params":)";
    out += *text;
  }
  out += '}';
  return out;
}

// Keeps the code and message as a payload for callers that need them, next to a readable text such
// as "Method not found (code -32601)". A code that is missing or not an integer leaves the
// payload's default.
Error RPCFailure(const json::Json& err) {
  RPCError payload;
  if (const json::Json* code = Member(err, "code"); code != nullptr && code->is_number_integer()) {
    payload.code = code->get<int64_t>();
  }
  payload.message = termui::Sanitize(StringMember(err, "message"));
  return Error(fmt::format("{} (code {})", payload.message, payload.code))
      .WithPayload(std::move(payload));
}

}  // namespace

// Presence is enough: a server that sends "prompts": {} has prompts.
bool InitializeResult::HasPrompts() const { return Member(capabilities, "prompts") != nullptr; }
bool InitializeResult::HasResources() const { return Member(capabilities, "resources") != nullptr; }

Result<std::shared_ptr<Session>> Client::Connect(const base::Context& ctx,
                                                 Transport& transport) const {
  std::shared_ptr<Session> session(new Session());
  // The sink gets a plain pointer because the session owns the connection, which holds the sink; a
  // shared pointer there would form a cycle and keep the session alive for good. It relies on the
  // connection making no calls into the sink once the session is gone.
  Session* raw = session.get();
  MessageSink sink{
      .on_message = [raw](std::string_view text) { return raw->OnMessage(text); },
      .on_close = [raw](const Error& why) { raw->OnClose(why); },
  };
  auto conn = transport.Connect(ctx, std::move(sink));
  if (!conn) return Fail(conn.error());
  session->conn_ = std::move(*conn);
  // Request and Reply reach the connection through live_. Until it is set, a reply to an early
  // server request is dropped.
  session->live_.store(session->conn_.get());

  json::Json params = {
      {"protocolVersion", std::string(kProtocolVersion)},
      {"capabilities", json::Json::object()},
      {"clientInfo", {{"name", impl_.name}, {"version", impl_.version}}},
  };
  auto result = session->Request(ctx, "initialize", &params);
  if (!result) {
    (void)session->Close();
    return Fail(result.error());
  }
  InitializeResult& init = session->init_;
  // The version the server names is taken over as it stands; only an empty or missing one ends the
  // handshake.
  init.protocol_version = StringMember(*result, "protocolVersion");
  if (init.protocol_version.empty()) {
    (void)session->Close();
    return Fail(Error("initialize: the server named no protocol version"));
  }
  if (const json::Json* caps = Member(*result, "capabilities");
      caps != nullptr && caps->is_object()) {
    init.capabilities = *caps;
  } else {
    // Makes sure capabilities is an object, whatever the server sent.
    init.capabilities = json::Json::object();
  }
  if (const json::Json* info = Member(*result, "serverInfo"); info != nullptr) {
    init.server_info.name = StringMember(*info, "name");
    init.server_info.version = StringMember(*info, "version");
  }
  // Set before the notification goes out, so that the HTTP transport already names the version in
  // that request.
  session->conn_->SetProtocolVersion(init.protocol_version);
  // Encoding can fail only on an id or params, and there are none here, so the result is used
  // unchecked.
  auto notice = EncodeMessage(nullptr, "notifications/initialized", nullptr);
  Status sent = session->conn_->Send(ctx, *notice, nullptr);
  if (!sent) {
    (void)session->Close();
    return Fail(base::Wrap(sent.error(), "notifications/initialized"));
  }
  return session;
}

Session::~Session() { (void)Close(); }

Status Session::Close() {
  // Held for the whole close: a second caller waits for the first and then gets the same stored
  // result.
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(mu_);
    if (close_result_) return *close_result_;
  }
  // mu_ must be free here, because the connection reports its end through OnClose, which locks it.
  Status st = conn_ ? conn_->Close() : Status();
  std::lock_guard lock(mu_);
  // Usually OnClose has already stored a reason during the close above, and that one stays.
  if (!closed_) closed_ = Error("session closed");
  close_result_ = st;
  cv_.notify_all();
  return st;
}

std::optional<Error> Session::Ended() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<json::Json> Session::Request(const base::Context& ctx, std::string_view method,
                                    const json::Json* params) {
  // An ended context sends nothing: a quick server would otherwise answer
  // before the wait below looked at the context.
  if (auto err = ctx.Err()) return Fail(*err);
  // Shared between the table and this call, so the answer can still be read after the entry is
  // erased.
  auto pending = std::make_shared<Pending>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(base::Wrap(*closed_, "connection closed"));
    id = next_id_++;
    // Registered before sending, since the answer may arrive while Send is still running, as it
    // does with the HTTP transport.
    pending_[id] = pending;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  json::Json id_value = id;
  auto text = EncodeMessage(&id_value, method, params);
  if (!text) {
    forget();
    return Fail(base::Wrap(text.error(), method));
  }
  Connection* conn = live_.load();
  if (conn == nullptr) {
    forget();
    return Fail(Error("not connected"));
  }
  // Lets the transport stop reading once this request has its answer or the session has ended. It
  // locks mu_, so the transport's callback must not run while this thread holds it.
  auto settled = [&] {
    std::lock_guard lock(mu_);
    return pending->answer.has_value() || closed_.has_value();
  };
  Status sent = conn->Send(ctx, *text, settled);
  if (!sent) {
    forget();
    return Fail(sent.error());
  }

  // The callback takes mu_ before it notifies, so a cancellation cannot slip in between the check
  // of the condition and the start of the wait and be missed.
  base::CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending->answer.has_value() || closed_ || ctx.Done(); });
  // Erased under the same lock, so an answer that comes later finds no entry and is ignored.
  pending_.erase(id);
  // An answer that has arrived wins, even if the session closed or the context ended at the same
  // time.
  if (pending->answer) return std::move(*pending->answer);
  if (closed_) return Fail(base::Wrap(*closed_, "connection closed"));
  Error why = ctx.Err().value_or(base::kCanceled);
  // Released before the notice is sent: Send may deliver other messages, and OnOne locks mu_ for
  // an answer.
  lock.unlock();
  reg.Stop();
  // Tell the server the answer is no longer wanted.
  json::Json cancel = {{"requestId", id}, {"reason", why.What()}};
  if (auto notice = EncodeMessage(nullptr, "notifications/cancelled", &cancel)) {
    // The caller's context has ended, so the notice needs one of its own. Its outcome is ignored,
    // as the caller gets the cancellation either way.
    auto [reply_ctx, done] = base::WithTimeout(base::Context::Background(), kReplyTimeout);
    (void)conn->Send(reply_ctx, *notice, nullptr);
    done();
  }
  return Fail(why);
}

// A null result makes it an error reply built from code and message; otherwise those two are
// ignored. Failures are dropped, as no caller waits for them. This runs inside the transport's
// delivery of a message, hence the time limit.
void Session::Reply(const json::Json& id, const json::Json* result, int code,
                    std::string_view message) {
  Connection* conn = live_.load();
  if (conn == nullptr) return;
  json::Json msg = {{"jsonrpc", "2.0"}, {"id", id}};
  if (result != nullptr) {
    msg["result"] = *result;
  } else {
    msg["error"] = {{"code", code}, {"message", std::string(message)}};
  }
  auto text = json::Write(msg);
  if (!text) return;
  auto [ctx, done] = base::WithTimeout(base::Context::Background(), kReplyTimeout);
  (void)conn->Send(ctx, *text, nullptr);
  done();
}

// A failure returned from here makes the HTTP transport end the connection, so it is kept for text
// that is not JSON or not an object. Messages that are merely unexpected are passed over with
// success.
Status Session::OnMessage(std::string_view text) {
  auto msg = json::Parse(text);
  if (!msg) return Fail(base::Wrap(msg.error(), "invalid message from server"));
  if (msg->is_array()) {
    // A batch is handled in order; a bad element stops it, but the elements before it have already
    // taken effect.
    for (const json::Json& one : *msg) {
      if (Status st = OnOne(one); !st) return st;
    }
    return {};
  }
  return OnOne(*msg);
}

Status Session::OnOne(const json::Json& msg) {
  if (!msg.is_object()) return Fail(Error("invalid message from server: not a JSON-RPC object"));
  const json::Json* id = Member(msg, "id");
  // A method marks a request or notification from the server, so it is checked before the message
  // is treated as an answer. Both branches below run without mu_, which Reply needs because
  // sending can lead back into this session.
  if (const json::Json* method = Member(msg, "method"); method != nullptr) {
    if (id == nullptr || id->is_null()) return {};  // a notification: nothing we act on
    if (method->is_string() && method->get<std::string>() == "ping") {
      json::Json empty = json::Json::object();
      Reply(*id, &empty, 0, "");
    } else {
      Reply(*id, nullptr, -32601, "Method not found");
    }
    return {};
  }
  // Request numbers its messages with integers, so an id sent back as the string "1" matches
  // nothing.
  if (id == nullptr || !id->is_number_integer()) return {};  // not an answer of ours
  const json::Json* result = Member(msg, "result");
  const json::Json* err = Member(msg, "error");
  std::lock_guard lock(mu_);
  auto it = pending_.find(id->get<int64_t>());
  // Unknown ids, such as those of cancelled requests, and second answers are ignored; the first
  // answer stays.
  if (it == pending_.end() || it->second->answer) return {};
  // An error member that is null does not count, so {"result": {}, "error": null} is a success.
  if (err != nullptr && !err->is_null()) {
    it->second->answer = Result<json::Json>(Fail(RPCFailure(*err)));
  } else if (result != nullptr) {
    it->second->answer = Result<json::Json>(*result);
  } else {
    it->second->answer = Result<json::Json>(Fail(Error("answer holds neither result nor error")));
  }
  // All waiters share cv_, and each checks its own entry; waking just one could pick a request
  // whose answer has not come.
  cv_.notify_all();
  return {};
}

void Session::OnClose(const Error& why) {
  std::lock_guard lock(mu_);
  // Keeps the first reason, so a refused message is not hidden by the plain close that follows it.
  if (!closed_) closed_ = why;
  cv_.notify_all();
}

Result<std::vector<ToolInfo>> Session::ListTools(const base::Context& ctx) {
  auto result = Request(ctx, "tools/list", nullptr);
  if (!result) return Fail(result.error());
  const json::Json* tools = Member(*result, "tools");
  if (tools == nullptr || !tools->is_array()) return Fail(Error("tools/list: no tools array"));
  std::vector<ToolInfo> out;
  out.reserve(tools->size());
  for (const json::Json& t : *tools) {
    ToolInfo info{.name = StringMember(t, "name"), .description = StringMember(t, "description")};
    // One nameless tool fails the whole list, since a tool can be called only by its name.
    if (info.name.empty()) return Fail(Error("tools/list: a tool without a name"));
    // Without a schema, input_schema keeps its default.
    if (const json::Json* schema = Member(t, "inputSchema")) info.input_schema = *schema;
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<PromptInfo>> Session::ListPrompts(const base::Context& ctx) {
  auto result = Request(ctx, "prompts/list", nullptr);
  if (!result) return Fail(result.error());
  const json::Json* prompts = Member(*result, "prompts");
  if (prompts == nullptr || !prompts->is_array())
    return Fail(Error("prompts/list: no prompts array"));
  std::vector<PromptInfo> out;
  for (const json::Json& p : *prompts) {
    // Missing fields come out empty here; unlike a tool, a nameless prompt does not fail the list.
    out.push_back({.name = StringMember(p, "name"), .description = StringMember(p, "description")});
  }
  return out;
}

Result<std::vector<ResourceInfo>> Session::ListResources(const base::Context& ctx) {
  auto result = Request(ctx, "resources/list", nullptr);
  if (!result) return Fail(result.error());
  const json::Json* resources = Member(*result, "resources");
  if (resources == nullptr || !resources->is_array()) {
    return Fail(Error("resources/list: no resources array"));
  }
  std::vector<ResourceInfo> out;
  for (const json::Json& r : *resources) {
    // Fields are read as leniently as for prompts, so a resource may come out with an empty uri.
    out.push_back({.uri = StringMember(r, "uri"),
                   .name = StringMember(r, "name"),
                   .description = StringMember(r, "description"),
                   .mime_type = StringMember(r, "mimeType")});
  }
  return out;
}

// A failure reported by the tool itself comes back as a successful result with is_error set. A
// failed Result means that the request did not go through, the server answered with an RPC error,
// or the answer was malformed.
Result<CallToolResult> Session::CallTool(const base::Context& ctx, std::string_view name,
                                         const json::Json& arguments) {
  json::Json params = {{"name", std::string(name)}};
  // Null arguments are left out of the request rather than sent as null.
  if (!arguments.is_null()) params["arguments"] = arguments;
  auto result = Request(ctx, "tools/call", &params);
  if (!result) return Fail(result.error());
  if (!result->is_object()) return Fail(Error("tools/call: the result is not an object"));
  CallToolResult out;
  if (const json::Json* flag = Member(*result, "isError"); flag != nullptr && flag->is_boolean()) {
    out.is_error = flag->get<bool>();
  }
  const json::Json* content = Member(*result, "content");
  // An answer without content is valid and gives an empty list, with is_error already filled in.
  if (content == nullptr || content->is_null()) return out;
  if (!content->is_array()) return Fail(Error("tools/call: content is not an array"));
  out.content.reserve(content->size());
  for (const json::Json& item : *content) {
    Content c{.type = StringMember(item, "type")};
    if (c.type == "text") {
      c.text = StringMember(item, "text");
    } else if (c.type == "image") {
      auto bytes = base::Base64Decode(StringMember(item, "data"));
      // Image data that does not decode fails the whole call, including items already read.
      if (!bytes) return Fail(base::Wrap(bytes.error(), "tools/call: image data"));
      c.data = std::move(*bytes);
      c.mime_type = StringMember(item, "mimeType");
    }
    // Keeps the item as received, so callers can still read content types that are not unpacked
    // above.
    c.raw = item;
    out.content.push_back(std::move(c));
  }
  return out;
}

}  // namespace zedod::platform::mcp
