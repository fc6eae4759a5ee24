// FakeSpeech: a loopback WebSocket server standing in for the backend's
// speech stream in tests and benchmarks.
//
// It accepts connections one after another on 127.0.0.1 (an ephemeral
// port), records each opening request (target, Authorization header) and
// runs a script against the connection: the script reads the client's
// frames and sends frames of its own through a Peer. When the script
// returns, the server waits (bounded) for the client to leave.
//
//   FakeSpeech server([](FakeSpeech::Peer& p) {
//     p.ReadFrame();                       // voice_start
//     p.SendText(R"({"type":"voice_ready"})");
//     p.ReadAudio();                       // binary frames up to voice_stop
//     p.SendText(R"({"type":"voice_result","text":"hi"})");
//   });
//   Transcribe(ctx, server.BaseUrl(), "tok", wav, ...);
//
// THREAD-SAFETY: the connections are served on one thread the server owns,
// joined by Stop() (or the destructor); the other members may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zedod::fakespeech {

struct Frame {
  bool text = false;
  std::string bytes;
};

// What one connection carried.
struct Session {
  std::string target;
  std::string authorization;
  std::vector<Frame> received;  // every frame the client sent, in order
};

class FakeSpeech {
 public:
  class Peer {
   public:
    virtual ~Peer() = default;
    // The next frame from the client; nullopt when the connection ended.
    virtual std::optional<Frame> ReadFrame() = 0;
    virtual bool SendText(std::string_view text) = 0;
    virtual bool SendBinary(std::string_view bytes) = 0;
    // Reads frames up to and including the text frame {"type":"voice_stop"};
    // false when the connection ended first.
    bool ReadAudio();
  };
  using Script = std::function<void(Peer&)>;

  explicit FakeSpeech(Script script);
  ~FakeSpeech();
  FakeSpeech(const FakeSpeech&) = delete;
  FakeSpeech& operator=(const FakeSpeech&) = delete;

  // "http://127.0.0.1:<port>", an API base URL.
  std::string BaseUrl() const;
  // The sessions finished so far.
  std::vector<Session> Sessions() const;
  // Waits until `n` sessions have finished; false on time-out.
  bool WaitSessions(std::size_t n, std::chrono::milliseconds timeout) const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zedod::fakespeech
