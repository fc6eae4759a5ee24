#include "permission/bash_subject.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "permission/bashperm/ast.h"
#include "permission/bashperm/starts.h"
#include "permission/bashperm/strip.h"
#include "permission/match.h"

namespace zedod::permission {
namespace {

bool ContainsShellOp(std::string_view pattern) {
  for (std::string_view op : {"&&", "||", "|", ";", "&", "\n", "\r", "$(", "`", ">", "<"}) {
    if (pattern.find(op) != std::string_view::npos) return true;
  }
  return false;
}

void AddUnique(std::vector<std::string>& list, std::string text) {
  if (text.empty()) return;
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// `seeds` and every form reachable from them by taking off safe wrappers and
// leading assignments, in any order; trimmed, each once.
std::vector<std::string> StrippedForms(std::vector<std::string> seeds) {
  std::vector<std::string> out;
  for (std::string& s : seeds) AddUnique(out, std::string(base::TrimSpace(s)));
  for (size_t i = 0; i < out.size(); ++i) {
    for (int step = 0; step < 2; ++step) {
      const std::string text = out[i];  // `out` may grow below
      std::string next =
          step == 0 ? bashperm::StripSafeWrappers(text) : bashperm::StripAllEnvVars(text);
      if (next == text) continue;
      AddUnique(out, std::string(base::TrimSpace(next)));
    }
  }
  return out;
}

}  // namespace

BashSubject::BashSubject(std::string_view command, bool generous) : generous_(generous) {
  std::string trimmed(base::TrimSpace(command));
  if (trimmed.empty()) return;
  std::vector<std::string> texts;
  if (generous) {
    texts = StrippedForms({trimmed});
  } else {
    AddUnique(texts, trimmed);
    AddUnique(texts, std::string(base::TrimSpace(bashperm::StripSafeWrappers(trimmed))));
  }
  for (std::string& text : texts) {
    Candidate c;
    c.first = FirstCommand(text);
    auto [subs, ok] = bashperm::SplitSubcommands(text);
    if (ok && subs.size() > 1) {
      for (const std::string& sub : subs) c.subcommands.push_back(FirstCommand(sub));
    }
    c.text = std::move(text);
    candidates_.push_back(std::move(c));
  }
  if (!generous) return;
  std::vector<std::string> seeds;
  for (bashperm::CommandStart& start : bashperm::CommandStarts(trimmed)) {
    seeds.push_back(std::move(start.text));
    seeds.push_back(std::move(start.unquoted));
  }
  for (const std::string& form : StrippedForms(std::move(seeds))) {
    AddUnique(starts_, FirstCommand(form));
  }
}

bool BashSubject::Matches(std::string_view raw_pattern) const {
  if (candidates_.empty()) return false;
  std::string pattern(raw_pattern);
  if (pattern.ends_with(":*")) pattern.replace(pattern.size() - 2, 2, " *");
  if (ContainsShellOp(pattern)) {
    for (const Candidate& c : candidates_) {
      if (GlobMatch(pattern, c.text)) return true;
    }
    return false;
  }
  for (const Candidate& c : candidates_) {
    if (c.subcommands.empty()) {
      if (GlobMatch(pattern, c.first)) return true;
      continue;
    }
    auto sub_matches = [&](const std::string& s) { return GlobMatch(pattern, s); };
    if (generous_) {
      if (GlobMatch(pattern, c.first) ||
          std::any_of(c.subcommands.begin(), c.subcommands.end(), sub_matches)) {
        return true;
      }
    } else if (std::all_of(c.subcommands.begin(), c.subcommands.end(), sub_matches)) {
      return true;
    }
  }
  return std::any_of(starts_.begin(), starts_.end(),
                     [&](const std::string& s) { return GlobMatch(pattern, s); });
}

}  // namespace zedod::permission
