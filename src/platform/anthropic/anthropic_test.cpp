/*
 * Exercises the Messages API client at three levels: pure functions checked against tables of
 * inputs and expected results, stream events decoded and then folded into a message, and whole
 * calls over loopback connections. The encoding and decoding tests often run two routes over the
 * same input, such as a body encoded at once and one made as it is sent, and require the same
 * outcome. The call tests count attempts in a middleware, so retries show as a number. Their
 * servers and counters are locals declared before the client that refers to them, which keeps them
 * alive for as long as it can use them.
 */
#include "platform/anthropic/anthropic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fakegateway/fake_gateway.h"
#include "platform/anthropic/delta.h"

namespace zedod::platform::anthropic {
namespace {

using namespace std::chrono_literals;

TEST(AnthropicTest, MessagesURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "https://api.anthropic.com/v1/messages"},
      {"http://h:1/code/api", "http://h:1/code/api/v1/messages"},
      {"http://h:1/code/api/", "http://h:1/code/api/v1/messages"},
      {"http://h:1", "http://h:1/v1/messages"},
      {"http://h:1/p?q=1#f", "http://h:1/p/v1/messages"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(MessagesURL(base), want) << base;
}

// The random fraction is an argument of RetryDelay, so each expected wait is an exact value.
TEST(AnthropicTest, RetryDelay) {
  RetryPolicy policy;  // 500 ms doubling, at most 8 s
  http::Headers none;
  EXPECT_EQ(RetryDelay(policy, 0, nullptr, 0), 500ms);
  EXPECT_EQ(RetryDelay(policy, 1, &none, 0), 1000ms);
  // The full wait for attempt 1 is 500 * 2 = 1000 ms. Taking off 0.999 of a quarter leaves 750.25
  // ms, and the expected value has the fraction dropped.
  EXPECT_EQ(RetryDelay(policy, 1, &none, 0.999), 750ms);  // at most a quarter less
  // Uncapped, attempt 9 would wait 500 * 2^9 = 256000 ms.
  EXPECT_EQ(RetryDelay(policy, 9, &none, 0), 8000ms);
  struct Case {
    std::string name, value;
    std::chrono::milliseconds want;
  };
  // Each case runs as attempt 1 with no random part, where the policy's own wait is 1000 ms. An
  // expected 1000 ms therefore means that the header was ignored, and the accepted values are
  // chosen to differ from it. "1e400" is beyond the range of a double.
  const std::vector<Case> cases = {
      {"retry-after-ms", "250", 250ms},
      {"retry-after", "2", 2000ms},
      {"retry-after", "0.5", 500ms},
      {"retry-after", "61", 1000ms},  // beyond a minute: our own backoff
      {"retry-after", "-1", 1000ms},
      {"retry-after", "Wed, 21 Oct", 1000ms},  // dates are not read
      {"retry-after-ms", "1e400", 1000ms},
  };
  for (const Case& c : cases) {
    http::Headers h;
    h.Set(c.name, c.value);
    EXPECT_EQ(RetryDelay(policy, 1, &h, 0), c.want) << c.name << ": " << c.value;
  }
}

// Events of a small stream folded one by one.
TEST(AnthropicTest, AccumulateAndEncode) {
  Message m;
  // Decodes one payload and folds it into the shared m, so the calls below must keep the order of
  // a real stream. The fold's status is returned for the caller to assert on.
  auto apply = [&](std::string_view name, std::string_view data) {
    auto e = DecodeStreamEvent(name, data);
    EXPECT_TRUE(e.has_value()) << name;
    return Accumulate(m, *e);
  };
  // The null cache count must be accepted and read as 0, as the encoded message at the end shows.
  ASSERT_TRUE(apply("message_start",
                    R"({"message":{"id":"m1","role":"assistant","model":"x","content":[],)"
                    R"("usage":{"input_tokens":4,"cache_read_input_tokens":null}}})"));
  // The empty "input" of the start event is only a placeholder: once deltas arrive, their joined
  // text is what gets written.
  ASSERT_TRUE(
      apply("content_block_start",
            R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})"));
  // The gathered input is now {"b": 1, which is not a complete JSON value.
  ASSERT_TRUE(
      apply("content_block_delta",
            R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"b\": 1,"}})"));
  // Cut off mid-input: the message cannot be written as JSON.
  EXPECT_FALSE(EncodeMessage(m).has_value());
  // Joined to the first piece, this gives {"b": 1, "a": 2}, and the same message can be encoded
  // again.
  ASSERT_TRUE(
      apply("content_block_delta",
            R"({"index":0,"delta":{"type":"input_json_delta","partial_json":" \"a\": 2}"}})"));
  // Only output_tokens is carried here, so the input_tokens of 4 from message_start must survive
  // the fold.
  ASSERT_TRUE(apply("message_delta",
                    R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"));
  auto json = EncodeMessage(m);
  ASSERT_TRUE(json.has_value()) << json.error().What();
  // The tool input is compacted but keeps "b" before "a" as it was streamed, while the members of
  // the block around it come out in sorted order. An empty stop_sequence is written as null.
  EXPECT_EQ(*json,
            R"({"id":"m1","type":"message","role":"assistant","model":"x","content":[)"
            R"({"id":"t","input":{"b":1,"a":2},"name":"n","type":"tool_use"}],)"
            R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":4,)"
            R"("output_tokens":9,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})");

  struct Bad {
    std::string name, data, error;
  };
  // These payloads are all JSON objects, so decoding accepts them and the failure has to come from
  // Accumulate. 1e30 is a number but does not fit an int64_t.
  const std::vector<Bad> bad = {
      {"content_block_stop", R"({"index":-1})",
       "received event of type content_block_stop but there was no content block at index -1"},
      {"message_start", R"({"message":[]})", "message_start: message is not an object"},
      {"message_start", R"({})", "message_start without a message"},
      {"message_delta", R"({"usage":{"output_tokens":"9"}})",
       "message_delta: usage: output_tokens is not an integer"},
      {"message_delta", R"({"usage":{"output_tokens":1e30}})",
       "message_delta: usage: output_tokens is not an integer"},
  };
  for (const Bad& b : bad) {
    // A new message for each case has no content blocks and carries nothing over from the case
    // before.
    Message fresh;
    auto e = DecodeStreamEvent(b.name, b.data);
    ASSERT_TRUE(e.has_value());
    auto st = Accumulate(fresh, *e);
    ASSERT_FALSE(st.has_value()) << b.data;
    EXPECT_EQ(st.error().What(), b.error);
  }
  EXPECT_FALSE(DecodeStreamEvent("ping", "[1]").has_value());
  // The explicit length of 8 takes in the NUL after the seven bytes of {"a":1}. Bytes after the
  // value must fail the payload even when they are NUL.
  EXPECT_FALSE(DecodeStreamEvent("ping", std::string("{\"a\":1}\0", 8)).has_value());
}

// Deltas, the bulk of a stream, read as the full decoder reads any payload:
// the last of a repeated member, odd numbers, invalid UTF-8 and lone
// surrogates, members of the wrong type.
TEST(AnthropicTest, DecodeDeltaEvents) {
  struct Case {
    std::string data;
    int64_t index;
    std::string delta_type, delta_text;
  };
  const std::vector<Case> cases = {
      {R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"hi"}})", 2,
       "text_delta", "hi"},
      {R"( {"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"p\": \"\u00e9\n"}} )",
       1, "input_json_delta", "{\"p\": \"\xc3\xa9\n"},
      {R"({"index":0,"delta":{"type":"thinking_delta","thinking":"a","type":"signature_delta",)"
       R"("signature":"s"},"index":3})",
       3, "signature_delta", "s"},
      {"{\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\xff\"}}", 0, "text_delta",
       "a\xef\xbf\xbd"},
      {R"({"index":0,"delta":{"type":"text_delta","text":"\ud800!"}})", 0, "text_delta",
       "\xef\xbf\xbd!"},
      {R"({"index":1.0,"delta":{"type":"thinking_delta","thinking":7}})", 0, "thinking_delta", ""},
      {R"({"index":-4,"delta":{"type":"text_delta"}})", -4, "text_delta", ""},
      {R"({"index":5,"delta":{"type":"citations_delta","citation":{}}})", 5, "citations_delta", ""},
      {R"({"index":5,"delta":"text_delta"})", 5, "", ""},
      {R"({"index":6})", 6, "", ""},
      {R"({"index":7,"delta":{"type":"text_delta","text":")" + std::string(100'000, 'y') + "\"}}",
       7, "text_delta", std::string(100'000, 'y')},
  };
  for (const Case& c : cases) {
    auto e = DecodeStreamEvent("content_block_delta", c.data);
    ASSERT_TRUE(e.has_value()) << c.data;
    EXPECT_EQ(e->type, "content_block_delta");
    EXPECT_EQ(e->index, c.index) << c.data;
    EXPECT_EQ(e->delta_type, c.delta_type) << c.data;
    EXPECT_EQ(e->delta_text, c.delta_text) << c.data;
  }
  // The NUL is appended as a char because a C string literal would end at it. The last payload
  // stops inside its text string.
  for (std::string bad : {std::string("{\"index\":0,\"delta\":{}}") + '\0', std::string("[1]"),
                          std::string(R"({"index":0,"delta":{"type":"text_delta","text":"a})")}) {
    EXPECT_FALSE(DecodeStreamEvent("content_block_delta", bad).has_value()) << bad;
  }

  // A citation is folded from the whole payload.
  Message m;
  // None of these events has an index, so it stays 0 and both deltas go to the one block. That
  // block starts without a "text" member, which the text delta has to create.
  for (auto [name, data] : {std::pair{"content_block_start", R"({"content_block":{"type":"text"}})"},
                            std::pair{"content_block_delta",
                                      R"({"delta":{"type":"citations_delta","citation":{"n":1}}})"},
                            std::pair{"content_block_delta",
                                      R"({"delta":{"type":"text_delta","text":"ok"}})"}}) {
    auto e = DecodeStreamEvent(name, data);
    ASSERT_TRUE(e.has_value()) << data;
    ASSERT_TRUE(Accumulate(m, *e).has_value()) << data;
  }
  ASSERT_EQ(m.content.size(), 1u);
  EXPECT_EQ(base::json::Write(m.content[0].raw).value_or(""),
            R"({"citations":[{"n":1}],"text":"ok","type":"text"})");
}

