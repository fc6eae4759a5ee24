#include "permission/bash_subject.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "permission/bashperm/ast.h"
#include "permission/bashperm/starts.h"
#include "permission/bashperm/steering.h"
#include "permission/bashperm/strip.h"
#include "permission/match.h"

namespace zedod::permission {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

bool ContainsShellOp(std::string_view pattern) {
  for (std::string_view op : {"&&", "||", "|", ";", "&", "\n", "\r", "$(", "`", ">", "<"}) {
    if (pattern.find(op) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view TrimBlanks(std::string_view s) {
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

// The first commands of suffixes of one text: every command separator ("&&",
// "||", ";", "|", "&", a line break) begins with one of these characters, so
// a suffix's first command ends at the first of them at or after its start.
class FirstCommands {
 public:
  explicit FirstCommands(std::string_view text) : text_(text) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (std::string_view("&|;\n\r").find(text[i]) != std::string_view::npos) seps_.push_back(i);
    }
  }
  // `suffix` must be a view of the text's end.
  std::string_view Of(std::string_view suffix) const {
    const size_t start = text_.size() - suffix.size();
    auto it = std::lower_bound(seps_.begin(), seps_.end(), start);
    const size_t end = it == seps_.end() ? text_.size() : *it;
    return TrimBlanks(text_.substr(start, end - start));
  }

 private:
  std::string_view text_;
  std::vector<size_t> seps_;
};

// `text` (trimmed) and every form reachable from it by taking off safe
// wrappers and leading assignments in any order: each is a suffix of `text`,
// given once, as a view of it.
std::vector<std::string_view> StrippedForms(std::string_view text) {
  text = TrimBlanks(text);
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  std::unordered_set<size_t> seen;  // lengths of the suffixes found
  out.push_back(text);
  seen.insert(text.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string_view form = out[i];
    for (int step = 0; step < 2; ++step) {
      const std::string next =
          step == 0 ? bashperm::StripSafeWrappers(form) : bashperm::StripAllEnvVars(form);
      // A suffix of `form`, which ends without blanks: only its front needs trimming.
      const size_t length = next.size() - std::min(next.size(), next.find_first_not_of(kBlanks));
      if (length == 0 || length >= form.size() || !seen.insert(length).second) continue;
      out.push_back(text.substr(text.size() - length));
    }
  }
  return out;
}

}  // namespace

BashSubject::BashSubject(std::string_view command, bool generous)
    : generous_(generous), command_(TrimBlanks(command)) {
  if (command_.empty()) return;
  std::vector<std::string_view> texts;
  if (generous) {
    texts = StrippedForms(command_);
  } else {
    texts.push_back(command_);
    const size_t length = TrimBlanks(bashperm::StripSafeWrappers(command_)).size();
    if (length > 0 && length < command_.size()) {
      texts.push_back(std::string_view(command_).substr(command_.size() - length));
    }
  }
  const FirstCommands firsts(command_);
  for (std::string_view text : texts) {
    Candidate c{text, firsts.Of(text), {}};
    // Deny and ask rules meet every subcommand through the command starts
    // below; allow rules need the split to see that every part matches.
    if (!generous) {
      auto [subs, ok] = bashperm::SplitSubcommands(text);
      if (ok && subs.size() > 1) {
        for (const std::string& sub : subs) c.subcommands.push_back(FirstCommand(sub));
      }
    }
    candidates_.push_back(std::move(c));
  }
  if (!generous) return;
  for (bashperm::CommandStart& start : bashperm::CommandStarts(command_)) {
    start_texts_.push_back(std::move(start.text));
    start_texts_.push_back(std::move(start.unquoted));
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& text : start_texts_) {
    const std::string_view trimmed = TrimBlanks(text);
    const FirstCommands start_firsts(trimmed);
    for (std::string_view form : StrippedForms(trimmed)) {
      std::string_view first = start_firsts.Of(form);
      if (!first.empty() && seen.insert(first).second) starts_.push_back(first);
    }
  }
}

bool BashSubject::Matches(std::string_view raw_pattern) const {
  if (candidates_.empty()) return false;
  std::string pattern(raw_pattern);
  if (pattern.ends_with(":*")) pattern.replace(pattern.size() - 2, 2, " *");
  // An allow rule approves the command as it runs in the project: an option
  // that sends it to another folder or program counts only where the rule
  // spells it out, before its first wildcard.
  const size_t spelled_out = std::min(pattern.find('*'), pattern.size());
  auto matches = [&](std::string_view s) {
    return GlobMatch(pattern, s) && (generous_ || !bashperm::SteersBeyond(s, spelled_out));
  };
  if (ContainsShellOp(pattern)) {
    return std::any_of(candidates_.begin(), candidates_.end(),
                       [&](const Candidate& c) { return matches(c.text); });
  }
  for (const Candidate& c : candidates_) {
    if (c.subcommands.empty()) {
      if (matches(c.first)) return true;
      continue;
    }
    if (generous_) {
      if (matches(c.first) || std::any_of(c.subcommands.begin(), c.subcommands.end(), matches)) {
        return true;
      }
    } else if (std::all_of(c.subcommands.begin(), c.subcommands.end(), matches)) {
      return true;
    }
  }
  return std::any_of(starts_.begin(), starts_.end(), matches);
}

}  // namespace zedod::permission
