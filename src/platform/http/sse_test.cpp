/*
 * Exercises the SSE decoder in memory and the idle-limited stream over a fake HTTP gateway. The
 * decoder tests feed scripted bodies through Decode, which flattens the events and a final read
 * error into one list of pairs, so a single comparison covers order, content and the way the
 * stream ended. The stream tests queue a response on the gateway first, then open a client request
 * against it and pull events with Next. The last test replays wire fixtures both as raw bytes and
 * as events, checked against a separate, much simpler line reader.
 */
#include "platform/http/sse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "fakegateway/fake_gateway.h"
#include "platform/http/http.h"

namespace zedod::platform::http {
namespace {

using fakegateway::FakeGateway;
using std::chrono::milliseconds;
using FakeResponse = fakegateway::Response;

// A body that hands out the given pieces one read at a time, then ends or
// fails.
class PiecesBody final : public platform::http::Body {
 public:
  explicit PiecesBody(std::vector<std::string> pieces, std::optional<base::Error> fail = {})
      : pieces_(std::move(pieces)), fail_(std::move(fail)) {}
  // Moves past used-up and empty pieces before it copies, because a count of zero means the end of
  // the body. Without the loop, the empty piece made by a split at byte 0 would end the stream
  // early.
  base::Result<std::size_t> Read(std::span<char> buf) override {
    while (i_ < pieces_.size() && off_ == pieces_[i_].size()) {
      ++i_;
      off_ = 0;
    }
    if (i_ == pieces_.size()) {
      // i_ stays at the end, so further reads would report the same failure again.
      if (fail_) return base::Fail(*fail_);
      return std::size_t{0};
    }
    // One read never joins two pieces, so the piece borders are read borders for the decoder. A
    // piece larger than buf is handed out over several reads, with off_ keeping the place.
    std::size_t n = std::min(buf.size(), pieces_[i_].size() - off_);
    std::memcpy(buf.data(), pieces_[i_].data() + off_, n);
    off_ += n;
    return n;
  }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  void Close() override {}

 private:
  std::vector<std::string> pieces_;
  std::optional<base::Error> fail_;
  std::size_t i_ = 0, off_ = 0;
};

using Events = std::vector<std::pair<std::string, std::string>>;

// Every event up to the end; a read error is appended as ("!error", text).
Events Decode(platform::http::Body& body) {
  SseDecoder dec(body);
  Events out;
  // The same event object is passed to each Next, so a name or data left over from the event
  // before would show up in the list.
  SseEvent ev;
  for (;;) {
    auto got = dec.Next(ev);
    if (!got) {
      out.emplace_back("!error", got.error().What());
      return out;
    }
    // A value of false is the clean end of the stream; a failed result was handled above.
    if (!*got) return out;
    out.emplace_back(ev.event, ev.data);
  }
}

// want holds (event name, data) pairs, with an empty name for an event that had no "event" line.
struct SseCase {
  const char* name;
  std::string stream;
  Events want;
};

const std::vector<SseCase>& SseCases() {
  // The expectations fix the joining rules: data lines are joined by a line feed, one blank after
  // the colon is dropped, and an empty first data line leaves no line feed behind. The last stream
  // needs its explicit length, since a NUL would end the literal: 7 bytes of "data: a", the NUL,
  // 0xff and two line feeds make 11.
  static const std::vector<SseCase> cases = {
      {"two data lines", "data: a\ndata: b\n\n", {{"", "a\nb"}}},
      {"no blank after colon", "data:x\n\n", {{"", "x"}}},
      {"two blanks keep one", "data:  x\n\n", {{"", " x"}}},
      {"comments and blank runs",
       ": hi\n\ndata: 1\n\n\n\n: x\ndata: 2\n\n",
       {{"", "1"}, {"", "2"}}},
      {"event without data", "event: ping\n\n", {{"ping", ""}}},
      {"no final line feed", "data: last", {{"", "last"}}},
      {"missing final blank line", "data: a\ndata: b\n", {{"", "a\nb"}}},
      {"crlf", "event: a\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n", {{"a", "1"}, {"", "2"}}},
      {"every trailing cr", "data: x\r\r\n\r\n", {{"", "x"}}},
      {"word without colon", "data\n\ndata: ok\n\n", {{"", "ok"}}},
      {"other fields skipped", "id: 7\nretry: 10\ndata: z\n\n", {{"", "z"}}},
      {"later event name wins", "event: a\nevent: b\ndata: d\n\n", {{"b", "d"}}},
      {"empty first data line", "data:\ndata: x\n\n", {{"", "x"}}},
      {"empty data alone is nothing", "data:\n\ndata: y\n\n", {{"", "y"}}},
      {"colon in value", "data: {\"a\":\"b:c\"}\n\n", {{"", "{\"a\":\"b:c\"}"}}},
      {"field names exact", "Data: no\nDATA: no\ndata: yes\n\n", {{"", "yes"}}},
      {"name then cut off", "data: {}\n\nevent: e\n", {{"", "{}"}, {"e", ""}}},
      {"only comments", ": a\n: b\n", {}},
      {"empty", "", {}},
      {"nul and invalid utf-8 pass through",
       std::string("data: a\0\xff\n\n", 11),
       {{"", std::string("a\0\xff", 3)}}},
  };
  return cases;
}

// Where the reads fall must not change the result, even between a CR and its LF or inside a field
// name. A stream of n bytes is decoded n + 1 times in two pieces, with one piece empty at k = 0
// and k = n, and once more with a single byte per read.
TEST(SseDecoderTest, EveryStreamSplitAtEveryByte) {
  for (const SseCase& c : SseCases()) {
    for (std::size_t k = 0; k <= c.stream.size(); ++k) {
      PiecesBody body({c.stream.substr(0, k), c.stream.substr(k)});
      EXPECT_EQ(Decode(body), c.want) << c.name << " split at " << k;
    }
    std::vector<std::string> bytes;
    for (char ch : c.stream) bytes.emplace_back(1, ch);
    PiecesBody one_by_one(bytes);
    EXPECT_EQ(Decode(one_by_one), c.want) << c.name << " byte by byte";
  }
}

TEST(SseDecoderTest, LinesLongerThanTheBufferArriveWhole) {
  // Three buffers and 17 bytes, so the line cannot fit the decoder's buffer and has to be put
  // together from several fills. The last byte differs from the rest, so a wrong tail is noticed.
  std::string payload(3 * SseDecoder::kBufferSize + 17, 'x');
  payload.back() = 'y';
  // The long line ends in CRLF, so the CR must also be dropped when it arrives many reads after
  // the line began. The short event behind it shows that the decoder finds its place again.
  std::string stream = "data: " + payload + "\r\n\r\ndata: after\n\n";
  for (std::size_t piece : {std::size_t{1000}, SseDecoder::kBufferSize, std::size_t{1} << 20}) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < stream.size(); i += piece)
      pieces.push_back(stream.substr(i, piece));
    PiecesBody body(pieces);
    Events got = Decode(body);
    ASSERT_EQ(got.size(), 2u);
    // Compared as a bool, so a failure does not print the two long payloads.
    EXPECT_TRUE(got[0].second == payload);
    EXPECT_EQ(got[1].second, "after");
  }
}

