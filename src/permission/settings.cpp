/*
 * Converts the two permission sections of a settings file to and from JSON. Each reader first
 * insists on an object, then fills a local value through a record reader and returns it only if
 * the whole chain succeeded. The writers leave out empty values, while the auto-mode lists are
 * optional, so that reading can tell an absent list from an empty one.
 */
#include "permission/settings.h"

#include <string_view>

namespace zedod::permission {
namespace {

namespace json = base::json;

void WriteListIfNotEmpty(json::Writer& w, std::string_view key,
                         const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// An absent list and a present but empty one are both left out here, so the difference kept by
// reading does not survive writing.
void WriteListIfNotEmpty(json::Writer& w, std::string_view key,
                         const AutoModeSettings::List& list) {
  if (list) WriteListIfNotEmpty(w, key, *list);
}

// Reads a list that may be absent: a missing key or null leaves `out` absent.
auto OptionalStrList(AutoModeSettings::List& out) {
  return [&out](const json::Json& v, const std::string& path) -> base::Status {
    std::vector<std::string> list;
    if (auto st = json::detail::ReadStringListAt(&v, path, list); !st) return st;
    out = std::move(list);
    return base::Ok();
  };
}

base::Error NotASection(const json::Json& value, std::string_view what) {
  return base::Error("json: cannot unmarshal " + std::string(value.type_name()) + " into " +
                     std::string(what));
}

}  // namespace

// Entries keep their order and duplicates: soft_deny [a, b] with deny [b] gives [a, b, b]. An
// absent list adds nothing.
std::vector<std::string> NormalizedSoftDeny(const AutoModeSettings* settings) {
  if (settings == nullptr) return {};
  std::vector<std::string> out = settings->soft_deny.value_or(std::vector<std::string>{});
  if (settings->deny) out.insert(out.end(), settings->deny->begin(), settings->deny->end());
  return out;
}

void WriteJSON(json::Writer& w, const AutoModeSettings& s) {
  w.BeginObject();
  WriteListIfNotEmpty(w, "allow", s.allow);
  WriteListIfNotEmpty(w, "soft_deny", s.soft_deny);
  WriteListIfNotEmpty(w, "deny", s.deny);
  WriteListIfNotEmpty(w, "environment", s.environment);
  w.EndObject();
}

base::Result<AutoModeSettings> AutoModeSettingsFromJSON(const json::Json& value) {
  if (!value.is_object()) return base::Fail(NotASection(value, "auto-mode settings"));
  AutoModeSettings s;
  auto st = json::RecordReader(value)
                .Member("allow", OptionalStrList(s.allow))
                .Member("soft_deny", OptionalStrList(s.soft_deny))
                .Member("deny", OptionalStrList(s.deny))
                .Member("environment", OptionalStrList(s.environment))
                .Done();
  if (!st) return base::Fail(st.error());
  return s;
}

void WriteJSON(json::Writer& w, const Settings& s) {
  w.BeginObject();
  WriteListIfNotEmpty(w, "allow", s.allow);
  WriteListIfNotEmpty(w, "ask", s.ask);
  WriteListIfNotEmpty(w, "deny", s.deny);
  w.StringIfNotEmpty("defaultMode", s.default_mode);
  w.StringIfNotEmpty("disableBypassPermissionsMode", s.disable_bypass_permissions_mode);
  w.EndObject();
}

// The lists here are plain vectors, so an absent list and an empty one come out the same. The two
// strings are stored as read, with no check against the known values.
base::Result<Settings> SettingsFromJSON(const json::Json& value) {
  if (!value.is_object()) return base::Fail(NotASection(value, "permission settings"));
  Settings s;
  auto st = json::RecordReader(value)
                .StrList("allow", s.allow)
                .StrList("ask", s.ask)
                .StrList("deny", s.deny)
                .Str("defaultMode", s.default_mode)
                .Str("disableBypassPermissionsMode", s.disable_bypass_permissions_mode)
                .Done();
  if (!st) return base::Fail(st.error());
  return s;
}

}  // namespace zedod::permission
