/*
 * Serves scripted HTTP/1.1 answers, plain or over TLS, on an IPv4 socket and records the requests
 * it gets. An acceptor thread starts one thread for each connection, which loops: read a request,
 * choose its answer, record the request, write the response. The script, the records and the
 * connection count are shared under `mu_`, and `changed_` wakes the waiting callers. Stopping
 * writes to an event descriptor that the polls also watch, so blocked threads wake up and can be
 * joined. The functions at the end turn fixture files into response bodies.
 */
#include "fakegateway/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "platform/http/http.h"

#ifndef ZEDOD_FIXTURES_DIR
#error "ZEDOD_FIXTURES_DIR must name the shared fixtures folder"
#endif

namespace zedod::fakegateway {
namespace {

using base::EqualFoldASCII;

// For setup failures, after which no test could give a meaningful result.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// Waits until `fd` is readable; false when the gateway stops first or
// `timeout_ms` (-1: none) passes.
bool WaitReadable(int fd, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeout_ms);
    // A signal restarts the wait with the full timeout. The callers here all pass -1, so nothing
    // is lengthened for them.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Checked before `fd`, so stopping wins even when request bytes are waiting.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

// Sleeps `d`; false when the gateway stops first.
bool Sleep(int stop_fd, std::chrono::milliseconds d) {
  if (d.count() <= 0) return true;
  pollfd p{stop_fd, POLLIN, 0};
  // Polling the stop descriptor serves as an interruptible sleep: 0 means the time ran out without
  // a stop, so a long scripted delay does not hold up Stop.
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

// One accepted connection, plain or TLS: the socket, the stop descriptor and,
// for TLS, the session over the socket.
struct Link {
  // The link does not own its descriptors or session; Serve closes the socket and frees the
  // session, and the gateway closes `stop_fd`.
  int fd;
  int stop_fd;
  SSL* ssl = nullptr;

  // Waits for bytes to read (already decrypted ones count); false at stop.
  bool WaitReadable(int timeout_ms) const {
    // OpenSSL may already have taken a whole record off the socket and handed out only part of it.
    // The socket then looks idle, and polling it would wait for bytes that are already here.
    if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
    return fakegateway::WaitReadable(fd, stop_fd, timeout_ms);
  }
  ssize_t Recv(char* buf, std::size_t n) const {
    if (ssl == nullptr) return ::recv(fd, buf, n, 0);
    // SSL_read takes an int length, hence the clamp. Its close and error results both become -1,
    // and callers treat anything not above zero as the end of the connection.
    int got = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, INT32_MAX)));
    return got > 0 ? got : -1;
  }
};

