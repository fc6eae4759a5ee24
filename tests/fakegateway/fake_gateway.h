// FakeGateway: a loopback HTTP/1.1 server standing in for the model gateway
// (and for any other HTTP peer) in tests.
//
// It listens on 127.0.0.1 (or another loopback address) with an ephemeral
// port, speaking plain HTTP or, on request, TLS with a self-signed
// certificate for 127.0.0.1, 127.0.0.2 and localhost that clients are told
// to trust (CertificatePem), records every request
// (method, target, headers, body) and answers each with a scripted Response:
// a JSON body, an error status with its body and headers, or a streamed body
// written in chunks with delays between them that ends cleanly, breaks off
// (the connection is closed mid-body) or hangs until the client goes away.
// Responses come from a handler when one is set, else from a queue in FIFO
// order, else a 404. Connections are kept alive between requests.
//
//   fakegateway::FakeGateway gw;
//   gw.Enqueue(fakegateway::Response::Sse(fakegateway::WireBody("gemini/x.txt"), 64));
//   ... point the client at gw.BaseUrl() ...
//   EXPECT_EQ(gw.Requests()[0].Header("Authorization"), "Bearer t");
//
// The recorded streams under the shared fixtures folder (wire/) are replayed
// byte for byte with WireBody, which applies the framing that folder's README
// gives for each kind of file.
//
// THREAD-SAFETY: every member function may be called from any thread; each
// connection is served on a thread of its own, all joined by Stop() (or the
// destructor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zedod::fakegateway {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: "/v1/responses?x=1", or a full URL through a proxy
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;           // de-chunked; empty when the gateway keeps no bodies
  std::size_t body_size = 0;  // the body's length, kept or not

  // The first value of header `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A piece of the body, written after waiting `delay`.
struct Chunk {
  std::string bytes;
  std::chrono::milliseconds delay{0};
};

enum class Ending {
  kClean,  // the body ends as framed
  kAbort,  // the connection is closed where the chunks end, mid-body
  kHang,   // nothing more is sent; the connection stays open until the client leaves
};

struct Response {
  int status = 200;  // sent with its standard reason phrase ("400 Bad Request")
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Chunk> chunks;
  bool chunked = false;  // Transfer-Encoding: chunked; else Content-Length
  bool gzip = false;     // Content-Encoding: gzip, each chunk flushed as written
  Ending ending = Ending::kClean;

  // `body` as application/json.
  static Response Json(std::string body, int status = 200);
  // A failure: the status with `body` (a JSON body gets application/json).
  static Response Error(int status, std::string body);
  // An event stream (text/event-stream, chunked) from the given chunks.
  static Response Sse(std::vector<Chunk> chunks);
  // `bytes` as an event stream cut into chunks of `chunk_size` bytes (0: one
  // chunk), each written after `delay`.
  static Response Sse(std::string_view bytes, std::size_t chunk_size,
                      std::chrono::milliseconds delay = {});

  Response& Header(std::string name, std::string value);
  Response& Gzip();
  Response& Abort();
  Response& Hang();
};

// ": keep-alive\n\n" comment chunks, `count` of them, each after `every`.
std::vector<Chunk> KeepAlives(int count, std::chrono::milliseconds every);

struct GatewayOptions {
  std::string ip = "127.0.0.1";  // a loopback address to listen on
  bool tls = false;              // HTTPS with the self-signed certificate
  std::uint16_t port = 0;        // 0: one the system picks
  // false: recorded requests keep their bodies' sizes only (for long runs
  // whose requests would add up to more than the test can hold).
  bool keep_bodies = true;
};

class FakeGateway {
 public:
  using Handler = std::function<Response(const RecordedRequest&)>;

  // Starts listening; aborts the test program when no socket can be had.
  FakeGateway();
  explicit FakeGateway(GatewayOptions options);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "http://127.0.0.1:<port>" (https and the chosen address as configured).
  std::string BaseUrl() const;
  // The certificate a TLS gateway presents, PEM; "" for plain HTTP.
  std::string CertificatePem() const;
  std::uint16_t Port() const { return port_; }

  // Queues the answer to a later request.
  void Enqueue(Response response);
  // Answers every request from now on (takes precedence over the queue).
  void SetHandler(Handler handler);
  // Without a handler, a request `apart` answers takes nothing from the
  // queue: calls the program makes on its own, at moments a test does not
  // choose, leave the queued answers to the calls they were queued for. A
  // handler still sees every request.
  using Apart = std::function<std::optional<Response>(const RecordedRequest&)>;
  void AnswerApart(Apart apart);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Waits until `n` requests have arrived; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until every connection served so far has been closed (by either
  // side); false on time-out.
  bool WaitForIdle(std::chrono::milliseconds timeout) const;

  // Closes every connection and joins every thread. Idempotent.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  Response Next(const RecordedRequest& request);

  struct Tls;
  std::string ip_;
  bool keep_bodies_ = true;
  std::unique_ptr<Tls> tls_;  // null for plain HTTP
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once Stop() begins
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  std::deque<Response> queue_;
  Handler handler_;
  Apart apart_;
  std::vector<RecordedRequest> requests_;
  int open_connections_ = 0;
  std::list<std::jthread> connections_;
  bool stopped_ = false;

  std::jthread acceptor_;  // last: joined first
};

// The folder of the recorded wire streams.
std::string WireDir();
// Every wire fixture, as paths relative to WireDir(), in name order.
std::vector<std::string> WireFixtures();
// The file's bytes, unchanged.
std::string ReadWireFile(std::string_view relative);
// The body a replay server sends for the fixture: the file itself, or, for a
// ".chunks.txt" file, each line framed as "event: <type>\ndata: <line>\n\n".
std::string WireBody(std::string_view relative);
// The recorded Anthropic Messages text reply ("basic_response.txt") with its
// whole text replaced by `text`.
std::string AnthropicTextBody(std::string_view text);

}  // namespace zedod::fakegateway
