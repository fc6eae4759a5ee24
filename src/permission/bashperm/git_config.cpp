/*
 * Turns configuration text into a flat list of entries in one forward pass, or gives the 1-based
 * number of the line where parsing stopped. Run looks at the next character that isn't blank and
 * hands over to Section, Entry or SkipComment, which share one cursor. Section leaves its names in
 * members, and Entry copies them into each entry that follows. Line ends are left for Run to
 * count, except those a continuation joins.
 */
#include "permission/bashperm/git_config.h"

#include "base/text.h"

namespace zedod::permission::bashperm {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// A newline is deliberately not a blank here: SkipSpace must stop at it, so that a key or value
// ends with its line and the line count stays right.
bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A cursor over the file; every read stops at the end.
class ConfigParser {
 public:
  explicit ConfigParser(std::string_view text) : s_(text) {}

  std::expected<std::vector<GitConfigEntry>, int> Run() {
    // A UTF-8 byte-order mark is skipped, as git does.
    if (s_.starts_with("\xef\xbb\xbf")) i_ = 3;
    for (;;) {
      SkipSpace();
      // Moving the list out leaves the parser spent, so Run is good for one call per object.
      if (i_ >= s_.size()) return std::move(out_);
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (c == '#' || c == ';') {
        SkipComment();
      } else if (c == '[') {
        if (!Section()) return std::unexpected(line_);
      } else if (IsAlnum(c) && !(c >= '0' && c <= '9')) {
        // A key before the first header is refused. Since the first character is a letter here,
        // Entry never produces an empty key.
        if (section_.empty() || !Entry()) return std::unexpected(line_);
      } else {
        return std::unexpected(line_);
      }
    }
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpaceChar(s_[i_])) ++i_;
  }
  void SkipComment() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  // `[name]`, `[name "sub"]` or `[name.sub]`; what follows on the line is
  // read as usual (git allows `[core] key = value`).
  bool Section() {
    ++i_;
    std::string name;
    while (i_ < s_.size() && (IsAlnum(s_[i_]) || s_[i_] == '-' || s_[i_] == '.')) {
      name.push_back(s_[i_++]);
    }
    if (i_ >= s_.size() || name.empty()) return false;
    // Without this, a plain `[core]` after `[diff "x"]` would inherit the subsection x.
    subsection_.clear();
    if (s_[i_] == ']') {
      ++i_;
      // Only the first dot splits: `[a.b.c]` gives section a and subsection b.c.
      const size_t dot = name.find('.');
      if (dot != std::string::npos) {
        subsection_ = base::ToLowerASCII(name.substr(dot + 1));
        name.resize(dot);
        if (name.empty()) return false;
      }
      section_ = base::ToLowerASCII(name);
      return true;
    }
    if (!IsSpaceChar(s_[i_]) || name.find('.') != std::string::npos) return false;
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    for (;;) {
      if (i_ >= s_.size() || s_[i_] == '\n') return false;
      char c = s_[i_++];
      if (c == '"') break;
      if (c == '\\') {
        if (i_ >= s_.size() || s_[i_] == '\n') return false;
        // The escaped character is taken as it stands, so `\t` in a subsection is the letter t,
        // unlike in a value.
        c = s_[i_++];
      }
      subsection_.push_back(c);
    }
    if (i_ >= s_.size() || s_[i_] != ']') return false;
    ++i_;
    section_ = base::ToLowerASCII(name);
    return true;
  }

  bool Entry() {
    GitConfigEntry e;
    e.section = section_;
    e.subsection = subsection_;
    while (i_ < s_.size() && (IsAlnum(s_[i_]) || s_[i_] == '-')) {
      const char c = s_[i_++];
      e.key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    SkipSpace();
    // `key` alone ends here with has_value false, while `key =` goes on and gets an empty value
    // with has_value true; callers tell the two apart.
    if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '#' || s_[i_] == ';') {
      out_.push_back(std::move(e));
      return true;
    }
    if (s_[i_] != '=') return false;
    ++i_;
    e.has_value = true;
    if (!Value(e.value)) return false;
    out_.push_back(std::move(e));
    return true;
  }

  // The value up to the end of its line: quotes toggle, escapes and line
  // continuations apply, blanks outside quotes are trimmed at both ends.
  bool Value(std::string& v) {
    bool quoted = false;
    size_t kept = 0;  // length of v up to its last byte that is not a trailing blank
    SkipSpace();
    for (;;) {
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == '\n') {
        if (quoted) return false;
        break;
      }
      ++i_;
      if (!quoted && (c == '#' || c == ';')) {
        SkipComment();
        break;
      }
      if (c == '"') {
        quoted = !quoted;
        // Blanks before a quote now count as content: `a ""` yields a followed by one blank.
        kept = v.size();
        continue;
      }
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        switch (e) {
          case '\n':
            ++line_;
            continue;
          case 'n':
            v.push_back('\n');
            break;
          case 't':
            v.push_back('\t');
            break;
          case 'b':
            if (!v.empty()) v.pop_back();
            break;
          case '\\':
          case '"':
            v.push_back(e);
            break;
          default:
            return false;
        }
        // Runs after the `\b` case has shortened v too, so kept never exceeds its length and the
        // final resize only cuts.
        kept = v.size();
        continue;
      }
      v.push_back(c);
      if (quoted || !IsSpaceChar(c)) kept = v.size();
    }
    v.resize(kept);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
  std::string section_;
  std::string subsection_;
  std::vector<GitConfigEntry> out_;
};

}  // namespace

std::expected<std::vector<GitConfigEntry>, int> ParseGitConfig(std::string_view text) {
  return ConfigParser(text).Run();
}

bool GitConfigFalse(std::string_view value) {
  const std::string v = base::ToLowerASCII(base::TrimSpace(value));
  return v.empty() || v == "false" || v == "no" || v == "off" || v == "0";
}

}  // namespace zedod::permission::bashperm
