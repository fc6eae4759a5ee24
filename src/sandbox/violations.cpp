/*
 * Turns sandbox refusals into records and the records into text for a command's error output.
 * NetworkRefusal builds an event, Add numbers it and puts it in a bounded queue, and the lookups
 * copy matching events out for AppendViolations to print. Building and looking up both go through
 * EncodeCommandPrefix, so a long command still finds its events. The queue and the counter share
 * one mutex.
 */
#include "sandbox/violations.h"

#include "base/crypto.h"
#include "base/text.h"
#include "sandbox/proxy_options.h"

namespace zedod::sandbox {

namespace {
constexpr size_t kCommandPrefixBytes = 100;

// A host as the command sent it, with bytes outside printable ASCII (line
// breaks among them) and angle brackets written as \xNN, so it stays one
// line of the block and cannot look like its closing tag.
std::string PrintableHost(std::string_view host) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reads at most 256 bytes, each giving at most four characters, so the result never exceeds
  // 1024. The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : host.substr(0, 256)) {
    // The backslash is escaped too: a host spelling out \x0a becomes \x5cx0a and cannot be taken
    // for an escaped line feed.
    if (c >= 0x21 && c < 0x7f && c != '\\' && c != '<' && c != '>') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string ViolationEvent::String() const {
  if (!line.empty()) return line;
  return operation + " " + path;
}

std::string EncodeCommandPrefix(std::string_view command) {
  return base::Base64Encode(command.substr(0, kCommandPrefixBytes));
}

uint64_t ViolationStore::Add(ViolationEvent event) {
  if (event.timestamp == std::chrono::system_clock::time_point{}) {
    event.timestamp = std::chrono::system_clock::now();
  }
  std::lock_guard lock(mu_);
  // Numbering under the lock keeps queue order and number order the same.
  event.seq = ++seq_;
  // With capacity 0 the event is counted but not kept; going on would call pop_front on an empty
  // deque.
  if (capacity_ == 0) return event.seq;
  if (events_.size() >= capacity_) events_.pop_front();
  events_.push_back(std::move(event));
  return seq_;
}

std::vector<ViolationEvent> ViolationStore::GetForCommand(std::string_view command) const {
  const std::string encoded = EncodeCommandPrefix(command);
  std::vector<ViolationEvent> out;
  std::lock_guard lock(mu_);
  for (const ViolationEvent& e : events_) {
    if (e.command == command || e.encoded_command == encoded) out.push_back(e);
  }
  return out;
}

std::vector<ViolationEvent> ViolationStore::GetForRun(std::string_view command,
                                                      const RunMark& mark) const {
  const std::string encoded = EncodeCommandPrefix(command);
  std::vector<ViolationEvent> out;
  std::lock_guard lock(mu_);
  for (const ViolationEvent& e : events_) {
    if (e.seq <= mark.after_seq) continue;
    // A tied event is judged by its run number alone, so a parallel run of the same text stays
    // out.
    const bool ours =
        e.run != 0 ? e.run == mark.run : (e.command == command || e.encoded_command == encoded);
    if (ours) out.push_back(e);
  }
  return out;
}

uint64_t ViolationStore::LastSeq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

std::string AppendViolations(std::string_view stderr_text,
                             const std::vector<ViolationEvent>& events) {
  std::string out(stderr_text);
  if (events.empty()) return out;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "<sandbox_violations>\n";
  for (const ViolationEvent& e : events) {
    // Trimming drops the joining space when operation or path is empty.
    out += e.line.empty() ? std::string(base::TrimSpace(e.operation + " " + e.path)) : e.line;
    out += '\n';
  }
  out += "</sandbox_violations>\n";
  return out;
}

std::string AppendSandboxMonitorNote(std::string_view text, std::string_view note) {
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "<sandbox_violations_unavailable>\n";
  out += note;
  // An empty note still gets a line feed, so the closing tag starts its own line.
  if (note.empty() || note.back() != '\n') out += '\n';
  out += "</sandbox_violations_unavailable>\n";
  return out;
}

ViolationEvent NetworkRefusal(std::string_view command, uint64_t run, std::string_view host,
                              int64_t port) {
  ViolationEvent e;
  e.command = std::string(command.substr(0, kCommandPrefixBytes));
  e.encoded_command = EncodeCommandPrefix(command);
  e.operation = "network-outbound";
  e.path = JoinHostPortNum(PrintableHost(host), port);
  e.line = "deny(1) network-outbound " + e.path + " (not allowed by sandbox.network)";
  e.run = run;
  return e;
}

}  // namespace zedod::sandbox
