// A small client of the Anthropic Messages API: the request types and their
// JSON form, one non-streaming call, one streamed call read event by event,
// and the accumulation of stream events into the reply message.
//
// The Anthropic model client (cli/llm/ziruva) is its one user. It builds a
// Client once and calls it from any thread; each call runs on its caller's
// thread, and a MessageStream is then read by one thread (the caller's stream
// task).
//
// What the library does beneath its options:
// - Endpoint: the path "v1/messages" resolved against the base URL (a "/" is
//   added when the base path lacks one; query and fragment are dropped);
//   https://api.anthropic.com/ when no base URL is given.
// - Headers: "anthropic-version: 2023-06-01", "Content-Type:
//   application/json", "X-Api-Key" when a key is given, and "Authorization:
//   Bearer <ANTHROPIC_AUTH_TOKEN>" when that variable is set at construction
//   (a middleware may overwrite it). No User-Agent.
// - Retries: an attempt that fails without a response (the middleware's own
//   failures included), or is answered 408, 409, 429 or 5xx, is tried again
//   up to RetryPolicy::max_retries more times; never one whose URL does not
//   parse (http::kErrInvalidURL), that was redirected to another origin
//   (http::kErrCrossOriginRedirect) or that no HTTP client could send
//   (http::kErrClientUnavailable). The wait before retry n (from
//   0) is the server's "retry-after-ms" or "retry-after" (seconds) when it
//   gives 0 to 60 seconds, else initial_delay * 2^n capped at max_delay, less
//   up to a quarter at random. An ended context stops the loop at once; a
//   stream is retried only until its response head has arrived.
// - Failures: a status of 400 or more gives an error with the status and an
//   APIError payload, reading `POST "<url>": 429 Too Many Requests
//   (Request-ID: <id>) <body>` (the request id only when the response had a
//   "request-id" header).
// - Streams: events are taken by their "event:" name; "ping" and unknown names
//   are skipped (but restart the idle limit); an "error" event ends the stream
//   with "received error while streaming: <data>".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/http/http.h"

namespace zedod::platform::http {
class SseDecoder;
}

namespace zedod::platform::anthropic {

inline constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com/";
inline constexpr std::string_view kAPIVersion = "2023-06-01";

// ---- Request ----------------------------------------------------------------

// Every block and tool may carry a prompt-cache breakpoint, written as
// "cache_control": {"type": "ephemeral"}.
struct TextParam {
  std::string text;
  bool cache_control = false;
};
// A base64 image: {"type":"image","source":{"type":"base64",...}}.
struct ImageParam {
  std::string media_type;
  std::string data;
  bool cache_control = false;
};
struct ToolUseParam {
  std::string id;
  std::string name;
  std::string input;  // a JSON value, written compacted
  bool cache_control = false;
};
using ToolResultItem = std::variant<TextParam, ImageParam>;
struct ToolResultParam {
  std::string tool_use_id;
  bool is_error = false;  // always written
  std::vector<ToolResultItem> content;
  bool cache_control = false;
};
struct ThinkingParam {
  std::string thinking;
  std::string signature;
};
struct RedactedThinkingParam {
  std::string data;
};
using ContentBlockParam = std::variant<TextParam, ImageParam, ToolUseParam, ToolResultParam,
                                       ThinkingParam, RedactedThinkingParam>;

// Whether the block carries a cache breakpoint (thinking blocks cannot).
bool HasCacheControl(const ContentBlockParam& block);
// Sets the breakpoint where the block kind has one; false when it has none.
bool SetCacheControl(ContentBlockParam& block);

struct MessageParam {
  std::string role;
  std::vector<ContentBlockParam> content;
};

// {"type":"object","properties":...,"required":[...]}; absent members are
// left out.
struct ToolInputSchema {
  std::optional<std::string> properties;  // a JSON value, written compacted
  std::optional<std::vector<std::string>> required;
};
struct ToolParam {
  std::string name;
  std::string description;  // always written
  ToolInputSchema input_schema;
  bool cache_control = false;
};

// Writes the elements of the "messages" array in MessageParam's wire form
// straight from text the caller holds, for a conversation kept in another
// form: no text is copied into MessageParams first. Used by
// MessageNewParams::write_message, one message a call: BeginMessage, its
// blocks, EndMessage (or nothing, for a message left out); a tool result's
// items go between BeginToolResult and EndToolResult.
class MessagesWriter {
 public:
  explicit MessagesWriter(base::json::Writer& w) : w_(w) {}

