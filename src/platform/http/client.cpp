// libcurl behind Client::Do and the streamed Body. One easy handle in one
// multi handle per request, driven on the caller's thread: the multi handle's
// poll also watches the context's cancel descriptor, so a cancellation wakes
// the wait at once. A Client's requests share one connection cache, except
// pinned ones (ClientOptions::pin), which each connect afresh. libcurl's
// functions come through curl_api.h, loaded by the first request: building a
// Client loads nothing.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/strconv.h"
#include "platform/http/addr_guard.h"
#include "platform/http/curl_api.h"
#include "platform/http/http.h"

namespace zedod::platform::http {

// Drive returns this one as it is. kErrInvalidURL and kErrCrossOriginRedirect are instead attached
// with WithCause beneath a message that names the particular URL or scheme, so callers should test
// the error chain and not the text.
const base::Error kErrReadDeadline = base::Error::Sentinel("read deadline exceeded");
const base::Error kErrInvalidURL = base::Error::Sentinel("invalid URL");
const base::Error kErrCrossOriginRedirect =
    base::Error::Sentinel("redirect to another origin refused");
const base::Error kErrClientUnavailable = base::Error::Sentinel("HTTP client unavailable");

namespace {

// Bytes a body buffers before the transfer is paused until the reader catches up.
constexpr std::size_t kPauseAt = 256 * 1024;

// ASCII only and independent of the locale: bytes outside A to Z, including those of UTF-8
// sequences, pass through unchanged. Schemes, hosts and header values are compared after this
// folding.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Go's url.Error operation: the method with only its first letter upper case.
std::string Operation(std::string_view method) {
  std::string op = Lower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = char(op[0] - 'a' + 'A');
  return op;
}

// An unset variable and one set to nothing both come back as an empty string, which is why
// EnvEither falls through to the second spelling in either case.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The first non-empty of the two spellings, upper case first.
std::string EnvEither(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

// An HTTP token: the letters, digits and !#$%&'*+-.^_`|~ of RFC 9110.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A body already held in memory. pos_ never passes bytes_.size(), so the subtraction in Read
// cannot wrap, and a Read at the end returns 0, the same end mark Transfer::Read gives. Nothing
// here waits, so the deadline has no effect.
class MemoryBodyImpl final : public Body {
 public:
  explicit MemoryBodyImpl(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  // Closing moves the position to the end: a later Read reports the end of the body, whereas a
  // closed Transfer reports an error.
  void Close() override { pos_ = bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Body> MemoryBody(std::string bytes) {
  return std::make_unique<MemoryBodyImpl>(std::move(bytes));
}

// Reads until a Read returns 0, which is the end of the body. When a Read fails, the bytes
// gathered before it stay in the result beside the error, so a caller must look at err before
// treating bytes as complete.
ReadAllResult ReadAll(Body& body) {
  ReadAllResult out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buf.data(), *n);
  }
}

// The connection cache, DNS cache and TLS sessions shared by a Client's
// transfers, made by its first request. `locks` guards the share's data, one
// mutex per kind; `made` guards `share` and `api`, which are set once.
struct Client::Shared {
  // A non-null share implies that Get has set api. Every Transfer holds a shared_ptr to this
  // object and closes its easy handle before letting go of it, so no transfer is still attached
  // here, even when a Body outlives its Client.
  ~Shared() {
    if (share != nullptr) api->share_cleanup(share);
  }
  // The share, made on the first call; null when libcurl could not make one
  // (each transfer then keeps its own caches).
  CURLSH* Get(const ZedodCurlApi& c) {
    // call_once lets concurrent first requests wait for one share. A failed share_init also counts
    // as done: it is not tried again, and later calls return null.
    std::call_once(made, [&] {
      api = &c;
      share = c.share_init();
      if (share == nullptr) return;
      c.share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
      c.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
      // libcurl hands this pointer back to Lock and Unlock, so the object must stay at one address
      // for as long as the share exists. The shared_ptr that owns it sees to that.
      c.share_setopt(share, CURLSHOPT_USERDATA, this);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share;
  }
  // The access kind, shared or single, is ignored: each lock is exclusive, which is stricter than
  // libcurl asks for and still correct.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[Index(data)].unlock();
  }
  // Clamps the kind to the last slot, so a value at or beyond CURL_LOCK_DATA_LAST cannot index
  // past the array. Lock and Unlock must map a kind the same way, or a mutex would be released
  // that was never taken.
  static std::size_t Index(curl_lock_data data) {
    return std::min<std::size_t>(static_cast<std::size_t>(data), CURL_LOCK_DATA_LAST - 1);
  }

  std::once_flag made;
  const ZedodCurlApi* api = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

// One request: the live transfer behind a Response's Body.
class Transfer final : public Body {
 public:
  // The cancel descriptor is read from the transfer's own copy of the context, not from the
  // argument, which has been moved from by then. This relies on ctx_ being declared before
  // cancel_fd_, since members are initialised in declaration order.
  Transfer(const ZedodCurlApi& c, std::shared_ptr<Client::Shared> shared, base::Context ctx)
      : c_(c), shared_(std::move(shared)), ctx_(std::move(ctx)), cancel_fd_(ctx_.CancelFd()) {}
  ~Transfer() override { Close(); }

  // Sets the transfer up; fails only when libcurl cannot.
  base::Status Start(const Request& request, const ClientOptions& options);
  // Drives the transfer until the final response head has arrived.
  base::Result<Response> AwaitHead(std::unique_ptr<Transfer> self);

  base::Result<std::size_t> Read(std::span<char> buf) override;
  // Only stored here; Drive looks at it when it is about to wait. Bytes already buffered are
  // therefore still returned after the deadline has passed, and since running out of time changes
  // no transfer state, a later deadline lets reading go on.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    deadline_ = deadline;
  }
  void Close() override;

 private:
  static std::size_t OnWrite(char* data, std::size_t, std::size_t n, void* self);
  static std::size_t OnHeader(char* data, std::size_t, std::size_t n, void* self);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* addr);
  static std::size_t OnUpload(char* data, std::size_t size, std::size_t n, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  // The URL's host (without brackets) and port, the scheme's default port
  // when it names none.
  base::Result<std::pair<std::string, std::string>> HostPortOf(const std::string& url) const;
  // Asks options.pin where the URL's host goes and hands libcurl that address.
  base::Status Pin(const std::string& url, const ClientOptions& options);

  std::size_t Pending() const { return buf_.size() - pos_; }
  // Runs the transfer until `ready()` holds or the transfer ends.
  template <class Ready>
  base::Status Drive(Ready ready);
  // Meant for a transfer that has ended with a result other than CURLE_OK; the text comes from
  // whichever source knows the cause best.
  base::Error TransferError() const;

  const ZedodCurlApi& c_;
  std::shared_ptr<Client::Shared> shared_;
  base::Context ctx_;
  // Negative when the context has no descriptor to watch; Drive then wakes often and asks the
  // context instead.
  int cancel_fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // A copy, because the options given to Start may be gone while the body is still being read:
  // DoPinned passes a local set for each hop.
  std::function<base::Status(const sockaddr*, socklen_t)> dial_guard_;
  // The only address a pinned transfer may connect to.
  std::optional<IP> pinned_;

  // Both handles are null before Start and again after Close, so Close can clean up a transfer
  // that failed halfway through its set-up.
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  // The request body, shared with the caller (never copied), and how much of
  // it libcurl has taken; a redirect or a resend on a fresh connection seeks
  // back to the start. A streamed body is read through `reader_`, opened
  // afresh by each seek to the start. Dropped once the answer's head has
  // come and every byte has gone: nothing sends it again after that.
  RequestBody upload_;
  std::unique_ptr<BodyReader> reader_;
  std::size_t upload_pos_ = 0;
  // Why reading a streamed body failed the transfer.
  std::optional<base::Error> upload_error_;
  // libcurl keeps using these two lists without copying them, so they are freed only after the
  // easy handle has been cleaned up.
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  // libcurl writes here for as long as the easy handle lives and also holds `this` for its
  // callbacks, so a Transfer must not move once started.
  char errbuf_[CURL_ERROR_SIZE] = {};
  // The refusal recorded by OnOpenSocket, which can return only a bad socket to libcurl and not
  // the reason.
  std::optional<base::Error> guard_error_;
  // Whether libcurl itself follows redirects; OnHeader needs it to tell a head that will be
  // replaced from the final one.
  bool follow_ = false;
  bool decoding_gzip_ = false;

  // The response head as it arrives (reset by each interim or redirect response).
  int status_code_ = 0;
  std::string reason_;
  Headers headers_;
  // Set by the blank line that ends the final head, or by the first body bytes. AwaitHead waits
  // for it.
  bool head_done_ = false;

  // Body bytes received but not yet read: those from pos_ to the end. Bytes before pos_ have been
  // handed out, and the buffer is emptied once all of it has been.
  std::string buf_;
  std::size_t pos_ = 0;
  // Set when OnWrite has refused a chunk. Only a Read that finds the buffer empty resumes the
  // transfer.
  bool paused_ = false;
  bool done_ = false;
  // Meaningful only once done_ is set.
  CURLcode result_ = CURLE_OK;
  bool closed_ = false;
};

// Checks the headers, then configures the easy handle and adds it to the multi handle. No request
// is sent yet: Drive does the network work. A failure at any step may simply return, since the
// destructor calls Close, which frees whatever had been made.
base::Status Transfer::Start(const Request& request, const ClientOptions& options) {
  for (const auto& [name, value] : request.headers.entries()) {
    if (!ValidHeaderName(name)) {
      return base::Fail(base::Error("net/http: invalid header field name " + base::Quote(name)));
    }
    // The length is given because the set contains a NUL, at which a plain literal would end. A CR
    // or LF would let a value start a header line of its own, and a NUL would cut the line short
    // when it is passed on as a C string.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Fail(
          base::Error("net/http: invalid header field value for " + base::Quote(name)));
    }
  }
  multi_ = c_.multi_init();
  easy_ = c_.easy_init();
  if (multi_ == nullptr || easy_ == nullptr) return base::Fail(base::Error("curl init failed"));

  c_.easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would not do in a process with
  // several threads.
  c_.easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  c_.easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  c_.easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  c_.easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c_.easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &OnWrite);
  c_.easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  c_.easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &OnHeader);
  c_.easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  // Without this, a proxy's answer to CONNECT would reach OnHeader as well, and its 200 with a
  // blank line would be taken for the final head.
  c_.easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.ca_pem.empty()) {
    // CURL_BLOB_COPY makes libcurl keep its own copy, since the options need not live as long as
    // the transfer.
    curl_blob ca{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_COPY};
    c_.easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &ca);
  }
  // A pinned transfer keeps its name-to-address entry to itself: in the
  // shared cache, a concurrent request for the same host could replace it.
  if (!options.pin) {
    if (CURLSH* share = shared_->Get(c_); share != nullptr) {
      c_.easy_setopt(easy_, CURLOPT_SHARE, share);
    }
  }
  // Zero leaves libcurl without an overall limit. The limit covers the whole transfer, including
  // the time the caller takes to read the body, and not just the wait for the head.
  if (options.timeout.count() > 0) {
    c_.easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (options.connect_timeout.count() > 0) {
    c_.easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  }
  follow_ = options.max_redirects > 0;
  c_.easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, follow_ ? 1L : 0L);
  if (follow_) c_.easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  // Proxies: an explicit value (possibly empty) keeps libcurl from reading the
  // environment its own way. A pinned transfer goes through the proxy only
  // when its client judges names it does not resolve (check_proxied) and the
  // proxy resolves them; otherwise it goes direct, to the pinned address.
  std::string proxy = ProxyFromEnvironment(request.url);
  const std::string no_proxy = EnvEither("NO_PROXY", "no_proxy");
  if (options.pin) {
    std::optional<std::pair<std::string, std::string>> target;
    if (!proxy.empty() && options.check_proxied && ProxyResolvesNames(proxy)) {
      auto hostport = HostPortOf(request.url);
      if (!hostport) return base::Fail(hostport.error());
      // A host on the no-proxy list leaves target empty and so takes the pinned, direct way below.
      if (!NoProxyMatches(hostport->first, no_proxy)) target = std::move(*hostport);
    }
    if (target) {
      // The proxy will resolve the name, so there is no address to pin; the client's check of the
      // host and port takes the place of Pin and must pass before anything is sent.
      if (auto st = options.check_proxied(ctx_, JoinHostPort(target->first, target->second));
          !st) {
        return st;
      }
      c_.easy_setopt(easy_, CURLOPT_NOPROXY, "");
    } else {
      proxy.clear();
      if (auto st = Pin(request.url, options); !st) return st;
    }
  }
  // The hook is needed for a pin even without a dial guard, since OnOpenSocket is where the pinned
  // address is enforced. On the proxied way pinned_ stays empty, and the guard sees the address of
  // the proxy.
  if (options.dial_guard || pinned_) {
    dial_guard_ = options.dial_guard;
    c_.easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    c_.easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  }

  c_.easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty() && !options.pin && !no_proxy.empty()) {
    c_.easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy.c_str());
  }

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (request.body) {
    // Read from the caller's buffer as it is sent: the transfer holds a
    // share of it for as long as it lives, so no copy is needed.
    upload_ = request.body;
    upload_pos_ = 0;
    if (upload_.streamed()) reader_ = upload_.source()->Open();
    // CURLOPT_POST chooses a request that sends a body through OnUpload; a custom method below
    // changes only the word in the request line. A PUT with a body is therefore set up as a POST
    // and then renamed.
    c_.easy_setopt(easy_, CURLOPT_POST, 1L);
    c_.easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_.size()));
    c_.easy_setopt(easy_, CURLOPT_READFUNCTION, &OnUpload);
    c_.easy_setopt(easy_, CURLOPT_READDATA, this);
    // libcurl needs a way back to the start when it has to send the body again. Without a seek
    // function such a resend would fail.
    c_.easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &OnSeek);
    c_.easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    if (method != "POST") c_.easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    c_.easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // HEAD needs its own option: named merely as a custom method, it would leave libcurl waiting
    // for a body that the answer's headers announce but that never comes.
    c_.easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    c_.easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Transparent gzip, as Go's transport does, unless the caller asked for an
  // encoding itself.
  if (!request.headers.Has("Accept-Encoding") && method != "HEAD") {
    c_.easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
    decoding_gzip_ = true;
  }

  // Exactly the caller's headers: an empty "Name:" removes one libcurl would add.
  auto append = [&](const std::string& line) {
    curl_slist* next = c_.slist_append(header_list_, line.c_str());
    if (next != nullptr) header_list_ = next;
  };
  for (const auto& [name, value] : request.headers.entries()) {
    // "Name;" is libcurl's way to send a header with an empty value. A header X-Empty with value
    // "" is appended as "X-Empty;", since "X-Empty:" would mean removal.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Left alone, libcurl would add an Accept of its own, an Expect: 100-continue for some uploads
  // and a form Content-Type for a POST. Each is removed unless the caller set it.
  if (!request.headers.Has("Accept")) append("Accept:");
  if (!request.headers.Has("Expect")) append("Expect:");
  if (request.body && !request.headers.Has("Content-Type")) append("Content-Type:");
  c_.easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

  if (c_.multi_add_handle(multi_, easy_) != CURLM_OK) {
    return base::Fail(base::Error("curl: cannot start the transfer"));
  }
  return base::Ok();
}

