/*
 * Answers the browser's redirect on one background thread and passes the outcome to the login
 * through a channel. Each accepted connection becomes a Session, which reads one request, has
 * Impl::Answer judge it, writes the response and closes. Once the thread runs, the acceptor and
 * the sessions are used there alone, so Shutdown posts its work to it and then joins. Pending
 * operations own their Session; the list holds only weak references.
 */
#include "cli/auth/callback_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>

#include "base/html_escape.h"
#include "platform/http/urlform.h"
#include "platform/os/spawn.h"

namespace zedod::cli::auth {

using platform::http::ParseQuery;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Set once per connection and not renewed for the write, so it also bounds how long Shutdown waits
// for an answer in progress.
constexpr auto kHeadReadLimit = std::chrono::seconds(10);
constexpr std::uint32_t kMaxHeadBytes = 16 * 1024;

constexpr std::string_view kLogo =
    "<svg class=\"logo\" viewBox=\"0 0 48 48\" width=\"48\" height=\"48\" aria-label=\"Zedod\">"
    "<rect width=\"48\" height=\"48\" rx=\"10\" fill=\"#f97316\"/>"
    "<path d=\"M14 15h20L16 33h18\" stroke=\"#fff\" stroke-width=\"4\" fill=\"none\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";

// The arguments go into the markup as they are, so text from outside must be escaped by the
// caller, as LoginFailurePage does with its description.
std::string Page(std::string_view title, std::string_view icon_color, std::string_view icon_path,
                 std::string_view headline, std::string_view message) {
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + std::string(title) + "</title>\n<style>\n";
  page +=
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#0b0b0f;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;"
      "color:#f4f4f5}\n"
      ".card{background:#18181b;border-radius:16px;padding:40px 32px;max-width:420px;"
      "text-align:center;box-shadow:0 10px 40px rgba(0,0,0,.5)}\n"
      ".icon{width:64px;height:64px;border-radius:50%;margin:24px auto 16px;display:flex;"
      "align-items:center;justify-content:center}\n"
      "h1{font-size:22px;margin:0 0 8px}\np{color:#a1a1aa;margin:0 0 24px;line-height:1.5}\n"
      ".divider{width:40px;height:3px;background:#f97316;margin:0 auto 16px;border-radius:2px}\n"
      ".brand{font-size:11px;letter-spacing:.2em;color:#71717a;text-transform:uppercase}\n";
  page += "</style>\n</head>\n<body>\n<div class=\"card\">\n";
  page += kLogo;
  page += "\n<div class=\"icon\" style=\"background:" + std::string(icon_color) + "\">";
  page += "<svg viewBox=\"0 0 24 24\" width=\"32\" height=\"32\"><path d=\"" +
          std::string(icon_path) +
          "\" stroke=\"#fff\" stroke-width=\"3\" fill=\"none\" stroke-linecap=\"round\" "
          "stroke-linejoin=\"round\"/></svg></div>\n";
  page += "<h1>" + std::string(headline) + "</h1>\n<p>" + std::string(message) + "</p>\n";
  page += "<div class=\"divider\"></div>\n<div class=\"brand\">Zedod Code</div>\n";
  page += "</div>\n</body>\n</html>\n";
  return page;
}

}  // namespace

std::string LoginSuccessPage() {
  return Page("Zedod Code - Login Successful", "#f97316", "M5 12l5 5 9-10", "Login Successful",
              "You can close this window and return to the terminal.");
}

std::string LoginFailurePage(std::string_view description) {
  return Page("Zedod Code - Login Failed", "#dc2626", "M6 6l12 12M18 6L6 18", "Login Failed",
              base::EscapeHTML(description) + " Please try again from the terminal.");
}