// Repeats until everything is out, since one send may take only part of the bytes. Empty input
// succeeds without a call.
bool SendAll(const Link& link, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error return; otherwise SIGPIPE
    // could end the test program.
    ssize_t n = link.ssl != nullptr
                    ? SSL_write(link.ssl, bytes.data(), static_cast<int>(bytes.size()))
                    : ::send(link.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && link.ssl == nullptr && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered reading of one connection.
class Conn {
 public:
  // Keeps a reference, so the link must outlive this object. Bytes read beyond one request stay in
  // the buffer for the next one on the same connection.
  explicit Conn(const Link& link) : link_(link) {}

  // Reads until `buf_` holds `n` bytes past the cursor; false at close or stop.
  bool Fill(std::size_t n) {
    // Room for the whole body at once: a large request grows the buffer
    // once instead of a doubling (and a copy) per read.
    if (buf_.size() - pos_ < n) buf_.reserve(buf_.size() + n);
    while (buf_.size() - pos_ < n) {
      if (!More()) return false;
    }
    return true;
  }
  // One line without its CRLF; false at close or stop.
  bool Line(std::string& out) {
    for (;;) {
      // Searches from `pos_` each time round, because More moves the unread bytes to the front and
      // resets the cursor.
      std::size_t eol = buf_.find("\r\n", pos_);
      if (eol != std::string::npos) {
        out.assign(buf_, pos_, eol - pos_);
        pos_ = eol + 2;
        return true;
      }
      if (!More()) return false;
    }
  }
  // Needs a successful Fill for at least `n` bytes first; otherwise the cursor would run past the
  // end of the buffer and the size arithmetic in Fill would wrap.
  std::string Take(std::size_t n) {
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  // Drops the consumed bytes, then appends the result of one receive, at most 16384 bytes. Both
  // Fill and Line call it in a loop until they have enough.
  bool More() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (!link_.WaitReadable(-1)) return false;
    char tmp[16384];
    ssize_t n = link_.Recv(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  const Link& link_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Reads one request; false when the connection ends first.
bool ReadRequest(Conn& conn, const Link& link, RecordedRequest& req) {
  std::string line;
  // Tolerates blank lines before the request line, such as a stray CRLF after the previous body.
  do {
    if (!conn.Line(line)) return false;
  } while (line.empty());
  std::istringstream first(line);
  std::string version;
  first >> req.method >> req.target >> version;
  // "/v1/messages?x=1" gives the path "/v1/messages"; without a '?' the whole target is taken, as
  // find returns npos.
  req.path = req.target.substr(0, req.target.find('?'));
  for (;;) {
    if (!conn.Line(line)) return false;
    if (line.empty()) break;
    if (auto field = platform::http::SplitHeaderLine(line)) {
      req.headers.emplace_back(std::string(field->name), std::string(field->value));
    }
  }
  // Such a client holds its body back until the interim reply arrives, so reading on without
  // sending it could leave both sides waiting.
  if (EqualFoldASCII(req.Header("Expect"), "100-continue")) {
    if (!SendAll(link, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  // Tested before Content-Length, so chunked framing wins when both headers are present.
  if (EqualFoldASCII(req.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!conn.Line(line)) return false;
      // Parsing stops at the first character that is not a hex digit, so "1a;x" gives 26 and a
      // chunk extension is ignored.
      std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Consumes any trailers up to the blank line. Left in the buffer, they would be read as
        // the start of the next request.
        do {
          if (!conn.Line(line)) return false;
        } while (!line.empty());
        break;
      }
      // The two extra bytes are the CRLF after the chunk data, which the second Take throws away.
      if (!conn.Fill(size + 2)) return false;
      req.body += conn.Take(size);
      conn.Take(2);
    }
  } else if (req.HasHeader("Content-Length")) {
    // With neither framing header the body stays empty and the next bytes belong to the next
    // request.
    std::size_t size = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
    if (!conn.Fill(size)) return false;
    req.body = conn.Take(size);
  }
  return true;
}

// Incremental gzip of a streamed body.
class Gzipper {
 public:
  Gzipper() {
    // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer
    // instead of its own format.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      Die("deflateInit2");
    }
  }
  ~Gzipper() { deflateEnd(&z_); }
  std::string Push(std::string_view in, bool finish) {
    std::string out;
    // The cast is only for zlib's non-const pointer type; deflate reads the input and does not
    // change it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    int rc;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      // A sync flush pushes out all the input so far, so a client can decompress each chunk as it
      // arrives. Z_FINISH also writes the trailer. A full output buffer may mean more is pending,
      // so the loop goes on until there is room left and, when finishing, the stream has ended.
      rc = deflate(&z_, finish ? Z_FINISH : Z_SYNC_FLUSH);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (finish && rc != Z_STREAM_END));
    return out;
  }

 private:
  z_stream z_{};
};

// The standard reason phrase of the codes tests use.
std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 529:
      return "Site Overloaded";
    default:
      // Clients act on the number, so a code missing from the list still gets a well-formed status
      // line.
      return "Status";
  }
}

// Writes `resp`; false when the connection must be closed afterwards.
bool WriteResponse(const Link& link, const Response& resp) {
  std::string reason = Reason(resp.status);
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason + "\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  if (resp.gzip) head += "Content-Encoding: gzip\r\n";

  // The body is prepared before the head is sent, because Content-Length has to count the bytes
  // after compression.
  std::vector<std::string> pieces;
  Gzipper gz;
  for (std::size_t i = 0; i < resp.chunks.size(); ++i) {
    // Only a clean ending finishes the gzip stream; an aborted or hanging body stays without its
    // trailer, as a real broken-off one would.
    bool last = i + 1 == resp.chunks.size() && resp.ending == Ending::kClean;
    pieces.push_back(resp.gzip ? gz.Push(resp.chunks[i].bytes, last) : resp.chunks[i].bytes);
  }
  if (resp.gzip && resp.chunks.empty() && resp.ending == Ending::kClean) {
    // Even an empty gzip body needs a header and trailer to decode. This piece has no matching
    // entry in `chunks`, which is why the sending loop checks the index before it reads a delay.
    pieces.push_back(gz.Push({}, true));
  }

  if (resp.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    // For a body of 10 bytes, a clean ending announces 10 and a broken one 11, so the client is
    // still expecting a byte when the connection closes or stalls.
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    // A broken-off body announces more than it sends.
    if (resp.ending != Ending::kClean) total += 1;
    head += "Content-Length: " + std::to_string(total) + "\r\n";
  }
  head += "\r\n";
  if (!SendAll(link, head)) return false;

  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i < resp.chunks.size() && !Sleep(link.stop_fd, resp.chunks[i].delay)) return false;
    // In chunked framing a frame of size zero marks the end of the body, so an empty piece must
    // not be sent. Its delay has already been waited out, so it can serve as a pure pause.
    if (pieces[i].empty()) continue;
    std::string frame = pieces[i];
    if (resp.chunked) {
      char size[32];
      // The size line is in hex: a piece of 26 bytes is sent as "1a", CRLF, the data, CRLF.
      std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
      frame = size + frame + "\r\n";
    }
    if (!SendAll(link, frame)) return false;
  }
  switch (resp.ending) {
    case Ending::kClean:
      // A chunked body ends with the zero-size chunk; otherwise the announced length marks the
      // end. Either way the client can tell where the response stops and the connection can be
      // reused.
      return !resp.chunked || SendAll(link, "0\r\n\r\n");
    case Ending::kAbort:
      return false;
    case Ending::kHang: {
      // Wait for the client to go away (or the gateway to stop).
      char tmp[4096];
      // Whatever the client still sends is read and dropped; only its close, an error or a stop
      // ends the wait.
      while (link.WaitReadable(-1)) {
        if (link.Recv(tmp, sizeof tmp) <= 0) break;
      }
      return false;
    }
  }
  return false;
}

}  // namespace