// `self` owns this very object. On success it moves into the response as its body; on an early
// return it is destroyed with the parameter, so the Transfer must not be touched after a failure.
base::Result<Response> Transfer::AwaitHead(std::unique_ptr<Transfer> self) {
  base::Status st = Drive([this] { return head_done_; });
  if (!st) return base::Fail(st.error());
  // A transfer can fail in the same Drive that completed the head. The response is still returned
  // then, and the failure shows up in Read once the buffered bytes have been read.
  if (!head_done_ && done_ && result_ != CURLE_OK) return base::Fail(TransferError());
  if (!head_done_ && status_code_ == 0) return base::Fail(base::Error("no response"));
  if (upload_pos_ == upload_.size()) {
    upload_.reset();
    reader_.reset();
    upload_pos_ = 0;
  }

  Response resp;
  resp.status_code = status_code_;
  // An answer may carry no reason phrase, as in HTTP/2; the standard text for the code then fills
  // in, so "HTTP/2 404" gives "404 Not Found". When neither exists, the status is the number
  // alone.
  std::string reason = reason_.empty() ? std::string(StatusText(status_code_)) : reason_;
  resp.status = std::to_string(status_code_) + (reason.empty() ? "" : " " + reason);
  // A copy: header lines arriving after this point, such as trailers, are added to headers_ but do
  // not reach the response.
  resp.headers = headers_;
  // The caller reads decoded bytes, so these two headers would describe something else. If 500
  // gzip bytes unpack to 2000, a Content-Length of 500 would make the caller stop early. They stay
  // when the caller asked for an encoding itself.
  if (decoding_gzip_ && Lower(TrimHeaderSpace(resp.headers.Get("Content-Encoding"))) == "gzip") {
    resp.headers.Del("Content-Encoding");
    resp.headers.Del("Content-Length");
  }
  char* effective = nullptr;
  if (c_.easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    // The pointer belongs to libcurl and ends with the handle, so the text is copied. After
    // redirects followed by libcurl, this is the address of the last request.
    resp.url = effective;
  }
  resp.body = std::move(self);
  return resp;
}