// The quick delta reader agrees with the full decoder on every payload: where
// the full decoder refuses one (a byte-order mark, nesting beyond its limit)
// the event fails, and where it reads one the fields are the same.
TEST(AnthropicTest, QuickDeltaReadingAgreesWithTheFullDecoder) {
  const std::string delta = R"("delta":{"type":"text_delta","text":"HELLO"})";
  // The enclosing object is the first level, so depth - 1 arrays inside it make the requested
  // depth. The arrays come before the delta, so a reader has to get past them to reach it.
  const auto nested = [&](size_t depth) {
    return "{\"index\":0,\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "," +
           delta + "}";
  };
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string data;
    bool valid;
  };
  // The flag says whether the payload must decode. Numbers too large for a double (1e999) are
  // refused, while one too small (0.5e-400) is accepted. Form feed and vertical tab are not JSON
  // whitespace. The two kMaxValueDepth cases sit on either side of the limit, so they follow it if
  // it changes.
  const std::vector<Case> cases = {
      {"{" + delta + "}", true},
      {bom + "{" + delta + "}", false},
      {bom + bom + "{" + delta + "}", false},
      {" " + bom + "{" + delta + "}", false},
      {"{" + delta + "}" + bom, false},
      {"\xEF\xBB{" + delta + "}", false},
      {nested(64), true},
      {nested(65), true},
      {nested(base::json::kMaxValueDepth), true},
      {nested(base::json::kMaxValueDepth + 1), false},
      {nested(600), false},
      {nested(100'000), false},
      {"{\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"HELLO\",\"x\":" +
           std::string(600, '[') + std::string(600, ']') + "}}",
       false},
      {"{\"index\":18446744073709551615," + delta + "}", true},
      {"{\"index\":1e999," + delta + "}", false},
      {"{\"index\":0,\"x\":-1e999," + delta + "}", false},
      {"{\"index\":0,\"x\":[1e308,-0,0.5e-400,\"\\u0000\"]," + delta + "}", true},
      {"\f{" + delta + "}", false},
      {"{" + delta + "}\v", false},
  };
  for (const Case& c : cases) {
    // The trace is cut short because the deepest payload is about 200 kB.
    SCOPED_TRACE(c.data.substr(0, 80));
    auto quick = DecodeStreamEvent("content_block_delta", c.data);
    auto full = DecodeStreamEventInFull("content_block_delta", c.data);
    // Both decoders are held to the table and not just to each other, so a mistake they share
    // still fails.
    ASSERT_EQ(full.has_value(), c.valid);
    ASSERT_EQ(quick.has_value(), c.valid);
    if (!c.valid) continue;
    // The index is compared between the decoders only, which covers 18446744073709551615, a value
    // beyond int64_t.
    EXPECT_EQ(quick->index, full->index);
    EXPECT_EQ(quick->delta_type, full->delta_type);
    EXPECT_EQ(quick->delta_text, "HELLO");
    EXPECT_EQ(full->delta_text, "HELLO");
  }
}

// Covers a whole reply body, as a call without streaming receives it.
TEST(AnthropicTest, DecodeMessageKeepsToolInputAsWritten) {
  auto m =
      DecodeMessage(R"({"content":[{"type":"tool_use","id":"i","input":{"z":1.0,"a":"\u003c"}},)"
                    R"({"type":"text","text":"t"}],"stop_reason":"end_turn"})");
  ASSERT_TRUE(m.has_value()) << m.error().What();
  ASSERT_EQ(m->content.size(), 2u);
  EXPECT_EQ(*m->content[0].Input(), R"({"z":1.0,"a":"\u003c"})");
  EXPECT_EQ(m->content[1].Str("text"), "t");
  EXPECT_EQ(m->stop_reason, "end_turn");
  // Each body has the wrong shape at a different level: the reply itself, "content", one of its
  // elements, and "usage". The run of 30000 open braces must come back as an error, however deep a
  // parser follows it.
  for (std::string bad :
       {std::string("[]"), std::string(R"({"content":{}})"), std::string(R"({"content":[1]})"),
        std::string(R"({"usage":[]})"), std::string(30000, '{')}) {
    EXPECT_FALSE(DecodeMessage(bad).has_value()) << bad.substr(0, 20);
  }
}

// Failures without a response are retried through the middleware, which
// sees each attempt; an ended context stops the retries at once.
TEST(AnthropicTest, RetriesConnectionFailures) {
  std::string url;
  {
    // The gateway lives only inside this block, so the URL kept from it leads to a port where
    // nothing answers.
    fakegateway::FakeGateway gone;
    url = gone.BaseUrl();
  }
  std::atomic<int> attempts = 0;
  Client client({.base_url = url,
                 .middleware =
                     [&](const base::Context&, http::Request& r, const SendFunc& send) {
                       ++attempts;
                       return send(r);
                     },
                 .retry = {.max_retries = 3, .initial_delay = 1ms, .max_delay = 1ms}});
  auto m = client.New(base::Context::Background(), {.model = "m"});
  ASSERT_FALSE(m.has_value());
  // One first attempt and three retries.
  EXPECT_EQ(attempts, 4);
  // A status of 0 marks a failure that had no HTTP response.
  EXPECT_EQ(m.error().Status(), 0);

  attempts = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context has ended before the call starts. The first attempt still reaches the middleware,
  // and only the retries are cut off, hence the count of 1 below.
  cancel();
  // NewStreaming returns a stream even when opening fails, and the error shows through Next and
  // Err.
  auto stream = client.NewStreaming(ctx, {.model = "m"});
  EXPECT_FALSE(stream->Next());
  ASSERT_TRUE(stream->Err());
  EXPECT_TRUE(base::Is(*stream->Err(), base::kCanceled));
  EXPECT_EQ(attempts, 1);
}

// A loopback HTTP server that takes the first `drop_after` bytes of the
// first request's body and then resets the connection; the next request on
// a fresh connection is read whole and answered with `answer`. Keeps every
// body as far as it read it.
class DroppingServer {
 public:
  DroppingServer(std::size_t drop_after, std::string answer)
      : drop_after_(drop_after), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so bind picks a free one and getsockname writes it back into addr.
    // The condition below relies on || running bind, listen and getsockname in that order.
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and port_ is set. A client that connects before
    // the first accept waits in the listen queue.
    thread_ = std::jthread([this] { Serve(); });
  }
  // Shutting the listener down wakes a thread blocked in accept4, which then returns from Serve.
  // The descriptor is closed only after the join, so its number cannot be reused while the thread
  // still holds it.
  ~DroppingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Joins the server: every request it will read has been read.
  std::vector<std::string> Bodies() {
    // The join is also what makes bodies_ readable here without a lock. It waits until Serve has
    // handled both connections, so call this after the client's retry.
    if (thread_.joinable()) thread_.join();
    return bodies_;
  }

 private:
  // Handles exactly two connections in turn: number 0 is dropped during its upload and number 1 is
  // answered.
  void Serve() {
    for (int n = 0; n < 2; ++n) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buf[64 * 1024];
      std::size_t head_end = std::string::npos, length = 0;
      for (;;) {
        // The search covers everything received so far, so a blank line split between two reads is
        // still found.
        if (head_end == std::string::npos &&
            (head_end = in.find("\r\n\r\n")) != std::string::npos) {
          head_end += 4;
          const std::size_t at = in.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after
          // the digits. The header name is matched in this exact case.
          length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        }
        const std::size_t want = n == 0 ? drop_after_ : length;
        // Tested before each read, because the client keeps its connection open while it waits for
        // the answer, and a read after the last body byte would block. Reads take up to 64 KiB, so
        // the first body may run somewhat past drop_after_.
        if (head_end != std::string::npos && in.size() - head_end >= want) break;
        const ssize_t got = ::read(c, buf, sizeof buf);
        if (got <= 0) break;
        in.append(buf, static_cast<std::size_t>(got));
      }
      bodies_.push_back(head_end == std::string::npos ? "" : in.substr(head_end));
      if (n == 0) {
        linger reset{1, 0};  // close with a reset, mid-upload
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else {
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_;
        (void)::write(c, reply.data(), reply.size());
      }
      ::close(c);
    }
  }

  std::size_t drop_after_;
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the server thread alone and read only after it has been joined.
  std::vector<std::string> bodies_;
  // Declared last, so it is destroyed before the members that the thread uses.
  std::jthread thread_;
};

