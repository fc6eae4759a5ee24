// The hook transcript bridge: writes the conversation's active chain as a
// JSON-lines transcript in the Ziruva Code format, so that hooks written for
// that tool can read `transcript_path`, and sweeps the files of ended
// processes.
//
// Both front ends build one Bridge at start and hand it to the agent, which
// calls Path from its turn thread (and tool threads) whenever it fills a
// hook input; Path serialises its callers under the bridge's mutex. Each call
// rewrites the session's file whole, through a temporary file and a rename,
// so a hook reading the file while another event rewrites it sees either the
// old or the new transcript, never a cut one. Sweep touches only files and
// runs on any thread (the interactive front end runs it once at start on a
// thread of its own).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "env/env.h"
#include "message/message.h"

namespace zedod::cli::localenv::hooktranscript {

// The image of an image block.
struct ImageSource {
  std::string type;  // "base64"
  std::string media_type;
  std::string data;
  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

// One content block of a transcript record.
struct Block {
  std::string type;  // "text", "tool_use", "tool_result", "image" or "thinking"
  std::string text;
  std::string thinking;
  std::string signature;
  std::string id;
  std::string name;
  base::json::RawJson input;
  std::string tool_use_id;
  std::optional<std::string> content;  // tool results: written also when empty
  bool is_error = false;
  std::optional<ImageSource> source;
  friend bool operator==(const Block&, const Block&) = default;
};

struct EntryMessage {
  std::string role;
  std::vector<Block> content;
  friend bool operator==(const EntryMessage&, const EntryMessage&) = default;
};

// One transcript record: a user or assistant message, or a summary.
struct Entry {
  std::string type;  // "user", "assistant" or "summary"
  std::string uuid;
  std::string parent_uuid;
  std::string session_id;
  std::string cwd;
  std::string timestamp;  // local time, RFC 3339 with up to nine fractional digits
  std::string user_type;  // "external"
  std::string version;
  std::optional<EntryMessage> message;
  std::string summary;
  std::string leaf_uuid;
  friend bool operator==(const Entry&, const Entry&) = default;
};

void WriteJSON(base::json::Writer& w, const Entry& entry);

// The record of one message, or nothing for a message that gives none.
std::optional<Entry> Convert(std::string_view session_id, std::string_view cwd,
                             std::string_view version, const message::Message& message);
// The records of a chain, in order.
std::vector<Entry> ConvertChain(const std::vector<message::Message>& messages,
                                std::string_view session_id, std::string_view cwd,
                                std::string_view version);

// Replaces the file at `path` (mode 0600) with one record a line. The records
// go to a temporary file beside it that is then renamed over `path`; a record
// that cannot be encoded fails the write and leaves `path` as it was.
base::Status WriteJSONL(const std::string& path, const std::vector<Entry>& entries);

// "<sanitised session>-<process id>-<8 random hex digits>.jsonl".
std::string FileName(std::string_view session_id);

// The process id in a transcript file's name (the second-to-last "-" part of
// its last path element, ".jsonl" cut), when it is a number above 0.
std::optional<int> ParsePID(std::string_view name);

// Removes the ".jsonl" files of `dir` whose process has ended, and the others
// last changed more than `max_age` ago. A missing folder removes nothing.
// Returns how many were removed.
base::Result<int> Sweep(const std::string& dir, std::chrono::nanoseconds max_age,
                        std::optional<base::log::Logger> logger = std::nullopt);

// The conversation's active chain, oldest first, and the current session id.
using ChainFn = std::function<std::pair<std::vector<message::Message>, std::string>()>;

struct BridgeConfig {
  std::string dir;  // "<home>/.zedod/zctranscript-bridge"
  std::string cwd;
  std::string host_version;
  ChainFn chain_fn;
  std::optional<base::log::Logger> logger;
};

class Bridge final : public env::HookTranscriptBridge {
 public:
  // Writes the chain for `session_id` (the chain's own id when empty) and
  // answers the file's path; an empty path when there is nothing to write.
  base::Result<std::string> Path(std::string_view session_id) override;

 private:
  friend base::Result<std::shared_ptr<Bridge>> NewBridge(BridgeConfig config);
  explicit Bridge(BridgeConfig config);

  const BridgeConfig config_;
  const base::log::Logger logger_;
  std::mutex mu_;  // serialises Path; guards the two fields below
  std::string last_path_;
  std::string last_session_id_;
};

// Fails with "zctranscript: BridgeConfig.Dir is required" or
// "zctranscript: BridgeConfig.ChainFn is required".
base::Result<std::shared_ptr<Bridge>> NewBridge(BridgeConfig config);

}  // namespace zedod::cli::localenv::hooktranscript