// The one place where the transfer makes progress; libcurl runs the callbacks inside these calls,
// on the caller's thread. An Ok return means that `ready` holds or that the transfer is over, and
// the caller must find out which. A condition that already holds returns at once, even if the
// context has been cancelled.
template <class Ready>
base::Status Transfer::Drive(Ready ready) {
  for (;;) {
    if (ready() || done_) return base::Ok();
    if (auto err = ctx_.Err()) return base::Fail(*err);
    int running = 0;
    CURLMcode mc = c_.multi_perform(multi_, &running);
    if (mc != CURLM_OK) return base::Fail(base::Error(c_.multi_strerror(mc)));
    int queued = 0;
    // The message belongs to libcurl and may not survive later calls, so its result is copied out
    // here.
    while (CURLMsg* msg = c_.multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Asked again because the callbacks may just have made it true; going on to the poll would
    // delay data that is already there.
    if (ready() || done_) return base::Ok();

    // With a cancel descriptor the poll wakes by itself, and 1000 ms is merely an upper bound.
    // Without one, a cancellation is noticed only by the check at the top of the loop, hence the
    // short 20 ms.
    int timeout_ms = cancel_fd_ >= 0 ? 1000 : 20;
    if (deadline_) {
      auto left = *deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return base::Fail(kErrReadDeadline);
      }
      // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the deadline. With
      // 5 ms left the wait is min(1000, 5) = 5 ms.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<long long>(timeout_ms, ms));
    }
    curl_waitfd extra{cancel_fd_, CURL_WAIT_POLLIN, 0};
    mc = c_.multi_poll(multi_, cancel_fd_ >= 0 ? &extra : nullptr, cancel_fd_ >= 0 ? 1 : 0,
                       timeout_ms, nullptr);
    if (mc != CURLM_OK) return base::Fail(base::Error(c_.multi_strerror(mc)));
  }
}