// A conversation written by the caller is made as it is sent; when the
// server drops the connection mid-upload, the retry sends the whole body
// again, byte for byte what an encoding at once gives.
TEST(AnthropicTest, ResendAfterADropMidUploadSendsTheSameBytes) {
  std::vector<std::string> texts;
  // The raw texts come to about 8,000,000 bytes, which is under the 8 MiB (8,388,608 bytes)
  // asserted below. The encoded body passes that mark because the runs of '<' grow when they are
  // written. A body this large is still being sent when the server drops the connection.
  for (int i = 0; i < 400; ++i) {
    texts.push_back(std::to_string(i) + std::string(20000, i % 2 ? '<' : 'x') + "\xff\u00e9");
  }
  auto params = [&] {
    MessageNewParams p{.model = "m", .max_tokens = 5, .system = {{.text = "sys"}}};
    p.message_count = texts.size();
    // The texts are captured by reference and stay unchanged until the test ends, so each pass
    // over the conversation writes the same bytes. A resend depends on that.
    p.write_message = [&texts](MessagesWriter& out, std::size_t i) {
      out.BeginMessage(i % 2 ? "assistant" : "user");
      // Only the last of the 400 messages carries a cache breakpoint.
      out.Text(texts[i], i + 1 == texts.size());
      out.EndMessage();
    };
    return p;
  };
  auto want = EncodeMessageNewParams(params(), false);
  ASSERT_TRUE(want.has_value());
  ASSERT_GT(want->size(), 8u << 20);

  DroppingServer server(256 * 1024, R"({"content":[{"type":"text","text":"ok"}],)"
                                    R"("stop_reason":"end_turn"})");
  std::atomic<int> attempts = 0;
  Client client({.base_url = server.Url(),
                 .middleware =
                     [&](const base::Context&, http::Request& r, const SendFunc& send) {
                       ++attempts;
                       // Checked on every attempt, so the retry too must use the body made as it
                       // is sent.
                       EXPECT_TRUE(r.body.streamed());
                       return send(r);
                     },
                 .retry = {.max_retries = 2, .initial_delay = 1ms, .max_delay = 1ms}});
  auto m = client.New(base::Context::Background(), params());
  ASSERT_TRUE(m.has_value()) << m.error().What();
  EXPECT_EQ(m->stop_reason, "end_turn");
  // The dropped upload and one resend, although the policy would allow a third attempt.
  EXPECT_EQ(attempts, 2);
  std::vector<std::string> bodies = server.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_LT(bodies[0].size(), want->size());
  EXPECT_TRUE(want->starts_with(bodies[0])) << "the dropped upload was the same body";
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of body.
  EXPECT_TRUE(bodies[1] == *want) << "the resend is the whole body again";
}

