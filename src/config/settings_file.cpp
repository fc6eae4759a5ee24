/*
 * Changes a settings file in place and renders its new text. EditSettingsFile locks the folder,
 * reads and parses the file, runs the caller's edit on a copy of the parsed object and, if the
 * edit asks for it, passes the copy, the untouched object and the raw text to MarshalSettings.
 * That walks the copy and the original side by side, so a long integer nobody changed is taken
 * from the raw text and not from its parsed value. The lock must be taken before the read and held
 * past the write, or two writers could each start from the same old text and one change would be
 * lost.
 */
#include "config/settings_file.h"

#include <fcntl.h>

#include <map>

#include "base/path.h"
#include "config/settings_read.h"
#include "platform/os/file_lock.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::config {
namespace {

namespace json = base::json;

// Objects nested deeper than this are written as one value.
constexpr int kExactDepthLimit = 64;

// Whether the JSON text holds an integer literal of 19 digits or more: one
// that a 64-bit integer may not hold, so the parsed value may have rounded it.
bool HasWideInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Digits inside a string are not numbers. A backslash skips the character after it, so an
      // escaped quote does not end the string early.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c >= '0' && c <= '9') {
      std::size_t digits = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++digits;
        ++i;
      }
      const bool fraction = i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E');
      // The largest signed 64-bit value, 9223372036854775807, has 19 digits, so the test errs
      // towards wide: 1000000000000000000 would fit but counts too.
      if (!fraction && digits >= 19) return true;
      // Eats the rest of the number. Otherwise the digits after the point in 0.1234567890123456789
      // would be taken for a 19-digit integer of their own on the next round.
      while (i < text.size() &&
             (text[i] == '.' || text[i] == 'e' || text[i] == 'E' || text[i] == '+' ||
              text[i] == '-' || (text[i] >= '0' && text[i] <= '9'))) {
        ++i;
      }
      continue;
    }
    ++i;
  }
  return false;
}

// Writes `value`; `original` and `raw` are what was read at the same place
// (nullptr and "" for a new value).
void WriteKeeping(json::Writer& w, const json::Json& value, const json::Json* original,
                  std::string_view raw, int depth) {
  // An object at the depth limit falls through to the code below and is kept or written as a
  // whole, which bounds the recursion.
  if (value.is_object() && depth < kExactDepthLimit) {
    std::map<std::string, std::string_view, std::less<>> spans;
    const bool had_object = original != nullptr && original->is_object() && !raw.empty();
    if (had_object) {
      auto members = json::ObjectMembers(raw);
      if (members) {
        for (const auto& [key, span] : *members) spans[key] = span;  // the last one wins
      }
    }
    w.BeginObject();
    for (const auto& [key, member] : value.items()) {
      w.Key(key);
      const json::Json* was = nullptr;
      std::string_view was_raw;
      if (had_object) {
        const auto it = original->find(key);
        const auto span = spans.find(key);
        // A member found in only one of the two, or in neither, is handled as new and written from
        // its parsed value.
        if (it != original->end() && span != spans.end()) {
          was = &*it;
          was_raw = span->second;
        }
      }
      WriteKeeping(w, member, was, was_raw, depth + 1);
    }
    w.EndObject();
    return;
  }
  // The raw text may stand in only while the value is unchanged. Arrays are compared whole here,
  // since only objects are walked member by member.
  if (original != nullptr && *original == value && HasWideInteger(raw)) {
    auto compact = json::Compact(raw);
    if (compact) {
      w.RawCompacted(*compact);
      return;
    }
  }
  w.Value(value);
}

base::Status WriteSettingsText(const Env& env, std::string_view path, std::string_view text) {
  if (auto* atomic = dynamic_cast<env::AtomicFileWriter*>(env.fs.get())) {
    return atomic->WriteFileAtomic(path, text);
  }
  return env.fs->WriteFile(path, text);
}

// Holds the advisory lock on `dir` (created when missing) until destroyed.
base::Result<platform::os::UniqueFd> LockFolder(std::string_view dir) {
  auto made = platform::os::MkdirAll(dir, 0755);
  if (!made) return base::Fail(base::Wrap(made.error(), "lock settings folder"));
  auto fd = platform::os::OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "lock settings folder"));
  // The lock belongs to the open descriptor, so the descriptor itself is handed to the caller; on
  // failure it closes on return.
  auto locked = platform::os::LockFile(fd->get());
  if (!locked)
    return base::Fail(base::Wrap(locked.error(), "lock settings folder " + std::string(dir)));
  return std::move(*fd);
}

}  // namespace

base::Result<std::string> MarshalSettings(const json::Json& edited, const json::Json& original,
                                          std::string_view original_text) {
  json::Writer w;
  // For a file holding `null` the caller passes an empty object with the text "null", so no member
  // has an earlier value and all are written as new.
  WriteKeeping(w, edited, original.is_object() ? &original : nullptr, original_text, 0);
  auto compact = std::move(w).Finish();
  if (!compact) return compact;
  return json::Indent(*compact) + "\n";
}

base::Status EditSettingsFile(const Env& env, std::string_view path, const SettingsEdit& edit,
                              const SettingsEditOptions& options) {
  if (!env.fs) return base::Fail(base::Error("settings: no file system"));
  const std::string dir = base::path::Dir(path);
  // Without its folder the file cannot exist: nothing to skip, nothing made.
  if (options.skip_unusable && !env.fs->Stat(dir)) return base::Ok();
  auto lock = LockFolder(dir);
  if (!lock) return base::Fail(lock.error());
  // Released when `lock` closes, after the write.

  auto unusable = [&](base::Error err) -> base::Status {
    if (options.skip_unusable) return base::Ok();
    return base::Fail(std::move(err));
  };
  std::string text;
  auto bytes = ReadSettingsFile(path);
  if (bytes) {
    text = std::move(*bytes);
  } else if (!IsMissingSettingsFile(bytes.error())) {
    return unusable(base::Wrap(bytes.error(), fmt::format("read settings file {}", path)));
  }
  json::Json original = json::Json::object();
  const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  // A file of zero bytes starts as an empty object whatever blank_is_empty says; the option
  // matters only for text such as a lone newline.
  if (!text.empty() && !(blank && options.blank_is_empty)) {
    auto parsed = json::Parse(text);
    if (!parsed) {
      return unusable(
          base::Wrap(parsed.error(), fmt::format("settings file {} is not valid JSON", path)));
    }
    if (!parsed->is_null()) original = std::move(*parsed);
  }
  if (!original.is_object()) {
    return unusable(base::Errorf("settings file {} does not hold a JSON object", path));
  }

  // The edit gets a copy because `original` must still match `text` when the two are compared for
  // writing.
  json::Json edited = original;
  auto changed = edit(edited);
  if (!changed) return base::Fail(changed.error());
  // On false nothing is written, even if the edit altered its copy.
  if (!*changed) return base::Ok();

  auto out = MarshalSettings(edited, original, text);
  if (!out) {
    return base::Fail(options.wrap_write_errors ? base::Wrap(out.error(), "marshal settings")
                                                : out.error());
  }
  auto written = WriteSettingsText(env, path, *out);
  if (!written) {
    return base::Fail(options.wrap_write_errors ? base::Wrap(written.error(), "write settings")
                                                : written.error());
  }
  return base::Ok();
}

}  // namespace zedod::config