  void BeginMessage(std::string_view role);
  void EndMessage();
  void Text(std::string_view text, bool cache_control);
  void Image(std::string_view media_type, std::string_view data, bool cache_control);
  // `input` is one JSON value, written compacted; anything else fails the body.
  void ToolUse(std::string_view id, std::string_view name, std::string_view input,
               bool cache_control);
  // The same for an input kept as it came: one that is not one JSON value
  // goes as {}.
  void StoredToolUse(std::string_view id, std::string_view name, std::string_view input,
                     bool cache_control);
  void BeginToolResult(std::string_view tool_use_id, bool is_error);
  void EndToolResult(bool cache_control);
  void Thinking(std::string_view thinking, std::string_view signature);
  void RedactedThinking(std::string_view data);

 private:
  base::json::Writer& w_;
};

struct MessageNewParams {
  std::string model;
  int64_t max_tokens = 0;  // always written
  std::vector<MessageParam> messages;
  // When set, writes the conversation in place of `messages` (then left
  // unwritten), called for each index below `message_count` in turn, from
  // text the caller keeps: that must stay valid and unchanged while the body
  // is encoded (for a streamed body, while it lives), and each call must
  // write the same each time. `messages_size_hint` is about how many bytes of
  // text it writes, so that a body held whole is sized once.
  std::function<void(MessagesWriter&, std::size_t index)> write_message;
  std::size_t message_count = 0;
  std::size_t messages_size_hint = 0;
  std::vector<TextParam> system;  // left out when empty
  std::vector<ToolParam> tools;   // left out when empty
  std::optional<double> temperature;
  std::vector<std::string> stop_sequences;  // left out when empty
  std::string thinking_type;                // "adaptive", "disabled"; "" leaves it out
  std::string effort;                       // "output_config": {"effort"}; "" leaves it out
};

// The request body, members in the order above, "stream": true last when
// `stream`. Fails only on a value JSON cannot hold (a NaN temperature, an
// input or schema that is not JSON).
base::Result<std::string> EncodeMessageNewParams(const MessageNewParams& params, bool stream);

// The same bytes as a body made as it is sent, never held whole: it keeps
// `params` (and with them what write_message reads) while it lives, and each
// read from the start writes them again. Its bytes are counted once here
// (its string literals measured, the rest written), so it fails as
// EncodeMessageNewParams fails.
base::Result<http::RequestBody> StreamMessageNewParams(MessageNewParams params, bool stream);

// ---- Reply ------------------------------------------------------------------

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
};

// One content block of a reply, as received and then grown by stream deltas.
struct ContentBlock {
  base::json::Json raw;  // the block object
  // A tool input as written: the reply's "input" compacted, or the
  // input_json_delta pieces of a stream joined; "" to use raw's "input".
  std::string input_json;

  std::string Type() const;
  // A string member of the block ("text", "thinking", "signature", "id",
  // "name", "data"); "" when absent or not a string.
  std::string Str(std::string_view key) const;
  // The tool input as compact JSON: input_json when set, else raw's "input"
  // ("{}" without one); fails when input_json is not one JSON value.
  base::Result<std::string> Input() const;
};

struct Message {
  std::string id;
  std::string role;
  std::string model;
  std::vector<ContentBlock> content;
  std::string stop_reason;
  std::string stop_sequence;
  Usage usage;
};

// A reply body; unknown members are ignored.
base::Result<Message> DecodeMessage(std::string_view json_text);

// The message as JSON ({"id","type":"message","role","model","content",
// "stop_reason","stop_sequence","usage"}); fails when a tool input gathered
// from deltas is not valid JSON (a stream cut off mid-input).
base::Result<std::string> EncodeMessage(const Message& message);

// One stream event, taken by its "event:" name.
struct StreamEvent {
  std::string type;        // "message_start", "content_block_delta", ...
  // The payload object; null for a text, thinking, signature or input_json
  // delta, which is read without it.
  base::json::Json data;
  int64_t index = 0;       // content_block_* events
  std::string block_type;  // content_block_start: "text", "tool_use", ...
  std::string delta_type;  // content_block_delta: "text_delta", "thinking_delta", ...
  // content_block_start: the block's "id" and "name".
  std::string id;
  std::string name;
  // content_block_delta: the delta's "text", "thinking", "signature" or
  // "partial_json", by delta_type.
  std::string delta_text;
};

// The event named `name` with payload `data`; fails when the payload is not a
// JSON object.
base::Result<StreamEvent> DecodeStreamEvent(std::string_view name, std::string_view data);

