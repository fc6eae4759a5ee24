// The Messages client: endpoint, headers, retries, error texts and the
// streamed reply.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>

#include "base/strconv.h"
#include "base/text.h"
#include "base/thread_random.h"
#include "platform/anthropic/anthropic.h"
#include "platform/http/sse.h"

namespace zedod::platform::anthropic {
namespace {

// Send retries these statuses and any 5xx while attempts remain. Other 4xx statuses would meet the
// same refusal again, so they become errors at once.
bool RetryableStatus(int status) {
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

// A non-negative number from a header, or -1.
double HeaderNumber(const http::Headers& headers, std::string_view name) {
  std::string text(base::TrimSpace(headers.Get(name)));
  // Needed before strtod, which would read empty text as 0 with nothing left over, and RetryDelay
  // would take a missing header for a wait of zero.
  if (text.empty()) return -1;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole text must be one number: "1.5" passes, while an HTTP date, "10s", "inf" and "-3"
  // give -1.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) return -1;
  return v;
}

double RandomFraction() {
  return std::uniform_real_distribution<double>(0.0, 1.0)(base::ThreadRandom());
}

// Uses up and closes the body, so the response can't be read afterwards. A failed read isn't
// reported separately: the bytes that did arrive go into the text and the payload.
base::Error APIErrorOf(const http::Request& request, http::Response& response) {
  http::ReadAllResult all = http::ReadAll(*response.body);
  response.body->Close();
  APIError api{.status_code = response.status_code,
               .method = request.method,
               .url = request.url,
               .request_id = response.headers.Get("request-id"),
               .body = std::move(all.bytes)};
  std::string status = response.status;
  if (status.empty()) {
    status = fmt::format("{} {}", response.status_code, http::StatusText(response.status_code));
  }
  std::string text = fmt::format("{} {}: {}", api.method, base::Quote(api.url), status);
  if (!api.request_id.empty()) text += fmt::format(" (Request-ID: {})", api.request_id);
  if (!api.body.empty()) text += " " + api.body;
  // Taken out before api is moved into the payload below.
  int code = api.status_code;
  return base::Error(std::move(text)).WithStatus(code).WithPayload(std::move(api));
}

// How much of a body that is not an event stream the failure shows.
constexpr std::size_t kShownHeadBytes = 200;

// Passes reads through and keeps a copy of the first bytes.
class HeadRecordingBody final : public http::Body {
 public:
  // `head` is shared with the MessageStream, which quotes it in NotAStream when the reply turns
  // out not to be a stream.
  HeadRecordingBody(std::unique_ptr<http::Body> inner, std::shared_ptr<std::string> head)
      : inner_(std::move(inner)), head_(std::move(head)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (n && head_->size() < kShownHeadBytes) {
      // Tops the copy up to the limit and no further: with 150 bytes held, a read of 100 adds 50.
      // The reader still gets all 100.
      head_->append(buf.data(), std::min(*n, kShownHeadBytes - head_->size()));
    }
    return n;
  }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> d) override {
    inner_->SetReadDeadline(d);
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<http::Body> inner_;
  std::shared_ptr<std::string> head_;
};

bool IsEventStream(std::string_view content_type) {
  // Parameters after ';' are dropped and ASCII case is folded, so "Text/Event-Stream;
  // charset=utf-8" matches.
  std::string media(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  for (char& c : media) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return media == "text/event-stream";
}

// What arrived instead of a stream, for the user's eyes: the status, the
// content type and the first bytes, each quoted so that no control character
// or escape sequence gets through.
base::Error NotAStream(const http::Response& response, std::string_view head) {
  std::string text = "not an event stream: " + response.status + ", Content-Type " +
                     base::Quote(response.headers.Get("Content-Type"));
  if (!head.empty()) {
    text += ", body " + base::Quote(head);
    if (head.size() >= kShownHeadBytes) text += "...";
  } else {
    text += ", empty body";
  }
  return base::Error(std::move(text));
}

// Next passes over names not listed here, such as "ping", without decoding their data, so a new
// kind of event doesn't end the stream. A name added here also needs its handling in
// DecodeStreamEventInFull and Accumulate.
bool KnownEvent(std::string_view name) {
  return name == "message_start" || name == "message_delta" || name == "message_stop" ||
         name == "content_block_start" || name == "content_block_delta" ||
         name == "content_block_stop";
}

}  // namespace

std::string MessagesURL(std::string_view base_url) {
  std::string url(base_url.empty() ? kDefaultBaseURL : base_url);
  // The query and fragment go first; otherwise the path would be appended inside them.
  if (auto cut = url.find_first_of("?#"); cut != std::string::npos) url.resize(cut);
  std::size_t authority = url.find("://");
  authority = authority == std::string::npos ? 0 : authority + 3;
  if (url.find('/', authority) == std::string::npos || !url.ends_with('/')) url += '/';
  return url + "v1/messages";
}

std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int attempt,
                                     const http::Headers* headers, double random) {
  using std::chrono::milliseconds;
  if (headers != nullptr) {
    // The millisecond header wins when it holds a valid number; "retry-after" is read only when it
    // doesn't.
    double ms = HeaderNumber(*headers, "retry-after-ms");
    if (ms < 0) {
      double s = HeaderNumber(*headers, "retry-after");
      if (s >= 0) ms = s * 1000;
    }
    // The server's wait is used as given, without jitter, but only up to a minute. "retry-after:
    // 1.5" waits 1500 ms; "retry-after: 120" is over the limit and falls through to the backoff
    // below.
    if (ms >= 0 && ms <= 60000) return milliseconds(static_cast<int64_t>(ms));
  }
  // `attempt` counts from 0, so the first retry waits about initial_delay and each later one
  // doubles it until max_delay caps it.
  double delay = static_cast<double>(policy.initial_delay.count()) * std::pow(2.0, attempt);
  delay = std::min(delay, static_cast<double>(policy.max_delay.count()));
  // Jitter only shortens the wait, by up to a quarter, so clients that failed together spread out.
  // With an initial delay of 500 ms, attempt 2 and random 0.4, 2000 ms becomes 1800 ms, given a
  // cap of at least 2000.
  return milliseconds(static_cast<int64_t>(delay * (1.0 - 0.25 * random)));
}

// ---- MessageStream ------------------------------------------------------------

MessageStream::~MessageStream() { Close(); }

// Moves to the next known event and leaves it in current_. False means closed, failed or ended;
// err_ is set only for a failure, and once set it keeps later calls from reading.
bool MessageStream::Next() {
  if (closed_ || err_ || !decoder_) return false;
  http::SseEvent event;
  for (;;) {
    // Armed afresh before each event, skipped ones included.
    if (idle_limit_ && response_) {
      response_->body->SetReadDeadline(
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(*idle_limit_));
    }
    auto got = decoder_->Next(event);
    if (!got) {
      err_ = got.error();
      return false;
    }
    if (!*got) {
      // The content type matters only when the body ended without a single event, so a real stream
      // sent under another type is still read. Skipped events count too, as any_event_ is set
      // before the name is looked at.
      if (!any_event_ && response_ && !IsEventStream(response_->headers.Get("Content-Type"))) {
        err_ = NotAStream(*response_, *head_);
      }
      return false;
    }
    any_event_ = true;
    // Must come before the KnownEvent test, which would pass over "error" and lose the server's
    // message.
    if (event.event == "error") {
      err_ = base::Errorf("received error while streaming: {}", event.data);
      return false;
    }
    if (!KnownEvent(event.event)) continue;
    auto decoded = DecodeStreamEvent(event.event, event.data);
    if (!decoded) {
      err_ = decoded.error();
      return false;
    }
    current_ = std::move(*decoded);
    return true;
  }
}

void MessageStream::SetIdleLimit(std::optional<std::chrono::nanoseconds> limit) {
  idle_limit_ = limit;
  // Next touches the deadline only while a limit is set, so one armed earlier has to be lifted
  // here. A new limit takes effect at the following Next.
  if (!limit && response_) response_->body->SetReadDeadline(std::nullopt);
}

// Later calls do nothing, so the destructor can follow an explicit Close.
void MessageStream::Close() {
  if (closed_) return;
  closed_ = true;
  if (response_) response_->body->Close();
}

// ---- Client -------------------------------------------------------------------

namespace {

// A conversation the caller writes (write_message) may be far larger than
// the rest of the process: it is made as it is sent. Plain `messages` are
// encoded at once, and the body holds it all from then on.
base::Result<http::RequestBody> EncodeBody(MessageNewParams params, bool stream) {
  // Either way an encoding failure shows before Send is called: StreamMessageNewParams runs
  // through every step once to count the size.
  if (params.write_message) return StreamMessageNewParams(std::move(params), stream);
  auto body = EncodeMessageNewParams(params, stream);
  if (!body) return base::Fail(body.error());
  return http::RequestBody(std::move(*body));
}

}  // namespace

// Members are initialised in the order the class declares them, so options_ must be declared
// before url_ and http_, which read it.
Client::Client(ClientOptions options)
    : options_(std::move(options)),
      url_(MessagesURL(options_.base_url)),
      http_(options_.http ? options_.http : std::make_shared<const http::Client>()) {
  // Read once, at construction; a later change to the environment doesn't reach this client.
  if (const char* token = std::getenv("ANTHROPIC_AUTH_TOKEN")) auth_token_ = token;
}

// Returns a response with a status below 400, whose body the caller must read and close, or an
// error.
base::Result<http::Response> Client::Send(const base::Context& ctx, http::RequestBody body,
                                          bool stream) const {
  http::RequestBody shared_body(std::move(body));
  // The request is built anew each time because middleware gets it by reference and may change it.
  // With max_retries of 2, attempts 0, 1 and 2 are sent.
  for (int attempt = 0;; ++attempt) {
    http::Request request;
    request.method = "POST";
    request.url = url_;
    request.headers.Set("anthropic-version", kAPIVersion);
    request.headers.Set("Content-Type", "application/json");
    request.headers.Set("Accept", stream ? "text/event-stream" : "application/json");
    if (!options_.api_key.empty()) request.headers.Set("X-Api-Key", options_.api_key);
    if (!auth_token_.empty()) request.headers.Set("Authorization", "Bearer " + auth_token_);
    // Shared by every attempt and the transfer that sends it: never copied.
    request.body = shared_body;
    // The key and the conversation are for the API's own host.
    request.same_origin_redirects_only = true;

    SendFunc send = [&](http::Request& r) { return http_->Do(ctx, r); };
    base::Result<http::Response> outcome =
        options_.middleware ? options_.middleware(ctx, request, send) : send(request);
    // Middleware may have put another body in place; the next attempt then starts from that one.
    if (request.body) shared_body = request.body;

    // A request that could not be built or was sent towards another origin
    // fails the same way every time.
    bool unsendable = !outcome && (base::Is(outcome.error(), http::kErrInvalidURL) ||
                                   base::Is(outcome.error(), http::kErrCrossOriginRedirect) ||
                                   base::Is(outcome.error(), http::kErrClientUnavailable));
    // A transport failure counts as retryable unless it is one of the kinds above. A finished
    // context stops the loop whatever the outcome was.
    bool retry = attempt < options_.retry.max_retries && !ctx.Done() && !unsendable &&
                 (!outcome || RetryableStatus(outcome->status_code));
    if (!retry) {
      if (outcome && outcome->status_code >= 400) return base::Fail(APIErrorOf(request, *outcome));
      return outcome;
    }
    // A transport failure has no headers, so its wait comes from the backoff alone.
    auto delay = RetryDelay(options_.retry, attempt, outcome ? &outcome->headers : nullptr,
                            RandomFraction());
    // Closed before the wait, so the discarded reply isn't held open through it, but after
    // RetryDelay has read its headers.
    if (outcome) outcome->body->Close();
    // A wait that is cut short returns its own error, not that of the attempt before it.
    if (auto slept = base::SleepFor(ctx, delay); !slept) return base::Fail(slept.error());
  }
}

base::Result<Message> Client::New(const base::Context& ctx, MessageNewParams params) const {
  auto body = EncodeBody(std::move(params), false);
  if (!body) return base::Fail(body.error());
  auto response = Send(ctx, std::move(*body), false);
  if (!response) return base::Fail(response.error());
  http::ReadAllResult all = http::ReadAll(*response->body);
  response->body->Close();
  // A body that broke off is reported as the read error rather than as whatever decoding its first
  // part would say.
  if (all.err) return base::Fail(*all.err);
  return DecodeMessage(all.bytes);
}

// The result is never null. A failure to encode or send waits in err_, and the first Next returns
// false.
std::unique_ptr<MessageStream> Client::NewStreaming(const base::Context& ctx,
                                                    MessageNewParams params) const {
  std::unique_ptr<MessageStream> stream(new MessageStream());
  auto body = EncodeBody(std::move(params), true);
  if (!body) {
    stream->err_ = body.error();
    return stream;
  }
  auto response = Send(ctx, std::move(*body), true);
  if (!response) {
    stream->err_ = response.error();
    return stream;
  }
  stream->response_ = std::move(*response);
  stream->head_ = std::make_shared<std::string>();
  // The body has to be wrapped before the decoder is built on it; a decoder on the inner body
  // would bypass head_, and NotAStream would report an empty body.
  stream->response_->body = std::make_unique<HeadRecordingBody>(
      std::move(stream->response_->body), stream->head_);
  stream->decoder_ = std::make_unique<http::SseDecoder>(*stream->response_->body);
  return stream;
}

}  // namespace zedod::platform::anthropic