// The most specific cause comes first: a refusal by the pin or guard, or a failed body reader,
// would otherwise appear only as libcurl's general connect or abort error. libcurl's detailed
// message is preferred to the fixed text for the code.
base::Error Transfer::TransferError() const {
  if (guard_error_) return *guard_error_;
  if (upload_error_) return *upload_error_;
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : c_.easy_strerror(result_);
  return base::Error(text);
}

// Returns what is buffered at once, up to the size of `buf`, and drives the transfer only when
// nothing is. A result of 0 for a non-empty `buf` means that the body has ended.
base::Result<std::size_t> Transfer::Read(std::span<char> buf) {
  if (closed_) return base::Fail(base::Error("http: read on closed response body"));
  if (buf.empty()) return std::size_t{0};
  if (Pending() == 0 && paused_) {
    // Cleared before the call, since easy_pause may deliver the held data to OnWrite before it
    // returns, and OnWrite may set the flag again. Clearing it afterwards would lose that new
    // pause and leave the transfer stuck.
    paused_ = false;
    c_.easy_pause(easy_, CURLPAUSE_CONT);
  }
  if (Pending() == 0) {
    if (auto st = Drive([this] { return Pending() > 0; }); !st) return base::Fail(st.error());
  }
  // Still nothing after Drive means the transfer has ended. An answer cut off midway thus first
  // yields all the bytes received and only then its error.
  if (Pending() == 0) {
    if (result_ == CURLE_OK) return std::size_t{0};
    return base::Fail(TransferError());
  }
  std::size_t n = std::min(buf.size(), Pending());
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return n;
}

