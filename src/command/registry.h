// The plugin command registry: plugin commands indexed by qualified name
// ("plugin:command"), short name (after the last ":") and alias, answering a
// typed name with one match or a sorted list of candidates.
//
// THREAD-SAFETY: none inside. The owner (the interactive front end) fills a
// registry completely before publishing it and never changes it afterwards;
// when plugin commands change it builds and swaps in a new one. Reads of a
// published registry may come from any thread.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::command {

struct PluginEntry {
  std::string qualified;             // for a plugin command: "<plugin>:<command>"
  std::vector<std::string> aliases;  // further names it answers to
  std::any payload;                  // the caller's own record, handed back by lookups
};

// A short name or alias that a reserved name kept out.
struct RejectedAlias {
  std::string qualified;
  std::string name;
  std::string reason;  // "reserved name"
  friend bool operator==(const RejectedAlias&, const RejectedAlias&) = default;
};

inline constexpr std::string_view kReasonReservedName = "reserved name";

// At most one of the two is set.
struct LookupResult {
  std::optional<PluginEntry> match;
  std::vector<PluginEntry> disambig;  // sorted by qualified name; only for an ambiguous name
};

class PluginRegistry {
 public:
  // Ignores an entry without a qualified name. A later entry with the same
  // qualified name replaces the earlier one for that name; short names and
  // aliases that are reserved are recorded as rejected instead of indexed.
  void Register(const PluginEntry& entry);

  // `name` without the leading "/": the qualified name first, then the short
  // name, then the alias; an empty name gives an empty result.
  LookupResult Lookup(std::string_view name) const;

  const std::vector<RejectedAlias>& Rejected() const { return rejected_; }

 private:
  std::map<std::string, PluginEntry, std::less<>> qualified_;
  std::map<std::string, std::vector<PluginEntry>, std::less<>> bare_;
  std::map<std::string, std::vector<PluginEntry>, std::less<>> alias_;
  std::vector<RejectedAlias> rejected_;
};

// Lookup on a registry that may not exist yet: none answers every name with
// an empty result.
LookupResult Lookup(const PluginRegistry* registry, std::string_view name);

// The text after the last ":", or empty when there is none or nothing follows.
std::string BareName(std::string_view qualified);

// The first entry of each qualified name, sorted by qualified name (bytes).
std::vector<PluginEntry> DedupeAndSort(const std::vector<PluginEntry>& entries);

}  // namespace zedod::command
