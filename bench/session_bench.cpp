// The interactive session as the user meets it: the real zedod in a
// pseudo-terminal against the loopback fake gateway, each figure beside its
// goal: build/bench/bench/zedod_session_bench.
//   - start to first frame (the header on screen), no MCP server;
//   - keypress in the input box to the frame that shows it;
//   - idle: the program's CPU over two seconds with nothing happening (one
//     branch poll falls in it);
//   - bytes written per streamed delta, beside the delta's own size;
//   - replay of a stored 5,000-message log at --resume, to its last message
//     on screen; then the bytes per streamed delta with those blocks in the
//     session;
//   - idle CPU again with voice input on and nothing recording.
// Times include the driver's reading of the terminal (a few microseconds a
// read).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cli/localenv/session_store.h"
#include "e2e/harness.h"
#include "message/message.h"
#include "pty_session.h"
#include "smoke.h"
#include "testkit/pty_terminal.h"

namespace {

using zedod::e2e::Harness;
using zedod::fakegateway::Chunk;
using zedod::fakegateway::Response;
using zedod::testkit::PtyTerminal;
using zedod::testkit::VirtualTerminal;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Figure(const char* name, double value, const char* unit, const char* goal) {
  std::printf("%-44s %10.2f %-6s goal %s\n", name, value, unit, goal);
}

std::unique_ptr<PtyTerminal> Start(Harness& h, std::vector<std::string> args = {}) {
  return zedod::bench::StartInPty(h, zedod::e2e::ZedodBinary(), args);
}

bool Shows(PtyTerminal& t, std::string_view text, std::chrono::milliseconds wait = 60s) {
  return t.WaitFor(
      [&](const VirtualTerminal& vt) { return vt.ScreenText().find(text) != std::string::npos; },
      wait);
}

void Quit(PtyTerminal& t) {
  t.Write("\x03\x03");
  (void)t.WaitExit(30s);
}

// user plus system time of `pid`, in clock ticks.
long CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime and stime are fields 14 and 15 of the line; 12 and 13 after ")".
  return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

// A text answer of `n` deltas of `piece`, one every `gap`.
Response DeltaStream(int n, const std::string& piece, std::chrono::milliseconds gap) {
  std::vector<Chunk> chunks;
  chunks.push_back(
      Chunk{"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_b\","
            "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"m\","
            "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":1,"
            "\"output_tokens\":1}}}\n\nevent: content_block_start\ndata: {\"type\":"
            "\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":"
            "\"\"}}\n\n"});
  for (int i = 0; i < n; ++i) {
    chunks.push_back(
        Chunk{"event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
              "\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
                  piece + "\"}}\n\n",
              gap});
  }
  chunks.push_back(
      Chunk{"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
            "\"delta\":{\"type\":\"text_delta\",\"text\":\"\\n\\nEND-OF-ANSWER\"}}\n\n"
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
            "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
            "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":6}}\n\n"
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
            gap});
  return Response::Sse(std::move(chunks));
}

// Bytes the program wrote per delta from the prompt's Enter to the answer's
// end (the prompt's own block included); negative when the answer never
// showed.
double BytesPerDelta(Harness& h, PtyTerminal& t, int n, const std::string& piece) {
  h.gateway().Enqueue(DeltaStream(n, piece, 10ms));
  t.Write("stream please");
  if (!Shows(t, "> stream please")) return -1;
  const std::size_t before = t.raw_log().size();
  t.Write("\r");
  if (!t.WaitForText("END-OF-ANSWER", 120s)) return -2;
  return static_cast<double>(t.raw_log().size() - before) / n;
}

}  // namespace

