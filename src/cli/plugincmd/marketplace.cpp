// marketplace add, list, remove and update: the known-marketplaces record and
// the marketplace clones.
#include "cli/plugincmd/commands.h"
#include "cli/pluginio/registry.h"

namespace zedod::cli::plugincmd {
namespace {

// Only the first word is read as the source; further words are ignored. The name shown is the one
// AddMarketplace answers, which can differ from what was typed: adding a folder path may report
// "tools".
int Add(const Session& s, std::span<const std::string> args) {
  if (args.empty()) return s.Complain("Usage: zedod plugin marketplace add <source>\n");
  const auto source = pluginio::ParseMarketplaceInput(args[0]);
  auto name = pluginio::AddMarketplace(s.ctx, s.store, source);
  if (!name) return s.Fail(Message(name.error().What()));
  s.out("Added marketplace: " + SanitizeLine(*name) + "\n");
  return 0;
}

int ListMarketplaces(const Session& s) {
  auto known = pluginio::LoadKnownMarketplaces(s.store.dir);
  if (!known) return s.Fail(Message(known.error().What()));
  if (known->empty()) {
    s.out("No marketplaces registered.\n");
    return 0;
  }
  std::string text;
  for (const auto& [name, m] : *known) {
    const auto& src = m.source;
    // The first filled field wins, in the order repo, url, path. A source with an empty repo and a
    // url shows the url. The reference points into `known`, which must stay alive while the line
    // is built.
    const std::string& where =
        !src.repo.empty() ? src.repo : (!src.url.empty() ? src.url : src.path);
    text += "  " + SanitizeLine(name) + "  [" + SanitizeLine(src.source) + "] " +
            SanitizeLine(where) + "\n";
  }
  s.out(text);
  return 0;
}

int Remove(const Session& s, std::span<const std::string> args) {
  if (args.empty()) return s.Complain("Usage: zedod plugin marketplace remove <name>\n");
  if (auto st = pluginio::RemoveMarketplace(s.store, args[0], true); !st) {
    return s.Fail(Message(st.error().What()));
  }
  s.out("Removed marketplace: " + SanitizeLine(args[0]) + "\n");
  return 0;
}

// With a name, a failed update gives status 1. Without one, each failure is written to `err`, the
// loop goes on to the next marketplace, and the status is still 0 after "Done.", so a script
// cannot tell from the status that one failed.
int UpdateMarketplaces(const Session& s, std::span<const std::string> args) {
  if (!args.empty()) {
    if (auto st = pluginio::UpdateMarketplace(s.ctx, s.store, args[0]); !st) {
      return s.Fail(Message(st.error().What()));
    }
    s.out("Updated marketplace: " + SanitizeLine(args[0]) + "\n");
    return 0;
  }
  // An unreadable record counts as no marketplaces.
  auto known = pluginio::LoadKnownMarketplaces(s.store.dir);
  if (known) {
    for (const auto& [name, m] : *known) {
      s.out("Updating " + SanitizeLine(name) + "...\n");
      if (auto st = pluginio::UpdateMarketplace(s.ctx, s.store, name); !st) {
        s.err("  Error: " + Message(st.error().What()) + "\n");
      }
    }
  }
  s.out("Done.\n");
  return 0;
}

}  // namespace

int Marketplace(const Session& s, std::span<const std::string> args) {
  if (args.empty()) {
    return s.Complain("Usage: zedod plugin marketplace <add|list|remove|update>\n");
  }
  // Subcommands match exactly, so "Add" ends in the unknown-command complaint. `rest` is empty
  // when the subcommand stands alone; Add and Remove answer that with their usage, while
  // UpdateMarketplaces takes it to mean all of them.
  const std::string& word = args[0];
  auto rest = args.subspan(1);
  if (word == "add") return Add(s, rest);
  if (word == "list") return ListMarketplaces(s);
  if (word == "remove") return Remove(s, rest);
  if (word == "update") return UpdateMarketplaces(s, rest);
  return s.Complain("Unknown marketplace command: " + SanitizeLine(word) + "\n");
}

}  // namespace zedod::cli::plugincmd