// Folds one event into the message: message_start replaces it, block starts
// append, deltas grow the block at their index, message_delta sets the stop
// reason, stop sequence and the usage counts it carries. Fails on an event
// that does not fit (a delta or stop for a block that does not exist, a start
// without its object).
base::Status Accumulate(Message& message, const StreamEvent& event);

// ---- Client -----------------------------------------------------------------

// Payload of a failed call's error: the answer to a request with a status of
// 400 or more.
struct APIError {
  int status_code = 0;
  std::string method;
  std::string url;
  std::string request_id;
  std::string body;
};

// Sends one prepared request; a middleware calls it at most once.
using SendFunc = std::function<base::Result<http::Response>(http::Request& request)>;
// Sees every attempt: may change the request, must call `send` or fail, and
// may replace the response. Runs on the caller's thread.
using Middleware = std::function<base::Result<http::Response>(
    const base::Context& ctx, http::Request& request, const SendFunc& send)>;

struct RetryPolicy {
  int max_retries = 2;
  std::chrono::milliseconds initial_delay{500};
  std::chrono::milliseconds max_delay{8000};
};

struct ClientOptions {
  std::string base_url;  // "" for kDefaultBaseURL
  std::string api_key;   // "" sends no X-Api-Key
  Middleware middleware;
  RetryPolicy retry;
  std::shared_ptr<const http::Client> http;  // null: a client of its own
};

// The endpoint of a base URL.
std::string MessagesURL(std::string_view base_url);

// The wait before retry `attempt` (0 for the first), from the failed answer's
// headers (null for a failure without a response) and a random fraction in
// [0, 1).
std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int attempt,
                                     const http::Headers* headers, double random);

// A streamed reply. Next advances to the next event (skipping pings and
// unknown names) and returns false at the end or on failure; Err() then tells
// which. Owned and read by one thread.
class MessageStream {
 public:
  ~MessageStream();
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  bool Next();
  const StreamEvent& Current() const { return current_; }
  // The failure that ended the stream: the opening's (transport, status,
  // middleware), the body's read error (http::kErrReadDeadline when the read
  // deadline passed), a payload that is not a JSON object, an "error" event,
  // or an answer that is not an event stream at all (no event, and a content
  // type other than text/event-stream: "not an event stream: 200 OK,
  // Content-Type "text/html", body "<html>...""). Nullopt after a clean end.
  const std::optional<base::Error>& Err() const { return err_; }
  // Bounds the wait for each event of later Next calls: every event the
  // server sends (a "ping" or an unknown name included) restarts the limit,
  // so a stream that keeps sending events may run for any length of time;
  // comments and blank lines do not restart it. Nullopt removes the bound.
  void SetIdleLimit(std::optional<std::chrono::nanoseconds> limit);
  // Releases the response; later Next calls return false. Idempotent.
  void Close();

 private:
  friend class Client;
  MessageStream() = default;

  std::optional<http::Response> response_;
  // The first bytes of the body, kept to say what arrived when it holds no
  // event at all.
  std::shared_ptr<std::string> head_;
  std::unique_ptr<platform::http::SseDecoder> decoder_;
  bool any_event_ = false;
  StreamEvent current_;
  std::optional<base::Error> err_;
  std::optional<std::chrono::nanoseconds> idle_limit_;
  bool closed_ = false;
};

// THREAD-SAFETY: immutable after construction; any thread.
class Client {
 public:
  explicit Client(ClientOptions options);

  // One non-streaming call. The parameters are taken by value: a conversation
  // may be tens of megabytes. One written by write_message is encoded as it
  // is sent, never held whole, and released once sent; `messages` are encoded
  // at once and released.
  base::Result<Message> New(const base::Context& ctx, MessageNewParams params) const;
  // Sends a streaming call and waits for the response head (retrying as
  // above); failures are held by the stream. Parameters as for New.
  std::unique_ptr<MessageStream> NewStreaming(const base::Context& ctx,
                                              MessageNewParams params) const;

  const std::string& url() const { return url_; }

 private:
  // Sends with retries; a status of 400 or more comes back as the APIError.
  base::Result<http::Response> Send(const base::Context& ctx, http::RequestBody body,
                                    bool stream) const;

  ClientOptions options_;
  std::string url_;
  std::string auth_token_;  // ANTHROPIC_AUTH_TOKEN at construction
  std::shared_ptr<const http::Client> http_;
};

}  // namespace zedod::platform::anthropic
