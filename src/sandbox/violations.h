// What the sandbox refused a command, kept so the command's error output can
// say it: the refusal records, the bounded store that keeps the latest of
// them, and the "<sandbox_violations>" block appended to a command's standard
// error.
//
// On Linux the records come from the sandbox's proxies (a destination the
// domain filter refused), each tied to the wrapped command whose proxy
// socket the connection came in on. The manager owns the store; the proxies'
// connection threads add to it while command threads read it.
// THREAD-SAFETY: every method of ViolationStore may be called from any
// thread; lookups return copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::sandbox {

struct ViolationEvent {
  std::string command;          // the command's text (at most its first 100 bytes), or empty
  std::string encoded_command;  // base64 of those bytes, or empty
  std::string operation;        // the refused operation, e.g. "network-outbound"
  std::string path;             // its object, e.g. "example.com:443"
  std::string line;             // the refusal as one line
  std::chrono::system_clock::time_point timestamp{};
  uint64_t run = 0;  // the wrapped command it belongs to; 0 when unknown
  uint64_t seq = 0;  // set by the store: its place among every event added

  // `line`, or operation and path.
  std::string String() const;
};

// Which events belong to one run of a command: its own, or, for events not
// tied to a run, those of its text recorded after it was wrapped.
struct RunMark {
  uint64_t run = 0;
  uint64_t after_seq = 0;
};

// Standard base64 (padded) of the first 100 bytes of `command`.
std::string EncodeCommandPrefix(std::string_view command);

class ViolationStore {
 public:
  explicit ViolationStore(size_t capacity = 100) : capacity_(capacity) {}

  // Keeps the event, dropping the oldest at capacity; a zero timestamp
  // becomes now. Returns the sequence number given to it.
  uint64_t Add(ViolationEvent event);
  // Events whose command equals `command` or whose encoded command is that of
  // its first 100 bytes, oldest first.
  std::vector<ViolationEvent> GetForCommand(std::string_view command) const;
  // Events of one run (see RunMark), oldest first.
  std::vector<ViolationEvent> GetForRun(std::string_view command, const RunMark& mark) const;
  // The sequence number of the latest event added (0 before the first).
  uint64_t LastSeq() const;

 private:
  mutable std::mutex mu_;  // guards events_, seq_
  const size_t capacity_;
  std::deque<ViolationEvent> events_;  // oldest first
  uint64_t seq_ = 0;
};

// `stderr_text` with a "<sandbox_violations>" block of `events` appended
// (after a line feed when the text does not end in one); unchanged without
// events.
std::string AppendViolations(std::string_view stderr_text,
                             const std::vector<ViolationEvent>& events);

// `text` with a "<sandbox_violations_unavailable>" block holding `note`.
std::string AppendSandboxMonitorNote(std::string_view text, std::string_view note);

// The event for a destination the proxies refused to `command`'s run.
ViolationEvent NetworkRefusal(std::string_view command, uint64_t run, std::string_view host,
                              int64_t port);

}  // namespace zedod::sandbox