// Returns the first match, ignoring ASCII case. A missing header and an empty one both give an
// empty string, so use HasHeader where the difference matters.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFoldASCII(h.first, name); });
}

Response Response::Json(std::string body, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.chunks.push_back({std::move(body), {}});
  return r;
}

Response Response::Error(int status, std::string body) {
  Response r;
  r.status = status;
  // The type follows the first character of the body: '{' or '[' means JSON, so a plain "no" goes
  // out as text.
  bool json = !body.empty() && (body.front() == '{' || body.front() == '[');
  r.headers.emplace_back("Content-Type", json ? "application/json" : "text/plain; charset=utf-8");
  r.chunks.push_back({std::move(body), {}});
  return r;
}

Response Response::Sse(std::vector<Chunk> chunks) {
  Response r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  // An event stream has no length known in advance, and chunked framing lets each event go out
  // after its own delay.
  r.chunked = true;
  r.chunks = std::move(chunks);
  return r;
}

Response Response::Sse(std::string_view bytes, std::size_t chunk_size,
                       std::chrono::milliseconds delay) {
  std::vector<Chunk> chunks;
  // A size of zero means one chunk holding everything; as a step it would also keep the loop below
  // from advancing. Ten bytes with size 4 become chunks of 4, 4 and 2, each preceded by `delay`.
  if (chunk_size == 0) chunk_size = std::max<std::size_t>(bytes.size(), 1);
  for (std::size_t i = 0; i < bytes.size(); i += chunk_size) {
    chunks.push_back({std::string(bytes.substr(i, chunk_size)), delay});
  }
  return Sse(std::move(chunks));
}

Response& Response::Header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
Response& Response::Gzip() {
  gzip = true;
  return *this;
}
Response& Response::Abort() {
  ending = Ending::kAbort;
  return *this;
}
Response& Response::Hang() {
  ending = Ending::kHang;
  return *this;
}

std::vector<Chunk> KeepAlives(int count, std::chrono::milliseconds every) {
  // In an event stream a line starting with a colon is a comment, so clients see traffic but get
  // no event.
  return std::vector<Chunk>(static_cast<std::size_t>(count), Chunk{": keep-alive\n\n", every});
}