// When the body breaks, what was gathered so far is delivered as an event first, even from an
// unfinished line such as "data: par", and the error follows on the next call.
TEST(SseDecoderTest, ReadErrorComesAfterTheGatheredEvent) {
  const base::Error reset("connection reset by peer");
  struct ErrCase {
    std::string stream;
    Events want;
  };
  const ErrCase cases[] = {
      {"data: a\n", {{"", "a"}, {"!error", "connection reset by peer"}}},
      {"data: a\n\n", {{"", "a"}, {"!error", "connection reset by peer"}}},
      {"data: par", {{"", "par"}, {"!error", "connection reset by peer"}}},
      // A cut-off comment gathered nothing: the failure, not a clean end.
      {": partial", {{"!error", "connection reset by peer"}}},
      {"", {{"!error", "connection reset by peer"}}},
  };
  for (const ErrCase& c : cases) {
    PiecesBody body({c.stream}, reset);
    EXPECT_EQ(Decode(body), c.want) << c.stream;
  }
}

// Unlike the connection reset above, a cancellation or a read deadline discards the unfinished
// event: "half" must not appear, while the completed "done" is still delivered.
TEST(SseDecoderTest, CancellationDropsTheHalfReadEvent) {
  for (const base::Error& stop : {base::kCanceled, platform::http::kErrReadDeadline}) {
    PiecesBody body({"data: done\n\ndata: half"}, stop);
    EXPECT_EQ(Decode(body), (Events{{"", "done"}, {"!error", stop.What()}})) << stop.What();
  }
}

TEST(SseStreamTest, IdleTimeoutText) {
  // Pins the default limit to ten minutes as well as the wording.
  EXPECT_EQ(StreamIdleTimeoutError(kStreamIdleLimit).What(),
            "stream idle timeout: no SSE event received for 10m0s");
  // Callers can match the error by identity, whatever duration its text names.
  EXPECT_TRUE(base::Is(StreamIdleTimeoutError(milliseconds(5)), kErrStreamIdleTimeout));
}

class SseStreamNetTest : public ::testing::Test {
 protected:
  // Gives null after recording a failure, so each caller has to assert on the pointer before using
  // it. The tests queue the gateway's response before they call this.
  std::unique_ptr<SseStream> Open(const base::Context& ctx, milliseconds idle) {
    auto resp = client_.Do(ctx, {.url = gw_.BaseUrl() + "/stream"});
    EXPECT_TRUE(resp) << resp.error().What();
    if (!resp) return nullptr;
    // The stream takes over the body, so it outlives the response object it came from.
    return std::make_unique<SseStream>(std::move(resp->body), idle);
  }
  FakeGateway gw_;
  platform::http::Client client_;
};