struct CallbackServer::Impl {
  // Handlers capture shared_from_this(), so a session lives until its last pending operation ends.
  // It must already be owned by a shared_ptr when Read is called.
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& owner, tcp::socket socket) : owner(owner), stream(std::move(socket)) {}
    Impl& owner;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<bhttp::request_parser<bhttp::empty_body>> parser;
    bhttp::response<bhttp::string_body> response;
    bool writing = false;

    void Read() {
      parser.emplace();
      parser->header_limit(kMaxHeadBytes);
      stream.expires_after(kHeadReadLimit);
      bhttp::async_read(
          stream, buffer, *parser,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
      if (ec) {
        Close();
        return;
      }
      response = owner.Answer(parser->get());
      response.keep_alive(false);
      response.prepare_payload();
      writing = true;
      bhttp::async_write(stream, response,
                         [self = shared_from_this()](beast::error_code, std::size_t) {
                           self->writing = false;
                           self->Close();
                         });
    }

    void Close() {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
    }
  };

  // Judges a request by its query alone; method and path play no part. With the state "s1",
  // "/?code=abc&state=s1" delivers the code abc and gets the success page, "/favicon.ico" gets
  // 404, and "/?code=abc&state=s2" gets 400 without a delivery.
  bhttp::response<bhttp::string_body> Answer(const bhttp::request<bhttp::empty_body>& req) {
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    std::string_view target(req.target().data(), req.target().size());
    const std::size_t q = target.find('?');
    auto query =
        ParseQuery(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    const auto get = [&](const char* key) {
      auto it = query.find(key);
      return it == query.end() ? std::string() : it->second;
    };
    const std::string code = get("code");
    const std::string error = get("error");
    if (code.empty() && error.empty()) {
      res.result(bhttp::status::not_found);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
      return res;
    }
    // `get` gives an empty string for a missing key, so presence is tested apart: otherwise a
    // missing parameter would match an empty state.
    if (query.find("state") == query.end() || get("state") != state) {
      res.result(bhttp::status::bad_request);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Invalid login state. Please start the login again from the terminal.\n";
      return res;
    }
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    // An error wins when a request carries both parameters.
    if (!error.empty()) {
      const std::string description = get("error_description");
      // Both branches share one flag, so an error and a code cannot both be delivered. The error
      // "access_denied" with the description "User refused" is delivered as "access_denied: User
      // refused", while the page shows only the description.
      std::call_once(delivered, [&] {
        (void)results->TrySend(CallbackResult{.error = base::Error(error + ": " + description)});
      });
      res.body() = LoginFailurePage(description);
      return res;
    }
    std::call_once(delivered, [&] { (void)results->TrySend(CallbackResult{.code = code}); });
    res.body() = LoginSuccessPage();
    return res;
  }

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed by Shutdown
      platform::os::SetCloseOnExec(socket.native_handle());
      auto session = std::make_shared<Session>(*this, std::move(socket));
      // Drops finished sessions on each accept, so the list does not grow with every connection
      // served.
      sessions.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
      sessions.push_back(session);
      session->Read();
      // One accept operation takes one connection, so the next is queued here; after an error the
      // chain ends.
      Accept();
    });
  }

  std::string state;
  std::uint16_t port = 0;
  std::shared_ptr<base::Channel<CallbackResult>> results;
  std::once_flag delivered;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::list<std::weak_ptr<Session>> sessions;  // touched on the io thread only
  // Declared after the io context, the acceptor and the session list, so it is destroyed, and
  // thereby joined, before them.
  std::jthread thread;
  std::mutex shutdown_mu;  // serialises Shutdown
  bool stopped = false;    // guarded by shutdown_mu
};

base::Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(std::string state,
                                                                    std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->state = std::move(state);
  impl->port = port;
  impl->results = std::make_shared<base::Channel<CallbackResult>>(1);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Keeps programs started by this process from inheriting the listening socket and holding the
  // port.
  if (!ec) platform::os::SetCloseOnExec(impl->acceptor.native_handle());
  // Must come before bind to have an effect; it lets a new login listen while connections of an
  // earlier one linger in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return base::Fail(
        base::Errorf("failed to start callback server on port {} (is it already in use?): {}", port,
                     ec.message()));
  }
  // Queued before the thread starts, since io.run() returns at once when it has no work.
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] { raw->io.run(); });
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

// impl_ is declared before results_ and so is initialised first, which reading impl_->results
// relies on.
CallbackServer::CallbackServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), results_(impl_->results) {}

CallbackServer::~CallbackServer() { Shutdown(); }

std::string CallbackServer::RedirectURI() const {
  return "http://localhost:" + std::to_string(impl_->port);
}

void CallbackServer::Shutdown() {
  // Held through the join, so a second caller returns only once the thread has ended. Must not be
  // called on the server thread, which cannot join itself.
  std::lock_guard lock(impl_->shutdown_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  Impl* impl = impl_.get();
  // Closing the acceptor ends the pending accept with an error, and closing idle sessions ends
  // their reads. Once the running writes finish, io.run() has no work left and the join returns.
  asio::post(impl->io, [impl] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& weak : impl->sessions) {
      if (auto s = weak.lock(); s && !s->writing) s->Close();
    }
  });
  if (impl->thread.joinable()) impl->thread.join();
}

}  // namespace zedod::cli::auth