// A self-signed certificate for 127.0.0.1, 127.0.0.2 and localhost, made once
// per test program, and the server context that presents it.
struct FakeGateway::Tls {
  Tls() {
    // Initialised once, even if gateways are built on several threads. The context takes its own
    // references to the certificate and key, so freeing one context leaves them usable for the
    // next gateway.
    static const Identity identity = MakeIdentity();
    pem = identity.pem;
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, identity.cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, identity.key) != 1) {
      Die("tls context");
    }
  }
  ~Tls() { SSL_CTX_free(ctx); }

  // The session after a handshake bounded to ten seconds; null when it fails.
  SSL* Accept(int fd) const {
    // SSL_accept does not watch the stop descriptor, so without a receive timeout a client that
    // connects and stays silent could keep Stop waiting for this thread.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    // Zero means no limit. It is restored because later waits between requests are bounded by the
    // stop descriptor instead.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return ssl;
  }

  // The raw pointers are not freed: the only instance is the static one in the constructor, which
  // is needed until the program ends.
  struct Identity {
    EVP_PKEY* key;
    X509* cert;
    std::string pem;
  };
  static Identity MakeIdentity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) Die("tls key");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago, which tolerates small clock differences, until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fakegateway"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients match the address they connected to against the alternative names, so every address
    // a test serves on over TLS must be listed. Being marked as a CA lets the certificate act as
    // its own trust anchor when a client is given its PEM text.
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost"},
          std::pair{NID_basic_constraints, "critical,CA:TRUE"},
          std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("tls extension");
      // X509_add_ext stored a copy, so this one has to be freed here.
      X509_EXTENSION_free(ext);
    }
    // Signing comes last, because the signature covers every field and extension set above.
    if (X509_sign(cert, key, EVP_sha256()) == 0) Die("tls sign");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return {key, cert, std::move(pem)};
  }

  SSL_CTX* ctx = nullptr;
  std::string pem;
};

FakeGateway::FakeGateway() : FakeGateway(GatewayOptions{}) {}

FakeGateway::FakeGateway(GatewayOptions options)
    : ip_(std::move(options.ip)), keep_bodies_(options.keep_bodies) {
  if (options.tls) tls_ = std::make_unique<Tls>();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip_.c_str(), &addr.sin_addr) != 1) Die("listen address");
  addr.sin_port = htons(options.port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(listen_fd_, 64) != 0) Die("listen");
  // With port 0 the kernel picks a free port at bind, and only getsockname tells which one;
  // BaseUrl depends on it.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) Die("eventfd");
  // Started last, because the loop uses both descriptors at once. The socket is already listening,
  // so a client may connect as soon as the constructor returns.
  acceptor_ = std::jthread([this] { AcceptLoop(); });
}

FakeGateway::~FakeGateway() {
  // The threads must be joined before the descriptors are closed; a closed number could be reused
  // and polled by mistake.
  Stop();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string FakeGateway::BaseUrl() const {
  return (tls_ != nullptr ? "https://" : "http://") + ip_ + ":" + std::to_string(port_);
}

std::string FakeGateway::CertificatePem() const { return tls_ != nullptr ? tls_->pem : ""; }

void FakeGateway::Enqueue(Response response) {
  // Queued responses go out in order, one for each request, and only while no handler is set.
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(response));
}

void FakeGateway::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeGateway::AnswerApart(Apart apart) {
  // Sets answers for requests that should not use up the queue; Next consults this before taking a
  // queued response.
  std::lock_guard lock(mu_);
  apart_ = std::move(apart);
}

std::vector<RecordedRequest> FakeGateway::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can go through it while connections keep adding requests.
  return requests_;
}

bool FakeGateway::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns whether the count was reached, even when the time ran out. A request counts once it is
  // fully read and its answer chosen, perhaps before the response is written.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeGateway::WaitForIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // True at once when no connection is open, including before the first client has connected.
  return changed_.wait_for(lock, timeout, [&] { return open_connections_ == 0; });
}

void FakeGateway::Stop() {
  std::list<std::jthread> conns;
  {
    std::lock_guard lock(mu_);
    // Makes a second call harmless, so a test may stop the gateway early and the destructor can
    // still call Stop.
    if (stopped_) return;
    stopped_ = true;
  }
  std::uint64_t one = 1;
  // Nothing reads the event descriptor back, so it stays readable and wakes every present and
  // later poll, not just one thread.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  // The acceptor goes first, so no connection can be added after the list is taken below.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // The list is taken under the lock but joined outside it: each Serve needs `mu_` to finish,
    // and joining while holding it would deadlock.
    conns.swap(connections_);
  }
  conns.clear();  // joins
}