// May be called any number of times, and the destructor calls it too. The easy handle leaves the
// multi handle before either is cleaned up, as libcurl requires, and the lists go last because the
// easy handle refers to them.
void Transfer::Close() {
  if (closed_) return;
  closed_ = true;
  if (multi_ != nullptr && easy_ != nullptr) c_.multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) c_.easy_cleanup(easy_);
  if (multi_ != nullptr) c_.multi_cleanup(multi_);
  if (header_list_ != nullptr) c_.slist_free_all(header_list_);
  if (resolve_list_ != nullptr) c_.slist_free_all(resolve_list_);
  easy_ = nullptr;
  multi_ = nullptr;
  header_list_ = nullptr;
  resolve_list_ = nullptr;
  upload_.reset();
  reader_.reset();
  buf_.clear();
  pos_ = 0;
}

// The limit is tested before the chunk is added, so the buffer can exceed it by one chunk: with
// 262143 bytes pending, a chunk of 16384 is still taken and makes 278527. After a pause return
// libcurl keeps the refused chunk and delivers it again on resuming, so nothing is lost.
std::size_t Transfer::OnWrite(char* data, std::size_t, std::size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  if (self->Pending() >= kPauseAt) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (self->pos_ > 0 && self->pos_ == self->buf_.size()) {
    self->buf_.clear();
    self->pos_ = 0;
  }
  self->buf_.append(data, n);
  // Body bytes prove that the head is over, whatever OnHeader made of it.
  self->head_done_ = true;
  return n;
}

std::size_t Transfer::OnUpload(char* data, std::size_t size, std::size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  // The body may already have been dropped by AwaitHead; 0 tells libcurl that there is no more to
  // send.
  if (!self->upload_) return 0;
  const std::size_t left = self->upload_.size() - self->upload_pos_;
  if (!self->upload_.streamed()) {
    // Never more than libcurl's buffer or the rest of the body: with 70000 of 100000 bytes sent
    // and room for 65536, 30000 are copied.
    const std::size_t take = std::min(size * n, left);
    std::memcpy(data, self->upload_->data() + self->upload_pos_, take);
    self->upload_pos_ += take;
    return take;
  }
  // A streamed body must make exactly the bytes announced in Content-Length:
  // fewer or more would corrupt the request, so either fails it.
  if (left == 0) return 0;
  // Keeps the reason for TransferError, since the abort code alone says nothing about the cause.
  auto fail = [&](base::Error err) -> std::size_t {
    self->upload_error_ = base::Wrap(std::move(err), "request body");
    return CURL_READFUNC_ABORT;
  };
  if (self->reader_ == nullptr) return fail(base::Error("read after its end"));
  auto got = self->reader_->Read(std::span<char>(data, std::min(size * n, left)));
  if (!got) return fail(got.error());
  // At most `left` bytes were asked for, so this catches a reader that claims more than it was
  // given room for, before the position could pass the end.
  if (*got > left) return fail(base::Error("more bytes made than announced"));
  if (*got == 0) return fail(base::Error("fewer bytes made than announced"));
  if (*got == left) {
    // The last byte announced: a reader with more to give would have its
    // request cut short without a word.
    char more;
    auto extra = self->reader_->Read(std::span<char>(&more, 1));
    if (!extra) return fail(extra.error());
    if (*extra != 0) return fail(base::Error("more bytes made than announced"));
  }
  self->upload_pos_ += *got;
  return *got;
}

// Lets libcurl move to an earlier point of the body before sending it again. A body in memory only
// changes its position; a streamed one has to be opened afresh and read forward.
int Transfer::OnSeek(void* self_ptr, curl_off_t offset, int origin) {
  auto* self = static_cast<Transfer*>(self_ptr);
  if (!self->upload_) return CURL_SEEKFUNC_CANTSEEK;
  const auto size = static_cast<curl_off_t>(self->upload_.size());
  curl_off_t base = 0;
  if (origin == SEEK_CUR) base = static_cast<curl_off_t>(self->upload_pos_);
  if (origin == SEEK_END) base = size;
  // Refuses positions before the start or past the end. With 40 bytes sent, moving back 50 from
  // the current position fails, because -50 is less than -40.
  if (offset < -base || base + offset > size) return CURL_SEEKFUNC_FAIL;
  const auto to = static_cast<std::size_t>(base + offset);
  if (self->upload_.streamed() && to != self->upload_pos_) {
    // Made front to back only: start again and pass over what comes before.
    self->reader_ = self->upload_.source()->Open();
    self->upload_pos_ = 0;
    std::array<char, 16 * 1024> skip;
    // Reads and throws away up to the target: a move to 40000 with full reads takes 16384, 16384
    // and 7232 bytes. A reader that ends or fails before that fails the seek.
    while (self->upload_pos_ < to) {
      auto got = self->reader_->Read(
          std::span<char>(skip.data(), std::min(skip.size(), to - self->upload_pos_)));
      if (!got || *got == 0) return CURL_SEEKFUNC_FAIL;
      self->upload_pos_ += *got;
    }
  }
  self->upload_pos_ = to;
  return CURL_SEEKFUNC_OK;
}