TEST_F(SseStreamNetTest, CommentsDoNotRestartTheIdleLimit) {
  std::vector<fakegateway::Chunk> chunks = {{"data: first\n\n", {}}};
  // 40 comments at 25 ms make about a second of steady traffic, well past the 300 ms limit. The
  // timeout therefore has to strike while bytes are still arriving.
  for (auto& c : fakegateway::KeepAlives(40, milliseconds(25))) chunks.push_back(c);
  gw_.Enqueue(FakeResponse::Sse(chunks).Hang());
  auto stream = Open(base::Context::Background(), milliseconds(300));
  ASSERT_TRUE(stream);
  SseEvent ev;
  // value_or(false) turns both an error and an early end into a test failure.
  ASSERT_TRUE(stream->Next(ev).value_or(false));
  EXPECT_EQ(ev.data, "first");
  auto got = stream->Next(ev);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "stream idle timeout: no SSE event received for 300ms");
}

TEST_F(SseStreamNetTest, EventsInsideTheLimitKeepTheStreamAlive) {
  std::vector<fakegateway::Chunk> chunks;
  // The whole stream outlasts the limit; no gap between events does.
  for (int i = 0; i < 8; ++i) {
    // Eight events at 150 ms take about 1200 ms, more than the 800 ms limit, while a single gap
    // stays far enough below it to allow for a slow machine.
    chunks.push_back({"data: " + std::to_string(i) + "\n\n", milliseconds(150)});
  }
  gw_.Enqueue(FakeResponse::Sse(chunks));
  auto stream = Open(base::Context::Background(), milliseconds(800));
  ASSERT_TRUE(stream);
  SseEvent ev;
  for (int i = 0; i < 8; ++i) {
    auto got = stream->Next(ev);
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ(ev.data, std::to_string(i));
  }
  // The end of the response is a successful false, not an idle timeout.
  auto end = stream->Next(ev);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(SseStreamNetTest, CancellationEndsTheWait) {
  gw_.Enqueue(FakeResponse::Sse({{"data: 1\n\n", {}}}).Hang());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The idle limit of a minute is far beyond the 30 ms before the cancel, so only the cancellation
  // can end the second Next in time.
  auto stream = Open(ctx, milliseconds(60000));
  ASSERT_TRUE(stream);
  SseEvent ev;
  ASSERT_TRUE(stream->Next(ev).value_or(false));
  // The thread holds its own copy of the cancel function. A jthread joins when it goes out of
  // scope, so a failed assertion below cannot leave it running past the test.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(30));
    cancel();
  });
  auto got = stream->Next(ev);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
  // Closing must let go of the connection, which the gateway confirms by becoming idle.
  stream->Close();
  EXPECT_TRUE(gw_.WaitForIdle(milliseconds(5000)));
}

// The fixture's events read line by line: each fixture event has one "data"
// line, named by the "event" line before it, if any.
Events ExpectedEvents(const std::string& body) {
  Events out;
  std::string name;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    // A last line without a line feed ends with the body; start then lands beyond the size and the
    // loop stops.
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("event: ")) name = line.substr(7);
    // Two data lines in a row become two events here, where the decoder would join them. A fixture
    // with such an event would not match.
    if (line.starts_with("data: ")) {
      out.emplace_back(name, line.substr(6));
      // A name counts for one data line only, so the next event without an "event" line gets an
      // empty name.
      name.clear();
    }
  }
  return out;
}

TEST_F(SseStreamNetTest, WireFixturesReplayByteForByte) {
  const auto fixtures = fakegateway::WireFixtures();
  // Guards against a fixture list that comes back short or empty, with which the loop below would
  // pass while checking little or nothing.
  ASSERT_GE(fixtures.size(), 17u);
  for (const std::string& name : fixtures) {
    const std::string body = fakegateway::WireBody(name);
    const Events want = ExpectedEvents(body);
    ASSERT_FALSE(want.empty()) << name;
    for (const auto& [event, data] : want) {
      // Each payload is a JSON document or the "[DONE]" end marker, which shows that
      // ExpectedEvents cut the lines in the right places.
      EXPECT_TRUE(data == "[DONE]" || nlohmann::json::accept(data)) << name << ": " << data;
    }
    // Each fixture is fetched twice per chunk setting, eight times in all. Comparing the raw bytes
    // first tells a fault in delivery from one in decoding.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
      // The bytes as the server sent them.
      gw_.Enqueue(FakeResponse::Sse(body, chunk));
      auto resp = client_.Do(base::Context::Background(), {.url = gw_.BaseUrl() + "/raw"});
      ASSERT_TRUE(resp);
      auto raw = platform::http::ReadAll(*resp->body);
      EXPECT_FALSE(raw.err);
      EXPECT_TRUE(raw.bytes == body) << name << " chunk " << chunk;

      // And as events.
      gw_.Enqueue(FakeResponse::Sse(body, chunk));
      auto stream = Open(base::Context::Background(), milliseconds(10000));
      ASSERT_TRUE(stream);
      Events got;
      SseEvent ev;
      for (;;) {
        auto next = stream->Next(ev);
        ASSERT_TRUE(next) << name << ": " << next.error().What();
        if (!*next) break;
        got.emplace_back(ev.event, ev.data);
      }
      EXPECT_EQ(got, want) << name << " chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace zedod::platform::http