// A value JSON cannot hold fails a streamed body before anything is sent,
// as it fails one encoded at once.
TEST(AnthropicTest, StreamedBodyFailsAsTheEncodingFails) {
  MessageNewParams p{.model = "m", .temperature = std::numeric_limits<double>::quiet_NaN()};
  p.message_count = 1;
  p.write_message = [](MessagesWriter& out, std::size_t) {
    out.BeginMessage("user");
    out.Text("t", false);
    out.EndMessage();
  };
  EXPECT_FALSE(EncodeMessageNewParams(p, true).has_value());
  EXPECT_FALSE(StreamMessageNewParams(p, true).has_value());
  // Only the temperature changes, so the success that follows shows that NaN was the one cause of
  // the failures above.
  p.temperature = 0.5;
  auto at_once = EncodeMessageNewParams(p, true);
  auto streamed = StreamMessageNewParams(p, true);
  ASSERT_TRUE(at_once.has_value());
  ASSERT_TRUE(streamed.has_value());
  auto whole = streamed->Whole();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(**whole, *at_once);
}

// A streamed body announces the size of the bytes it makes, though it counts
// its literals without writing them: hostile text in every kind of member
// counts as it is written.
TEST(AnthropicTest, StreamedBodyAnnouncesTheSizeItMakes) {
  // The second text needs its explicit length of 9 because it contains a NUL. The third mixes
  // malformed UTF-8 (a stray 0xff, cut-off sequences, an encoded surrogate, an overlong form) with
  // the valid separators U+2028 and U+2029. The fourth has characters that JSON or HTML treats
  // specially, a run of 70000 '>' and valid sequences of two and four bytes.
  const std::string texts[] = {
      "",
      std::string("nul\0 \x01\x1f\x7f\b", 9),
      "\xff\xc3(\xe2\x80\xa8\xe2\x80\xa9\xed\xa0\x80\xc0\xaf\xf0\x9f\x98",
      "</script>&\"\\\n\t" + std::string(70000, '>') + "\xc3\xa9\xf0\x9f\x98\x80",
  };
  // The index names the failing text in messages, since the texts themselves would not print
  // readably.
  for (std::size_t k = 0; k < std::size(texts); ++k) {
    const std::string& t = texts[k];
    // The same text goes into every member that takes free text. Tool input and schema properties
    // must be JSON, so they have fixed values, with spaces that compacting has to remove from the
    // count as well.
    MessageNewParams p{.model = t, .max_tokens = 9};
    p.messages = {
        {.role = "user", .content = {TextParam{.text = t}, ImageParam{.media_type = t, .data = t}}},
        {.role = t,
         .content = {ThinkingParam{.thinking = t, .signature = t}, RedactedThinkingParam{.data = t},
                     ToolUseParam{.id = t, .name = t, .input = R"({ "q" : "a\"b<" })"}}},
        {.role = "user",
         .content = {ToolResultParam{.tool_use_id = t,
                                     .content = {TextParam{.text = t, .cache_control = true},
                                                 ImageParam{.media_type = t, .data = t}}}}}};
    p.system = {{.text = t, .cache_control = true}};
    p.tools = {{.name = t,
                .description = t,
                .input_schema = {.properties = R"({"p": {"x": "\u2028<"}})",
                                 .required = std::vector<std::string>{t, t}}}};
    p.temperature = 0.5;
    p.stop_sequences = {t};
    // With the empty text, this member and effort are left out of the body, so the count is
    // checked both with and without them.
    p.thinking_type = t;
    p.effort = t;
    for (bool stream : {false, true}) {
      auto at_once = EncodeMessageNewParams(p, stream);
      auto streamed = StreamMessageNewParams(p, stream);
      ASSERT_TRUE(at_once.has_value()) << k;
      ASSERT_TRUE(streamed.has_value()) << k;
      // size() is the count announced before sending, while Whole() below makes the bytes. A wrong
      // count would put a wrong length on the request.
      EXPECT_EQ(streamed->size(), at_once->size()) << k;
      auto whole = streamed->Whole();
      ASSERT_TRUE(whole.has_value()) << k << ": " << whole.error().What();
      EXPECT_TRUE(**whole == *at_once) << k;
    }
  }
}

}  // namespace
}  // namespace zedod::platform::anthropic
