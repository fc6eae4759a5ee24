/*
 * Loads and stores the small JSON record that tells the reviewers when they last ran and which
 * logs they have used. A damaged record loads as an empty one, so a review becomes due again
 * instead of failing. Saving replaces the whole record, so callers must pass the complete log
 * list.
 */
#include "base/json.h"
#include "base/path.h"
#include "memory/review/review.h"
#include "memory/review/review_internal.h"

namespace zedod::memory::review {

Meta LoadMeta(env::FileSystem& fs, std::string_view folder) {
  auto text = env::ReadDataFile(fs, base::path::Join(folder, "_meta.json"));
  if (!text || !*text) return {};
  auto value = base::json::Parse(**text);
  if (!value || !value->is_object()) return {};
  Meta meta;
  std::string time_text;
  if (!base::json::ReadString(*value, "last_review_time", time_text)) return {};
  if (!base::json::ReadStringList(*value, "processed_logs", meta.processed_logs)) return {};
  // An empty time keeps the epoch together with the loaded list, while a time that does not parse
  // discards both.
  if (!time_text.empty()) {
    auto t = base::ParseRFC3339(time_text);
    if (!t) return {};
    meta.last_review_time = *t;
  }
  return meta;
}

base::Status SaveMeta(env::FileSystem& fs, std::string_view folder, base::TimePoint time,
                      const std::vector<std::string>& processed_logs) {
  base::json::Writer w;
  // RFC 3339 text carries its zone offset, so a later change of local zone does not shift the
  // instant.
  w.BeginObject().Key("last_review_time").String(base::FormatRFC3339Nano(time, base::Zone::kLocal));
  if (!processed_logs.empty()) {
    w.Key("processed_logs").BeginArray();
    for (const auto& name : processed_logs) w.String(name);
    w.EndArray();
  }
  w.EndObject();
  auto compact = std::move(w).Finish();
  if (!compact) return base::Fail(compact.error());
  return detail::ReplaceFile(fs, base::path::Join(folder, "_meta.json"),
                             base::json::Indent(*compact));
}

}  // namespace zedod::memory::review
