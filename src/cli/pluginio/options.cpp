/*
 * Stores, loads and deletes the option values of a plugin, split between a private credentials
 * file and the settings files. Saving sorts each value by its declaration and writes secrets
 * before plain values; loading starts from the plain values and lays the secrets over them. Each
 * change to the credentials goes through one locked read, change and write cycle, and a file that
 * cannot be understood stops that cycle before the write. Values from the settings may have any
 * JSON type, so loading turns them into text, with separate number rules for top-level and nested
 * values.
 */
#include "cli/pluginio/options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "cli/pluginio/plugins_dir.h"
#include "cli/pluginio/settings_edit.h"
#include "config/settings_file.h"
#include "config/settings_read.h"

namespace zedod::cli::pluginio {
namespace {

namespace json = base::json;

constexpr std::string_view kSecretsKey = "pluginSecrets";
constexpr std::string_view kPluginConfigsKey = "pluginConfigs";
constexpr std::string_view kOptionsKey = "options";
// Read and write for the owner, nothing for group and others.
constexpr mode_t kCredentialsMode = 0600;

// Plugin id to option key to secret value.
using Secrets = std::map<std::string, OptionValues>;

// A missing file, a null document and a missing or null pluginSecrets all mean that there are no
// secrets. A wrong type anywhere is an error and not an empty result, because EditCredentials
// writes back what it gets from here and would otherwise replace a damaged file with an almost
// empty one.
base::Result<Secrets> ReadCredentials(std::string_view plugins_dir) {
  auto bytes = ReadPluginsFile(plugins_dir, kCredentialsFile);
  if (!bytes) return base::Fail(bytes.error());
  Secrets out;
  if (!*bytes) return out;
  auto doc = json::Parse(**bytes);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return out;
  if (!doc->is_object()) return base::Fail(base::Error("json: credentials must be an object"));
  const json::Json* secrets = json::Field(*doc, kSecretsKey);
  if (secrets == nullptr || secrets->is_null()) return out;
  if (!secrets->is_object()) {
    return base::Fail(base::Error("json: pluginSecrets must be an object"));
  }
  for (const auto& [id, values] : secrets->items()) {
    // The entry is made before the null check, so an id whose value is null is kept and written
    // back as an empty object.
    auto& into = out[id];
    if (values.is_null()) continue;
    if (!values.is_object()) {
      return base::Fail(base::Errorf("json: pluginSecrets.{} must be an object", id));
    }
    for (const auto& [key, value] : values.items()) {
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return base::Fail(base::Errorf("json: pluginSecrets.{}.{} must be a string", id, key));
      }
      into[key] = value.get<std::string>();
    }
  }
  return out;
}

// Builds the document from the map alone, with pluginSecrets as its one top-level key. The maps
// are ordered, so the same secrets give the same text each time.
void WriteSecrets(json::Writer& w, const Secrets& secrets) {
  w.BeginObject();
  w.Key(kSecretsKey).BeginObject();
  for (const auto& [id, values] : secrets) {
    w.Key(id).BeginObject();
    for (const auto& [key, value] : values) w.Key(key).String(value);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

base::Status WriteCredentials(std::string_view plugins_dir, const Secrets& secrets) {
  json::Writer w;
  WriteSecrets(w, secrets);
  auto compact = std::move(w).Finish();
  if (!compact) return base::Fail(compact.error());
  // The mode is passed with each write, so a file that was readable by others becomes private on
  // the next save.
  return WritePluginsFile(plugins_dir, kCredentialsFile, json::Indent(*compact), kCredentialsMode);
}

// Reads, changes and writes credentials.json under the folder's lock.
template <class Change>
base::Status EditCredentials(std::string_view plugins_dir, Change change) {
  // The lock is held until this function returns. Reading outside it would let two writers start
  // from the same state, and the later one would undo the earlier one's change.
  auto lock = LockPluginsDir(plugins_dir);
  if (!lock) return base::Fail(base::Wrap(lock.error(), "load credentials"));
  auto secrets = ReadCredentials(plugins_dir);
  if (!secrets) return base::Fail(base::Wrap(secrets.error(), "load credentials"));
  // Works on the map in memory; the file is still unchanged here.
  change(*secrets);
  auto written = WriteCredentials(plugins_dir, *secrets);
  if (!written) return base::Fail(base::Wrap(written.error(), "save credentials"));
  return base::Ok();
}

// Go's %v of a float64 (strconv's 'g' with the shortest digits that read
// back exactly): exponent form ("1e+06", "1e-05", "1.2345675e+06") when the
// decimal exponent is below -4 or reaches the precision (6, or the digit
// count when that is smaller and the number has no fraction beyond it),
// plain decimals otherwise.
std::string ShortestG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, for
  // example "1.2345675e+06".
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string s(buf, sci.ptr);
  const size_t e = s.find('e');
  // Parses the signed exponent after the "e": "+06" gives 6 and "-05" gives -5.
  const int exp = std::atoi(s.c_str() + e + 1);
  std::string mantissa = s.substr(0, e);
  size_t digits = 0;
  // Counts digits only, leaving out a minus sign and the decimal point.
  for (const char c : mantissa) digits += (c >= '0' && c <= '9') ? 1 : 0;
  int eprec = 6;
  const int nd = static_cast<int>(digits);
  if (eprec > nd && nd >= exp + 1) eprec = nd;
  // 100000 has exponent 5 and stays plain, 1000000 has 6 and becomes "1e+06". At the small end
  // 0.0001 has -4 and stays plain, 0.00001 has -5 and becomes "1e-05".
  if (exp < -4 || exp >= eprec) {
    const int mag = std::abs(exp);
    return fmt::format("{}e{}{}{}", mantissa, exp < 0 ? '-' : '+', mag < 10 ? "0" : "", mag);
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Go's %v of a value decoded from JSON, where every number is a float64.
std::string DefaultForm(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::string:
      return v.get<std::string>();
    case json::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
    case json::Json::value_t::number_float:
      // Integers take the same path as fractions, so 1000000 inside a list prints as "1e+06".
      // OptionText catches top-level whole numbers before they get here.
      return ShortestG(v.get<double>());
    case json::Json::value_t::array: {
      std::string out = "[";
      // Elements are formatted recursively and parted by one space, without quotes: ["a",1]
      // becomes "[a 1]".
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + DefaultForm(v[i]);
      return out + "]";
    }
    case json::Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        out += (first ? "" : " ") + k + ":" + DefaultForm(item);
        first = false;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

}  // namespace

std::string OptionText(const json::Json& value) {
  // Also true for unsigned integers. Printing them directly keeps every digit of values that a
  // double could not hold exactly.
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63: the doubles below it that are whole fit an int64.
    if (std::isfinite(d) && std::trunc(d) == d) {
      // Within this range the cast to int64 is defined, and it turns 4.0 into "4". Larger whole
      // numbers are printed without a fraction instead, so 1e21 comes out as a 1 with 21 zeros.
      if (std::fabs(d) < 9223372036854775808.0) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return fmt::format("{:.0f}", d);
    }
  }
  return DefaultForm(value);
}

base::Status SavePluginOptions(const config::Env& env, std::string_view plugins_dir,
                               std::string_view id, const OptionValues& values,
                               const std::map<std::string, plugin::UserConfigField>& declared) {
  OptionValues secrets, plain;
  for (const auto& [key, value] : values) {
    auto field = declared.find(key);
    // A key that is not declared counts as plain.
    const bool sensitive = field != declared.end() && field->second.sensitive;
    (sensitive ? secrets : plain)[key] = value;
  }
  if (!secrets.empty()) {
    auto st = EditCredentials(plugins_dir, [&](Secrets& stored) {
      // Adds to the secrets already stored for the id, so saving one key leaves the others in
      // place.
      auto& mine = stored[std::string(id)];
      for (const auto& [key, value] : secrets) mine[key] = value;
    });
    // Stops before the settings are touched, so plain values are not saved when the secrets could
    // not be.
    if (!st) return st;
  }
  if (plain.empty()) return base::Ok();
  config::SettingsEditOptions options;
  options.blank_is_empty = true;
  return config::EditSettingsFile(
      env, SettingsPathForScope(env, "user", ""),
      [&](json::Json& root) -> base::Result<bool> {
        // Looking up a missing key creates a null. At each of the three levels a value that is not
        // an object, null included, is replaced by an empty object so that the next lookup can
        // work.
        auto& configs = root[std::string(kPluginConfigsKey)];
        if (!configs.is_object()) configs = json::Json::object();
        auto& entry = configs[std::string(id)];
        if (!entry.is_object()) entry = json::Json::object();
        auto& stored = entry[std::string(kOptionsKey)];
        if (!stored.is_object()) stored = json::Json::object();
        for (const auto& [key, value] : plain) stored[key] = value;
        // The stored secret would win on loading anyway, but an old plain copy would stay readable
        // in the settings file.
        for (const auto& [key, _] : secrets) stored.erase(key);
        return true;
      },
      options);
}

LoadedOptions LoadPluginOptions(std::string_view plugins_dir, std::string_view id,
                                const std::map<std::string, config::PluginConfig>& plugin_configs) {
  LoadedOptions out;
  if (auto it = plugin_configs.find(std::string(id)); it != plugin_configs.end()) {
    // Plain values go in first; the secrets loop further down overwrites equal keys, which is what
    // makes a secret win.
    for (const auto& [key, value] : it->second.options) out.values[key] = OptionText(value);
  }
  auto secrets = ReadCredentials(plugins_dir);
  if (!secrets) {
    out.error = base::Wrap(secrets.error(), "load credentials");
    return out;
  }
  if (auto it = secrets->find(std::string(id)); it != secrets->end()) {
    for (const auto& [key, value] : it->second) out.values[key] = value;
  }
  return out;
}

void DeletePluginOptions(const config::Env& env, std::string_view plugins_dir, std::string_view id,
                         std::string_view project) {
  (void)EditCredentials(plugins_dir, [&](Secrets& stored) { stored.erase(std::string(id)); });
  config::SettingsEditOptions options;
  options.skip_unusable = true;
  options.blank_is_empty = true;
  for (const std::string_view scope : {"user", "project", "local"}) {
    const std::string path = SettingsPathForScope(env, scope, project);
    // Skips a settings file that does not exist, so deleting does not create one. Without a file
    // system in env the edit is tried directly.
    if (env.fs && !env.fs->Stat(path)) continue;
    (void)config::EditSettingsFile(
        env, path,
        [&](json::Json& root) -> base::Result<bool> {
          auto it = root.find(kPluginConfigsKey);
          if (it == root.end() || !it->is_object() || !it->contains(std::string(id))) {
            return false;
          }
          it->erase(std::string(id));
          // Erasing inside the nested object leaves the iterator into root valid. The key is
          // dropped with its last plugin, so no empty pluginConfigs stays behind.
          if (it->empty()) root.erase(it);
          return true;
        },
        options);
  }
}

}  // namespace zedod::cli::pluginio
