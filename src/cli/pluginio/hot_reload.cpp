/*
 * Watches plugin settings by polling: at each tick a background thread reduces the watched files
 * to one digest and calls back when it differs from the previous one. The digest combines the
 * selected keys of the settings files, taken by content, with the modification time and size of
 * the installed plugins file. The constructor takes the baseline before the thread starts, so the
 * state found at that point is not reported as a change. Stopping cancels the context handed to
 * the callback, stops the ticker and joins the thread.
 */
#include "cli/pluginio/hot_reload.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/os/bounded_read.h"

namespace zedod::cli::pluginio {
namespace {

// Copies no more than the shorter of the two lengths; bytes not covered stay zero.
PluginStateDigest ToDigest(const std::string& bytes) {
  PluginStateDigest out{};
  std::memcpy(out.data(), bytes.data(), std::min(bytes.size(), out.size()));
  return out;
}

// `{"key":value,...}` of the five keys the object holds (the last of
// repeated keys, as a decoder keeps it), or nothing when the text is not a
// JSON object.
std::optional<std::string> Snapshot(std::string_view text) {
  auto members = base::json::ObjectMembers(text);
  if (!members) return std::nullopt;
  // Slots follow the order of kHotReloadKeys, so reordering members in the file leaves the
  // snapshot unchanged. They hold views, so the parsed members and the text must outlive them.
  std::array<std::optional<std::string_view>, kHotReloadKeys.size()> found;
  for (const auto& [key, value] : *members) {
    for (std::size_t i = 0; i < kHotReloadKeys.size(); ++i) {
      if (key == kHotReloadKeys[i]) found[i] = value;
    }
  }
  // An object with none of the keys gives "{}", which still counts as an entry, unlike a file that
  // yields nothing.
  std::string out = "{";
  bool first = true;
  for (std::size_t i = 0; i < kHotReloadKeys.size(); ++i) {
    if (!found[i]) continue;
    auto compact = base::json::Compact(*found[i]);
    // One value that cannot be compacted discards the whole file's snapshot, not just that key.
    if (!compact) return std::nullopt;
    if (!first) out += ',';
    first = false;
    base::json::AppendQuoted(out, kHotReloadKeys[i]);
    out += ':';
    out += *compact;
  }
  out += '}';
  return out;
}

// Writes the lowest byte first whatever the machine's byte order: 0x0102 becomes 02 01 followed by
// six zeros.
void PutLE64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Files that cannot be read or parsed are skipped without a placeholder, so a missing file and a
// malformed one contribute the same. The order of the paths matters: snapshots A and B give
// "[A,B]", which hashes differently from "[B,A]".
PluginStateDigest ComputeSettingsDigest(const std::vector<std::string>& settings_files) {
  std::string list = "[";
  bool first = true;
  for (const std::string& path : settings_files) {
    auto text = platform::os::ReadRegularFile(path, platform::os::kMaxSettingsFileBytes);
    if (!text) continue;
    auto snap = Snapshot(*text);
    if (!snap) continue;
    if (!first) list += ',';
    first = false;
    list += *snap;
  }
  list += ']';
  return ToDigest(base::Sha256(list));
}

// The first eight bytes are the modification time in nanoseconds, the last eight the size; 2 s and
// 5 ns gives 2000000005. An empty path or a failed stat gives all zeros, so the file's appearance
// or removal also shows as a change.
std::array<std::uint8_t, 16> ComputeFileStatDigest(std::string_view path) {
  std::array<std::uint8_t, 16> out{};
  if (path.empty()) return out;
  struct stat st{};
  if (::stat(std::string(path).c_str(), &st) != 0) return out;
  const auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  PutLE64(out.data(), nanos);
  PutLE64(out.data() + 8, static_cast<std::uint64_t>(st.st_size));
  return out;
}

PluginStateDigest ComputePluginStateDigest(const std::vector<std::string>& settings_files,
                                           std::string_view installed_plugins_file) {
  const PluginStateDigest settings = ComputeSettingsDigest(settings_files);
  const auto stat = ComputeFileStatDigest(installed_plugins_file);
  std::string both(reinterpret_cast<const char*>(settings.data()), settings.size());
  both.append(reinterpret_cast<const char*>(stat.data()), stat.size());
  return ToDigest(base::Sha256(both));
}

HotReloader::HotReloader(std::vector<std::string> settings_files,
                         std::string installed_plugins_file, std::unique_ptr<base::Ticker> ticker,
                         Callback on_change)
    : settings_files_(std::move(settings_files)),
      installed_plugins_file_(std::move(installed_plugins_file)),
      ticker_(std::move(ticker)),
      on_change_(std::move(on_change)),
      stop_(base::WithCancel(base::Context::Background())) {
  // Must come before the thread starts, since Run compares against last_ and writes it without a
  // lock.
  last_ = ComputePluginStateDigest(settings_files_, installed_plugins_file_);
  thread_ = std::jthread([this] { Run(); });
}

HotReloader::~HotReloader() { Stop(); }

void HotReloader::Stop() {
  std::call_once(stopped_, [this] {
    // Cancelling comes first so that a tick arriving meanwhile finds the context done and Run
    // returns.
    stop_.second();
    ticker_->Stop();
    // A callback may call Stop on the polling thread itself, and a thread cannot join itself, so
    // the join is skipped there.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  });
}

void HotReloader::Run() {
  while (ticker_->Wait()) {
    if (stop_.first.Done()) return;
    const PluginStateDigest now =
        ComputePluginStateDigest(settings_files_, installed_plugins_file_);
    if (now == last_) continue;
    // Stored before the callback runs, so a file changed during the callback differs from this
    // digest and is noticed at a later tick.
    last_ = now;
    base::log::Debug("plugin state change detected, triggering hot reload");
    // Checked again because a stop may have arrived while the files were being read and hashed.
    if (stop_.first.Done()) return;
    if (on_change_) on_change_(stop_.first);
  }
}

std::unique_ptr<HotReloader> StartPluginHotReload(std::vector<std::string> settings_files,
                                                  std::string installed_plugins_file,
                                                  std::chrono::nanoseconds interval,
                                                  HotReloader::Callback on_change) {
  return std::make_unique<HotReloader>(std::move(settings_files),
                                       std::move(installed_plugins_file),
                                       std::make_unique<base::IntervalTicker>(interval),
                                       std::move(on_change));
}

}  // namespace zedod::cli::pluginio
