/*
 * Prepares requests to the gateway and deals with what comes back. Before sending,
 * ApplyAuthAndBuffer sets the headers and hands out a pointer to the request's body; after the
 * exchange, HandleAPIResponse uses that body to dump a failure, or passes a JSON answer to a
 * callback. Bodies read on the way are replaced by in-memory ones, so the caller can still read
 * them. The remaining functions classify errors, by kind or by their text, so that callers can
 * tell which failures not to send again and which are context overflows.
 */
#include "cli/llm/gateway.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "cli/llm/error_dump.h"
#include "provider/error.h"

namespace zedod::cli::llm {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; bytes of multi-byte characters pass through
    // untouched.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Reads the whole body (keeping what was read before a failure) and puts an
// in-memory copy in its place.
platform::http::ReadAllResult BufferBody(platform::http::Response& resp) {
  platform::http::ReadAllResult all = platform::http::ReadAll(*resp.body);
  resp.body->Close();
  resp.body = platform::http::MemoryBody(all.bytes);
  return all;
}

// The bytes of a request for a dump: a body made as it was sent is made
// again, whole (only a failed call pays for that); "" when that fails.
std::shared_ptr<const std::string> DumpedBody(const platform::http::RequestBody& body) {
  auto whole = body.Whole();
  // Both a failed result and a null pointer fall through to the empty string, so the dump is still
  // made and callers may dereference without a check.
  if (whole && *whole) return *whole;
  return std::make_shared<const std::string>();
}

}  // namespace

void DynamicHeaders::Set(std::string_view name, std::string_view value) {
  std::unique_lock lock(mu_);
  // The map compares names by exact bytes, so two spellings that differ in case are two entries.
  headers_.insert_or_assign(std::string(name), std::string(value));
}

std::map<std::string, std::string> DynamicHeaders::Snapshot() const {
  std::shared_lock lock(mu_);
  // The copy is made under the lock; the caller then walks it without holding up writers.
  return headers_;
}

base::Error TransportError(base::Error err) {
  if (base::Is(err, platform::http::kErrInvalidURL) ||
      base::Is(err, platform::http::kErrCrossOriginRedirect) ||
      base::Is(err, platform::http::kErrClientUnavailable)) {
    return provider::MarkRequestNotSendable(std::move(err));
  }
  return err;
}

base::Result<const platform::http::RequestBody*> ApplyAuthAndBuffer(
    platform::http::Request& request, const TokenSource& token_source,
    const DynamicHeaders* headers) {
  if (token_source) {
    auto token = token_source();
    if (!token) return base::Fail(base::Wrap(token.error(), "get auth token"));
    request.headers.Set("Authorization", "Bearer " + *token);
  }
  if (headers != nullptr) {
    // Set after the token, so a dynamic header named Authorization replaces the bearer.
    for (const auto& [name, value] : headers->Snapshot()) request.headers.Set(name, value);
  }
  // Removed last, because a dynamic header could otherwise bring it back.
  request.headers.Del("User-Agent");
  // The token, the session and the conversation go to the gateway only.
  request.same_origin_redirects_only = true;
  // Points into the caller's request, which must therefore stay in place as long as the pointer is
  // used.
  return &request.body;
}

void HandleAPIResponse(const base::Context& ctx, const platform::http::Request& request,
                       base::Result<platform::http::Response>& outcome,
                       const platform::http::RequestBody& request_body,
                       const JsonBodyCallback& on_json) {
  const bool has_body = request_body.size() > 0;
  if (!outcome) {
    if (has_body)
      DumpRequestOnError({.request_body = *DumpedBody(request_body), .url = request.url});
    return;
  }
  platform::http::Response& resp = *outcome;
  if (resp.status_code >= 400) {
    // Returns before anything is read, so the caller gets the original error body.
    if (!has_body) return;
    std::string trace_id = resp.headers.Get("x-trace-id");
    platform::http::ReadAllResult body = BufferBody(resp);
    DumpRequestOnError({.request_body = *DumpedBody(request_body),
                        .response_body = body.bytes,
                        .trace_id = trace_id,
                        .status = resp.status_code,
                        .url = request.url});
    return;
  }
  // A prefix test, so "application/json; charset=utf-8" matches too. The comparison is
  // case-sensitive, and other types keep their unread body.
  if (!resp.headers.Get("Content-Type").starts_with("application/json")) return;
  platform::http::ReadAllResult all = BufferBody(resp);
  // A body cut off by a read failure is not handed on, as it would be incomplete JSON.
  if (!all.err && on_json) on_json(ctx, all.bytes);
}

bool IsContextLengthErrorText(std::string_view text) {
  static constexpr std::string_view kPhrases[] = {
      "prompt is too long", "context window",        "maximum context length",
      "input is too long",  "range of input length", "input length exceed",
  };
  std::string lower = Lower(text);
  for (std::string_view phrase : kPhrases) {
    // A substring is enough: "Input length exceeds 4096" is lowered and then matches "input length
    // exceed".
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

base::Error WrapContextLengthError(base::Error err) {
  if (!IsContextLengthErrorText(err.What())) return err;
  return provider::MarkContextLengthExceeded(std::move(err));
}

}  // namespace zedod::cli::llm