void FakeGateway::AcceptLoop() {
  for (;;) {
    if (!WaitReadable(listen_fd_, stop_fd_, -1)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Stop may have begun between the poll and this lock; the new connection is then closed
    // instead of served.
    if (stopped_) {
      ::close(fd);
      return;
    }
    // Counted before its thread starts, so WaitForIdle cannot see zero while a connection is about
    // to be served. Finished threads stay in the list until Stop.
    ++open_connections_;
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeGateway::Serve(int fd) {
  Link link{fd, stop_fd_};
  if (tls_ != nullptr) link.ssl = tls_->Accept(fd);
  Conn conn(link);
  for (;;) {
    // A failed handshake leaves through the common cleanup below, which closes the socket and
    // lowers the count.
    if (tls_ != nullptr && link.ssl == nullptr) break;
    RecordedRequest req;
    if (!ReadRequest(conn, link, req)) break;
    // The answer is chosen before the request is recorded and its body possibly dropped, so a
    // handler sees the full body, but not the current request in Requests().
    Response resp = Next(req);
    bool close_after = EqualFoldASCII(req.Header("Connection"), "close");
    req.body_size = req.body.size();
    // Swapping with an empty string releases the memory, which clear() need not do; `body_size`
    // still tells how much arrived.
    if (!keep_bodies_) std::string().swap(req.body);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(req));
    }
    // Waiters are woken before the response is written, so a test can act while a slow or hanging
    // answer is still under way.
    changed_.notify_all();
    if (!WriteResponse(link, resp) || close_after) break;
  }
  if (link.ssl != nullptr) {
    SSL_shutdown(link.ssl);
    SSL_free(link.ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  {
    std::lock_guard lock(mu_);
    --open_connections_;
  }
  changed_.notify_all();
}

// A handler answers everything when set; otherwise the apart function is asked first, then the
// queue, and finally a 404 is returned.
Response FakeGateway::Next(const RecordedRequest& request) {
  Handler handler;
  Apart apart;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it, so a slow callback does not block other
    // connections and may itself call the gateway's methods.
    handler = handler_;
    apart = apart_;
  }
  if (!handler && apart) {
    if (std::optional<Response> answer = apart(request)) return std::move(*answer);
  }
  {
    std::lock_guard lock(mu_);
    // Checked again because a handler may have been set while the apart function ran; the queue is
    // then left alone.
    if (!handler_ && !queue_.empty()) {
      Response r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    handler = handler_;
  }
  if (handler) return handler(request);
  // Naming the request in the body makes an unplanned call easy to spot in a test's output.
  return Response::Error(404, "no scripted response for " + request.method + " " + request.target);
}

std::string WireDir() { return std::string(ZEDOD_FIXTURES_DIR) + "/wire"; }

std::vector<std::string> WireFixtures() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(WireDir())) {
    if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
    out.push_back(std::filesystem::relative(entry.path(), WireDir()).string());
  }
  // Directory iteration has no fixed order; sorting gives the same list on every run.
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadWireFile(std::string_view relative) {
  std::ifstream in(WireDir() + "/" + std::string(relative), std::ios::binary);
  if (!in) {
    // A string_view need not end in a null byte, so its length is passed along.
    std::fprintf(stderr, "fakegateway: cannot read fixture %.*s\n", int(relative.size()),
                 relative.data());
    std::abort();
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string WireBody(std::string_view relative) {
  std::string bytes = ReadWireFile(relative);
  // Files with this suffix hold one JSON event on each line and get event-stream framing here:
  // {"type":"ping"} becomes an "event: ping" line, a "data:" line with the JSON, and a blank line.
  // Other files are returned byte for byte.
  if (!relative.ends_with(".chunks.txt")) return bytes;
  std::string out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    std::string type = nlohmann::json::parse(line).value("type", "");
    out += "event: " + type + "\ndata: ";
    out += line;
    out += "\n\n";
  }
  return out;
}

// The fixture's answer comes in three text pieces. The first is replaced by the whole of `text`
// and the other two are emptied, so the number and order of the events stay as in the fixture.
std::string AnthropicTextBody(std::string_view text) {
  std::string body = WireBody("anthropic-messages/basic_response.txt");
  std::string quoted;
  base::json::AppendQuoted(quoted, text);
  auto replace = [&body](std::string_view from, std::string_view to) {
    // Each pattern must occur in the fixture: if find returns npos, replace throws out_of_range,
    // so a changed fixture fails loudly.
    body.replace(body.find(from), from.size(), to);
  };
  replace(R"("text":"Hello")", "\"text\":" + quoted);
  replace(R"("text":" there")", R"("text":"")");
  replace(R"("text":"!")", R"("text":"")");
  return body;
}

}  // namespace zedod::fakegateway