// Called by libcurl once per header line. A status line starts a new head and discards the one
// before, a blank line ends it, and the lines between are collected; one that SplitHeaderLine
// cannot split is skipped.
std::size_t Transfer::OnHeader(char* data, std::size_t, std::size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    self->headers_ = Headers();
    self->reason_.clear();
    self->status_code_ = 0;
    // find returns npos when the line has no space; min turns that into an empty rest, where
    // substr would throw. "HTTP/1.1 404 Not Found" leaves "404 Not Found", which splits into 404
    // and the reason.
    std::string_view rest = line.substr(std::min(line.size(), line.find(' ')));
    rest = TrimHeaderSpace(rest);
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      self->status_code_ = self->status_code_ * 10 + (rest[i] - '0');
      ++i;
    }
    self->reason_ = std::string(TrimHeaderSpace(rest.substr(i)));
    return n;
  }
  if (TrimHeaderSpace(line).empty()) {
    int code = self->status_code_;
    bool interim = code >= 100 && code < 200;
    // Only a redirect that libcurl will follow is passed over. Without a Location, or with follow_
    // off as on the hops of DoPinned, a 302 is itself the final answer.
    bool followed = self->follow_ &&
                    (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                    self->headers_.Has("Location");
    if (!interim && !followed) self->head_done_ = true;
    return n;
  }
  if (auto field = SplitHeaderLine(line)) self->headers_.Add(field->name, field->value);
  return n;
}

// Runs before each connection is opened, with the address libcurl is about to use, so both checks
// judge the real target and not a name. Returning a bad socket stops that attempt.
curl_socket_t Transfer::OnOpenSocket(void* self_ptr, curlsocktype, curl_sockaddr* addr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  if (self->pinned_) {
    auto ip = IP::FromSockaddr(&addr->addr, addr->addrlen);
    if (!ip || !(*ip == *self->pinned_)) {
      self->guard_error_ = base::Error("connection to an address other than the checked " +
                                       self->pinned_->String() + " refused");
      return CURL_SOCKET_BAD;
    }
  }
  if (self->dial_guard_) {
    base::Status ok = self->dial_guard_(&addr->addr, addr->addrlen);
    if (!ok) {
      self->guard_error_ = ok.error();
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec keeps the connection from being inherited by programs this process starts.
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Every piece libcurl returns is copied and then freed, and each step runs only if the one before
// succeeded, so `rc` holds the first failure. For an https URL without a port the second value is
// "443".
base::Result<std::pair<std::string, std::string>> Transfer::HostPortOf(
    const std::string& url) const {
  CURLU* u = c_.url();
  if (u == nullptr) return base::Fail(base::Error("curl init failed"));
  std::string host, port;
  CURLUcode rc = c_.url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* part = nullptr;
  if (rc == CURLUE_OK) rc = c_.url_get(u, CURLUPART_HOST, &part, 0);
  if (rc == CURLUE_OK) {
    host = part;
    c_.free(part);
    rc = c_.url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT);
  }
  if (rc == CURLUE_OK) {
    port = part;
    c_.free(part);
  }
  c_.url_cleanup(u);
  if (rc != CURLUE_OK) return base::Fail(base::Error(c_.url_strerror(rc)));
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  return std::pair{bracketed ? host.substr(1, host.size() - 2) : host, port};
}

// Leaves pinned_ set on success, which makes Start install OnOpenSocket. The resolve entry sends
// libcurl to the address while the URL, and with it the Host header and the certificate check,
// keeps the name.
base::Status Transfer::Pin(const std::string& url, const ClientOptions& options) {
  auto hostport = HostPortOf(url);
  if (!hostport) return base::Fail(hostport.error());
  const auto& [bare, port] = *hostport;
  auto where = options.pin(ctx_, JoinHostPort(bare, port));
  if (!where) return base::Fail(where.error());
  pinned_ = IP::Parse(*where);
  if (!pinned_)
    return base::Fail(
        base::Error("pinned address " + base::Quote(*where) + " is not an IP address"));
  // A literal host is dialled as written; the check above has judged it, and
  // OnOpenSocket refuses anything but the pinned address.
  if (IP::Parse(bare)) return base::Ok();
  // IPv6 addresses contain colons themselves, so they need brackets in an entry whose parts are
  // separated by colons.
  std::string addr = pinned_->Is4() ? pinned_->String() : "[" + pinned_->String() + "]";
  resolve_list_ = c_.slist_append(nullptr, (Lower(bare) + ":" + port + ":" + addr).c_str());
  if (resolve_list_ == nullptr) return base::Fail(base::Error("curl: out of memory"));
  c_.easy_setopt(easy_, CURLOPT_RESOLVE, resolve_list_);
  return base::Ok();
}

// Whether a request can be made of `url` at all: it parses and names http or
// https. Fails with kErrInvalidURL in the chain.
base::Status CheckURL(const ZedodCurlApi& c, const std::string& url) {
  // The URL is passed on as a C string, so anything after a NUL would be silently ignored and a
  // different URL requested from the one given.
  if (url.find('\0') != std::string::npos) {
    return base::Fail(base::Error("invalid URL: a NUL byte").WithCause(kErrInvalidURL, false));
  }
  CURLU* u = c.url();
  if (u == nullptr) return base::Fail(base::Error("curl init failed"));
  std::string scheme;
  // Lets foreign schemes parse, so that they get the clearer "unsupported protocol scheme" message
  // below instead of a general parse error.
  CURLUcode rc = c.url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* part = nullptr;
  if (rc == CURLUE_OK) rc = c.url_get(u, CURLUPART_SCHEME, &part, 0);
  if (rc == CURLUE_OK) {
    scheme = Lower(part);
    c.free(part);
  }
  c.url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Error(std::string("invalid URL: ") + c.url_strerror(rc))
                          .WithCause(kErrInvalidURL, false));
  }
  if (scheme != "http" && scheme != "https") {
    return base::Fail(base::Error("unsupported protocol scheme " + base::Quote(scheme))
                          .WithCause(kErrInvalidURL, false));
  }
  return base::Ok();
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The host in lower case, with any port left out, for DoPinned's comparison between hops; empty
// when the URL cannot be parsed or libcurl is unavailable.
std::string HostOf(const std::string& url) {
  const auto& api = Curl();
  if (!api) return {};
  const ZedodCurlApi& c = **api;
  CURLU* u = c.url();
  if (u == nullptr) return {};
  std::string host;
  char* part = nullptr;
  if (c.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      c.url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = Lower(part);
    c.free(part);
  }
  c.url_cleanup(u);
  return host;
}

}  // namespace