int main() {
  const bool smoke = zedod::bench::SmokeMode();
  const int starts = smoke ? 1 : 5;
  const int keys = smoke ? 2 : 40;
  const auto idle = smoke ? 200ms : 2000ms;
  const int deltas = smoke ? 5 : 300;
  const int replay_messages = smoke ? 20 : 5000;
  const std::string piece = "lorem ipsum dolor ";

  Harness h;
  std::vector<double> start_ms;
  for (int i = 0; i < starts; ++i) {
    const auto t0 = Clock::now();
    auto t = Start(h);
    if (!Shows(*t, "Zedod Code")) {
      std::fprintf(stderr, "no header\n");
      return 1;
    }
    start_ms.push_back(Ms(Clock::now() - t0));
    Quit(*t);
  }
  Figure("start to first frame", Median(start_ms), "ms", "<= 150 ms");

  auto t = Start(h);
  if (!Shows(*t, "Zedod Code")) return 1;
  std::vector<double> key_ms;
  std::string typed;
  for (int i = 0; i < keys; ++i) {
    typed += 'k';
    const auto t0 = Clock::now();
    t->Write("k");
    if (!Shows(*t, typed)) return 1;
    key_ms.push_back(Ms(Clock::now() - t0));
  }
  Figure("keypress to frame (median)", Median(key_ms), "ms", "<= 8 ms");
  for (int i = 0; i < keys; ++i) t->Write("\x7f");

  const long ticks0 = CpuTicks(t->pid());
  const auto i0 = Clock::now();
  std::this_thread::sleep_for(idle);
  const double idle_s = std::chrono::duration<double>(Clock::now() - i0).count();
  const double cpu_pct =
      100.0 * static_cast<double>(CpuTicks(t->pid()) - ticks0) / sysconf(_SC_CLK_TCK) / idle_s;
  Figure("idle CPU", cpu_pct, "%", "0 % between the 2 s branch polls");

  const double fresh = BytesPerDelta(h, *t, deltas, piece);
  Figure("bytes per delta (fresh session)", fresh, "B",
         "<= 2 x delta (18 B) + the redrawn live lines");
  Quit(*t);

  // A stored log of alternating user and assistant messages.
  const std::string id = "5e55104d-0000-4000-8000-000000005000";
  {
    zedod::cli::localenv::SessionStore store(h.SessionsDir());
    const auto ctx = zedod::base::Context::Background();
    for (int i = 0; i < replay_messages; ++i) {
      zedod::message::Message m{.role = std::string(i % 2 == 0 ? zedod::message::kRoleUser
                                                               : zedod::message::kRoleAssistant)};
      m.content.push_back(zedod::message::TextBlock{
          .text = (i + 1 == replay_messages ? std::string("LAST-STORED-MESSAGE")
                                            : "message " + std::to_string(i))});
      if (auto st = store.Append(ctx, id, m); !st) {
        std::fprintf(stderr, "store: %s\n", st.error().What().c_str());
        return 1;
      }
    }
  }
  const auto r0 = Clock::now();
  auto r = Start(h, {"--resume", id});
  if (!r->WaitForText("LAST-STORED-MESSAGE", 120s)) {
    std::fprintf(stderr, "replay did not finish\n");
    return 1;
  }
  Figure("replay of the stored log (start included)", Ms(Clock::now() - r0), "ms",
         smoke ? "(smoke)" : "<= 200 ms for 5,000 messages");
  const double loaded = BytesPerDelta(h, *r, deltas, piece);
  Figure("bytes per delta (after the replay)", loaded, "B",
         "<= 2 x delta (18 B) + the redrawn live lines");
  Quit(*r);

  // Voice input on (the "voice_input" preference) and nothing recording:
  // after a Space tap has come and gone, nothing may tick.
  std::filesystem::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/voice_input") << "true\n";
  auto v = Start(h);
  if (!Shows(*v, "Zedod Code")) return 1;
  v->Write(" ");
  std::this_thread::sleep_for(700ms);  // the hold check has passed
  const long vticks0 = CpuTicks(v->pid());
  const auto v0 = Clock::now();
  std::this_thread::sleep_for(idle);
  const double vidle_s = std::chrono::duration<double>(Clock::now() - v0).count();
  Figure("idle CPU, voice input on",
         100.0 * static_cast<double>(CpuTicks(v->pid()) - vticks0) / sysconf(_SC_CLK_TCK) /
             vidle_s,
         "%", "0 % between the 2 s branch polls");
  Quit(*v);
  std::filesystem::remove(h.home() + "/.zedod/voice_input");

  std::printf("%-44s %s\n", "delta to frame with 10,000 blocks",
              "not measured here: the terminal's reader cannot see when a delta left the gateway");
  return 0;
}
