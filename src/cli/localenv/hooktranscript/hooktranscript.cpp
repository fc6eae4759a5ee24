#include "cli/localenv/hooktranscript/hooktranscript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/crypto.h"
#include "base/time.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::localenv::hooktranscript {

using base::json::Writer;

namespace {

std::string CollectText(const message::Message& m) {
  std::string out;
  for (const auto& b : m.content) {
    if (const auto* t = std::get_if<message::TextBlock>(&b)) {
      if (!out.empty()) out += '\n';
      out += t->text;
    }
  }
  return out;
}

std::vector<Block> ConvertBlocks(const message::Message& m) {
  const bool anthropic = m.meta && m.meta->provider == "anthropic";
  std::vector<Block> out;
  for (const auto& b : m.content) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, message::TextBlock>) {
            if (!v.text.empty()) out.push_back(Block{.type = "text", .text = v.text});
          } else if constexpr (std::is_same_v<T, message::CommandBlock>) {
            out.push_back(Block{.type = "text", .text = "/" + v.name});
          } else if constexpr (std::is_same_v<T, message::ToolUseBlock>) {
            out.push_back(Block{.type = "tool_use", .id = v.id, .name = v.name, .input = v.input});
          } else if constexpr (std::is_same_v<T, message::ToolResultBlock>) {
            out.push_back(Block{.type = "tool_result",
                                .tool_use_id = v.tool_use_id,
                                .content = v.content,
                                .is_error = v.is_error});
          } else if constexpr (std::is_same_v<T, message::ImageBlock>) {
            out.push_back(Block{.type = "image",
                                .source = ImageSource{
                                    .type = "base64", .media_type = v.media_type, .data = v.data}});
          } else if constexpr (std::is_same_v<T, message::ThinkingBlock>) {
            out.push_back(Block{.type = "thinking",
                                .thinking = v.thinking,
                                .signature = anthropic ? v.signature : ""});
          } else if constexpr (std::is_same_v<T, message::RedactedThinkingBlock>) {
            out.push_back(Block{.type = "thinking", .thinking = "[redacted]"});
          }
        },
        b);
  }
  return out;
}

void WriteBlock(Writer& w, const Block& b) {
  w.BeginObject()
      .Key("type")
      .String(b.type)
      .StringIfNotEmpty("text", b.text)
      .StringIfNotEmpty("thinking", b.thinking)
      .StringIfNotEmpty("signature", b.signature)
      .StringIfNotEmpty("id", b.id)
      .StringIfNotEmpty("name", b.name);
  if (!b.input.empty()) w.Key("input").Raw(b.input.text);
  w.StringIfNotEmpty("tool_use_id", b.tool_use_id);
  if (b.content) w.Key("content").String(*b.content);
  w.BoolIfTrue("is_error", b.is_error);
  if (b.source) {
    w.Key("source")
        .BeginObject()
        .Key("type")
        .String(b.source->type)
        .Key("media_type")
        .String(b.source->media_type)
        .Key("data")
        .String(b.source->data)
        .EndObject();
  }
  w.EndObject();
}

// Any character but A-Z, a-z, 0-9, "-" and "_" becomes one "_" (one per
// character, however many bytes it takes); an empty id is "session".
std::string SanitizeSessionID(std::string_view id) {
  if (id.empty()) return "session";
  std::string out;
  for (size_t i = 0; i < id.size();) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // Skip one UTF-8 sequence; an invalid byte counts as one character.
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4;
    size_t k = 1;
    while (k < len && i + k < id.size() && (static_cast<unsigned char>(id[i + k]) & 0xC0) == 0x80) {
      ++k;
    }
    i += (k == len) ? len : 1;
  }
  return out;
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void WriteJSON(Writer& w, const Entry& e) {
  w.BeginObject()
      .Key("type")
      .String(e.type)
      .StringIfNotEmpty("uuid", e.uuid)
      .StringIfNotEmpty("parentUuid", e.parent_uuid)
      .StringIfNotEmpty("sessionId", e.session_id)
      .StringIfNotEmpty("cwd", e.cwd)
      .StringIfNotEmpty("timestamp", e.timestamp)
      .StringIfNotEmpty("userType", e.user_type)
      .StringIfNotEmpty("version", e.version);
  if (e.message) {
    w.Key("message").BeginObject().Key("role").String(e.message->role).Key("content").BeginArray();
    for (const auto& b : e.message->content) WriteBlock(w, b);
    w.EndArray().EndObject();
  }
  w.StringIfNotEmpty("summary", e.summary).StringIfNotEmpty("leafUuid", e.leaf_uuid).EndObject();
}

std::optional<Entry> Convert(std::string_view session_id, std::string_view cwd,
                             std::string_view version, const message::Message& m) {
  Entry e{
      .uuid = m.uuid,
      .parent_uuid = m.parent_uuid,
      .session_id = std::string(session_id),
      .cwd = std::string(cwd),
      .timestamp = base::FormatRFC3339Nano(std::chrono::system_clock::now(), base::Zone::kLocal),
      .user_type = "external",
      .version = std::string(version)};
  if (m.meta && m.meta->kind == message::kKindSummary) {
    e.type = "summary";
    e.summary = CollectText(m);
    e.leaf_uuid = m.parent_uuid;
    return e;
  }
  if (m.role != message::kRoleUser && m.role != message::kRoleAssistant) return std::nullopt;
  auto blocks = ConvertBlocks(m);
  if (blocks.empty()) return std::nullopt;
  e.type = m.role;
  e.message = EntryMessage{.role = m.role, .content = std::move(blocks)};
  return e;
}