Client::Client(ClientOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

Client::~Client() = default;

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  // Only these requests need their redirects handled in this class. With max_redirects at 0 there
  // is nothing to follow, and a pinned client goes straight to DoOnce.
  if ((options_.pin || request.same_origin_redirects_only) && options_.max_redirects > 0) {
    return DoPinned(ctx, request);
  }
  return DoOnce(ctx, request, options_);
}

// Makes one Transfer and waits for its head. Failures are reported in the form of Go's client,
// such as Get "url": cause, with the URL passed through RedactURL first.
base::Result<Response> Client::DoOnce(const base::Context& ctx, const Request& request,
                                      const ClientOptions& options) const {
  std::string op = Operation(request.method.empty() ? "GET" : request.method);
  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Wrap(err, op + " \"" + RedactURL(request.url) + "\""));
  };
  const auto& api = Curl();
  if (!api) return fail(api.error());
  if (auto st = CheckURL(**api, request.url); !st) return fail(st.error());
  auto transfer = std::make_unique<Transfer>(**api, shared_, ctx);
  // Kept because ownership moves into AwaitHead in the same call that needs the object.
  Transfer* t = transfer.get();
  if (auto st = t->Start(request, options); !st) return fail(st.error());
  auto resp = t->AwaitHead(std::move(transfer));
  if (!resp) return fail(resp.error());
  return resp;
}

// Redirects of a pinned client or of a request whose credentials stay with
// their origin, followed here so that each hop is checked before its
// connection: Go's rules for the method and body, sensitive headers dropped
// when the host changes, and the overall time-out shared by all hops.
base::Result<Response> Client::DoPinned(const base::Context& ctx, const Request& request) const {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options_.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + options_.timeout;
  // A working copy: the method, body, headers and URL change from hop to hop while the caller's
  // request stays as it was.
  Request req = request;
  for (int hops = 0;; ++hops) {
    ClientOptions hop = options_;
    // Makes every redirect come back here as a plain response instead of being followed by libcurl
    // without a check.
    hop.max_redirects = 0;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      // Never below 1 ms, since Start takes 0 to mean no limit. With 30 s in all and 12 s used,
      // the next hop gets 18 s; with the time used up it gets 1 ms and soon times out.
      hop.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    auto resp = DoOnce(ctx, req, hop);
    if (!resp || !IsRedirect(resp->status_code) || !resp->headers.Has("Location")) return resp;
    std::string op = Operation(req.method.empty() ? "GET" : req.method);
    auto fail = [&](std::string why) {
      resp->body->Close();
      return base::Fail(base::Error(op + " \"" + RedactURL(req.url) + "\": " + why));
    };
    // Tested after the answer, so max_redirects counts redirects and not requests: with 3, up to
    // four requests are made, and a redirect in the fourth answer fails.
    if (hops == options_.max_redirects) {
      return fail("stopped after " + std::to_string(options_.max_redirects) + " redirects");
    }
    auto next = ResolveReference(req.url, resp->headers.Get("Location"));
    if (!next)
      return fail("failed to parse Location header " + base::Quote(resp->headers.Get("Location")));
    if (request.same_origin_redirects_only && OriginOf(*next) != OriginOf(req.url)) {
      resp->body->Close();
      return base::Fail(base::Error(op + " \"" + RedactURL(req.url) +
                                    "\": redirect to another origin refused: " + RedactURL(*next))
                            .WithCause(kErrCrossOriginRedirect, false));
    }
    // The redirect's own body is not read; closing it ends this transfer before the next one
    // starts.
    resp->body->Close();
    int code = resp->status_code;
    // The request becomes a GET without a body, so the headers that described the body must go
    // too. With 307 and 308 the method and body are kept and sent again.
    if ((code == 301 || code == 302 || code == 303) && req.method != "GET" &&
        req.method != "HEAD") {
      req.method = "GET";
      req.body.reset();
      req.headers.Del("Content-Type");
      req.headers.Del("Content-Length");
    }
    if (HostOf(*next) != HostOf(req.url)) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        // Removed from the working copy, so they stay away on all later hops, even if one leads
        // back to the first host.
        req.headers.Del(name);
      }
    }
    req.url = *next;
  }
}

