#include "permission/bash_subject.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "permission/bashperm/ast.h"
#include "permission/bashperm/running.h"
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

// git's options that change neither what it runs nor where: an allow rule
// for a subcommand covers it with these in front (`git --no-pager log`).
constexpr std::string_view kQuietGitOptions[] = {"--no-pager",           "-P",
                                                 "--no-replace-objects", "--literal-pathspecs",
                                                 "--glob-pathspecs",     "--noglob-pathspecs",
                                                 "--icase-pathspecs",    "--no-optional-locks",
                                                 "--no-lazy-fetch",      "--no-advice"};

// `text` with the quiet options after a leading `git` taken off, or nothing
// when it has none.
std::optional<std::string> WithoutQuietGitOptions(std::string_view text) {
  if (!text.starts_with("git ") && !text.starts_with("git\t")) return std::nullopt;
  std::string_view rest = TrimBlanks(text.substr(3));
  bool any = false;
  for (;;) {
    const size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
    const std::string_view word = rest.substr(0, end);
    if (std::find(std::begin(kQuietGitOptions), std::end(kQuietGitOptions), word) ==
        std::end(kQuietGitOptions)) {
      break;
    }
    any = true;
    rest = TrimBlanks(rest.substr(end));
  }
  if (!any || rest.empty()) return std::nullopt;
  return "git " + std::string(rest);
}

// How deep shell code inside shell code is followed (`sh -c "bash -c '...'"`).
constexpr int kMaxCodeDepth = 8;

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

// For deny and ask rules: each command of `line` as written and unquoted
// (`texts`), and the program and arguments each will run (`running`); the
// code a shell is handed counts as a line of its own. False when code lies
// deeper than can be followed.
bool CollectStarts(std::string_view line, int depth, std::vector<std::string>& texts,
                   std::vector<std::string>& running) {
  bool whole = true;
  for (bashperm::CommandStart& start : bashperm::CommandStarts(line)) {
    bashperm::RunningCommand run = bashperm::RunningOf(start.words);
    texts.push_back(std::move(start.text));
    texts.push_back(std::move(start.unquoted));
    if (run.code) {
      whole = whole && depth < kMaxCodeDepth && CollectStarts(*run.code, depth + 1, texts, running);
    } else if (!run.words.empty()) {
      running.push_back(JoinWords(run.words));
    }
  }
  return whole;
}

// For allow rules: the code the line hands a shell or eval, when the whole
// line is that one command (behind the wrappers allow rules see through);
// `refused` when code reaches a shell any other way, which no allow rule
// approves.
std::optional<std::string> LiteralCode(std::string_view line, bool& refused) {
  std::vector<bashperm::CommandStart> starts = bashperm::CommandStarts(line);
  refused = false;
  for (const bashperm::CommandStart& start : starts) {
    bashperm::RunningCommand run = bashperm::RunningOf(start.words);
    if (!run.code) continue;
    const size_t first = bashperm::SafeWrapperWordCount(start.words);
    if (starts.size() == 1 && first < start.words.size() &&
        bashperm::RunsCodeItself(start.words[first])) {
      return std::move(run.code);
    }
    refused = true;
  }
  return std::nullopt;
}

}  // namespace

BashSubject::BashSubject(std::string_view command, bool generous, int depth)
    : generous_(generous), command_(TrimBlanks(command)) {
  if (command_.empty()) return;
  if (!generous) {
    // A shell handed literal code runs that code: an allow rule approves
    // it only as it approves the code on a line of its own.
    std::optional<std::string> code = LiteralCode(command_, code_refused_);
    if (code_refused_) return;
    if (code) {
      code_refused_ = depth >= kMaxCodeDepth;
      if (!code_refused_) inner_ = std::make_unique<BashSubject>(*code, false, depth + 1);
      return;
    }
  }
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
  const size_t suffixes = texts.size();
  if (!generous) {
    for (size_t i = 0; i < suffixes; ++i) {
      if (auto quiet = WithoutQuietGitOptions(texts[i])) {
        texts.push_back(owned_texts_.emplace_back(std::move(*quiet)));
      }
    }
  }
  const FirstCommands firsts(command_);
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = texts[i];
    // The owned forms come last and are no suffixes of the line.
    Candidate c{text, i < suffixes ? firsts.Of(text) : FirstCommands(text).Of(text), {}};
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
  // Code nested past what is followed may run anything: every deny and ask
  // rule meets it.
  unjudged_ = !CollectStarts(command_, 0, start_texts_, running_texts_);
  std::unordered_set<std::string_view> seen;
  for (const std::string& text : running_texts_) {
    if (seen.insert(text).second) starts_.push_back(text);
  }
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
  if (inner_) return inner_->Matches(raw_pattern);
  if (candidates_.empty() || code_refused_) return false;
  if (unjudged_) return true;
  std::string pattern(raw_pattern);
  // A deny or ask rule `x:*` refuses the bare `x` too: `git push` pushes as
  // surely as `git push origin`.
  std::string bare;
  if (pattern.ends_with(":*")) {
    if (generous_) bare = pattern.substr(0, pattern.size() - 2);
    pattern.replace(pattern.size() - 2, 2, " *");
  }
  // An allow rule approves the command as it runs in the project: an option
  // that sends it to another folder or program counts only where the rule
  // spells it out, before its first wildcard.
  const size_t spelled_out = std::min(pattern.find('*'), pattern.size());
  auto matches = [&](std::string_view s) {
    if (!bare.empty() && GlobMatch(bare, s)) return true;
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