std::vector<Entry> ConvertChain(const std::vector<message::Message>& messages,
                                std::string_view session_id, std::string_view cwd,
                                std::string_view version) {
  std::vector<Entry> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    if (auto e = Convert(session_id, cwd, version, m)) out.push_back(std::move(*e));
  }
  return out;
}

base::Status WriteJSONL(const std::string& path, const std::vector<Entry>& entries) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base_name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto tmp = platform::os::CreateTempFile(dir, "." + base_name + ".tmp", 0600);
  if (!tmp) return base::Fail(tmp.error());
  auto& [fd, tmp_path] = *tmp;
  // Records go out in chunks of about a mebibyte.
  constexpr size_t kChunk = 1 << 20;
  std::string buf;
  buf.reserve(kChunk + (64 << 10));
  base::Status st;
  for (const auto& e : entries) {
    Writer w;
    WriteJSON(w, e);
    auto line = std::move(w).Finish();
    if (!line) {
      st = base::Fail(line.error());
      break;
    }
    buf += *line;
    buf += '\n';
    if (buf.size() >= kChunk) {
      if (st = platform::os::WriteAll(fd.get(), buf, tmp_path); !st) break;
      buf.clear();
    }
  }
  if (st) st = platform::os::WriteAll(fd.get(), buf, tmp_path);
  if (st) st = fd.Close(tmp_path);
  if (st && ::rename(tmp_path.c_str(), path.c_str()) != 0) {
    st = base::Fail(base::Errorf("rename {}: {}", tmp_path, std::strerror(errno)));
  }
  if (!st) ::unlink(tmp_path.c_str());
  return st;
}

std::string FileName(std::string_view session_id) {
  auto hex = base::RandomHex(4);
  return SanitizeSessionID(session_id) + "-" + std::to_string(::getpid()) + "-" +
         hex.value_or("00000000") + ".jsonl";
}

std::optional<int> ParsePID(std::string_view name) {
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name.ends_with(".jsonl")) name.remove_suffix(6);
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t dash = name.find('-', from);
    parts.push_back(name.substr(from, dash == std::string_view::npos ? dash : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  std::string_view num = parts[parts.size() - 2];
  // Decimal with an optional sign, as Go's Atoi reads it.
  bool negative = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
  }
  if (negative || value <= 0) return std::nullopt;
  return static_cast<int>(value);
}

base::Result<int> Sweep(const std::string& dir, std::chrono::nanoseconds max_age,
                        std::optional<base::log::Logger> logger) {
  const base::log::Logger log = logger.value_or(base::log::Logger());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    return base::Fail(base::Errorf("open {}: {}", dir, std::strerror(errno)));
  }
  std::vector<std::string> names;
  auto listed = platform::os::ForEachDirEntry(
      platform::os::UniqueFd(fd), dir,
      [&](int, const struct dirent& ent) { names.emplace_back(ent.d_name); });
  if (!listed) return base::Fail(listed.error());

  const auto limit = std::chrono::system_clock::now() - max_age;
  int removed = 0;
  for (const auto& name : names) {
    if (!name.ends_with(".jsonl")) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    bool remove = false;
    if (auto pid = ParsePID(name); pid && !ProcessAlive(*pid)) {
      remove = true;
    } else {
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      remove = mtime < limit;
    }
    if (!remove) continue;
    if (::unlink(path.c_str()) != 0) {
      const base::Error err = base::Errorf("remove {}: {}", path, std::strerror(errno));
      log.Warn("zctranscript sweeper failed to remove file", {{"path", path}, {"error", err}});
      continue;
    }
    ++removed;
  }
  if (removed > 0) {
    log.Info("zctranscript sweeper removed orphaned transcripts",
             {{"count", removed}, {"dir", dir}});
  }
  return removed;
}

Bridge::Bridge(BridgeConfig config)
    : config_(std::move(config)), logger_(config_.logger.value_or(base::log::Logger())) {}

base::Result<std::shared_ptr<Bridge>> NewBridge(BridgeConfig config) {
  if (config.dir.empty())
    return base::Fail(base::Error("zctranscript: BridgeConfig.Dir is required"));
  if (!config.chain_fn) {
    return base::Fail(base::Error("zctranscript: BridgeConfig.ChainFn is required"));
  }
  return std::shared_ptr<Bridge>(new Bridge(std::move(config)));
}

base::Result<std::string> Bridge::Path(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto [chain, chain_session] = config_.chain_fn();
  if (chain.empty()) return std::string();
  if (auto st = platform::os::MkdirAll(config_.dir, 0700); !st) {
    return base::Fail(base::Wrap(st.error(), "zctranscript: create dir"));
  }
  const std::string sid = session_id.empty() ? chain_session : std::string(session_id);
  auto entries = ConvertChain(chain, sid, config_.cwd, config_.host_version);
  if (entries.empty()) return std::string();
  if (sid != last_session_id_ || last_path_.empty()) {
    last_session_id_ = sid;
    last_path_ = config_.dir + "/" + FileName(sid);
    logger_.Info("zctranscript bridge generating transcript",
                 {{"session_id", sid},
                  {"path", last_path_},
                  {"entries", static_cast<int64_t>(entries.size())}});
  }
  if (auto st = WriteJSONL(last_path_, entries); !st) {
    return base::Fail(base::Wrap(st.error(), "zctranscript: write " + last_path_));
  }
  return last_path_;
}

}  // namespace zedod::cli::localenv::hooktranscript