// Scheme, lower-case host and port, with the default port written out, so that an https URL with
// and without ":443" gives the same text. Empty when the URL lacks one of the three or does not
// parse.
std::optional<std::string> OriginOf(std::string_view url) {
  const auto& api = Curl();
  if (!api) return std::nullopt;
  const ZedodCurlApi& c = **api;
  CURLU* u = c.url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (c.url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    // All three start as null so that the frees below can run whichever of the calls failed.
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (c.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        c.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        c.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Lower(scheme) + "://" + Lower(host) + ":" + port;
    }
    c.free(scheme);
    c.free(host);
    c.free(port);
  }
  c.url_cleanup(u);
  return out;
}

// The proxy for this URL's scheme, or empty for a direct connection. NO_PROXY is not considered
// here; Start deals with it separately.
std::string ProxyFromEnvironment(std::string_view url) {
  const auto& api = Curl();
  if (!api) return {};
  const ZedodCurlApi& c = **api;
  CURLU* u = c.url();
  if (u == nullptr) return {};
  std::string scheme, host;
  if (c.url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (c.url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      scheme = Lower(part);
      c.free(part);
    }
    if (c.url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = Lower(part);
      c.free(part);
    }
  }
  c.url_cleanup(u);
  // inet_pton does not accept the brackets that an IPv6 host has in a URL.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Loopback targets are always reached directly.
  if (host == "localhost") return {};
  in_addr v4{};
  // The whole 127 block counts as loopback: in host order the top byte of the address is its first
  // number.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return {};
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return {};

  if (scheme == "https") return EnvEither("HTTPS_PROXY", "https_proxy");
  if (scheme == "http") return EnvEither("HTTP_PROXY", "http_proxy");
  return {};
}

// Entries are separated by commas or spaces, and runs of separators give empty entries, which are
// skipped. An entry matches the host itself and its subdomains, with or without a leading dot; "*"
// matches every host. An empty host never matches.
bool NoProxyMatches(std::string_view host, std::string_view no_proxy) {
  const std::string name = Lower(host);
  if (name.empty()) return false;
  size_t at = 0;
  while (at <= no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", ", at);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = Lower(no_proxy.substr(at, end - at));
    at = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    // The character before the suffix must be a dot: for entry "corp.test", "a.corp.test" has one
    // at 11 - 9 - 1 = 1 and matches, while "xcorp.test" has an x at 0 and does not.
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Plain socks4 and socks5 have libcurl resolve the name on this side, so they give false, and
// Start then sends a pinned request direct.
bool ProxyResolvesNames(std::string_view proxy) {
  const size_t sep = proxy.find("://");
  if (sep == std::string_view::npos) return true;  // libcurl's default: HTTP
  const std::string scheme = Lower(proxy.substr(0, sep));
  return scheme == "http" || scheme == "https" || scheme == "socks4a" || scheme == "socks5h";
}

// Setting a second URL on a handle that already holds one makes libcurl resolve it against the
// first: path "/a/c" with location "d" becomes "/a/d", while an absolute location replaces
// everything. Empty when either does not parse.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& location,
                                            bool any_scheme) {
  const auto& api = Curl();
  if (!api) return std::nullopt;
  const ZedodCurlApi& c = **api;
  CURLU* u = c.url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (c.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      c.url_set(u, CURLUPART_URL, location.c_str(), any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0) ==
          CURLUE_OK) {
    char* full = nullptr;
    if (c.url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      out = full;
      c.free(full);
    }
  }
  c.url_cleanup(u);
  return out;
}

// The host as libcurl returns it, without folding its case or removing IPv6 brackets, unlike the
// other helpers here.
base::Result<std::string> URLHost(const std::string& url) {
  const auto& api = Curl();
  if (!api) return base::Fail(api.error());
  const ZedodCurlApi& c = **api;
  CURLU* u = c.url();
  if (u == nullptr) return base::Fail(base::Error("out of memory"));
  CURLUcode rc = c.url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string host;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    rc = c.url_get(u, CURLUPART_HOST, &part, 0);
    if (rc == CURLUE_OK) {
      host = part;
      c.free(part);
    }
  }
  c.url_cleanup(u);
  // A URL without a host is not an error but gives an empty string, so callers that need a host
  // must check for that.
  if (rc == CURLUE_NO_HOST) return std::string();
  if (rc != CURLUE_OK) return base::Fail(base::Error(c.url_strerror(rc)));
  return host;
}

}  // namespace zedod::platform::http
