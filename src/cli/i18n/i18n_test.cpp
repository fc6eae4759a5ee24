/*
 * Checks the message tables themselves, then lookup, formatting and quoting on top of them, and
 * last a language switch while other threads read. The table test compares the two texts of each
 * key, because both are filled from the same argument list. The other tests call the public
 * functions and compare with literal results, so rewording one of the few catalogue entries they
 * use means updating them too. They share a fixture that puts the language back, since a test that
 * left Chinese set would change what later ones see.
 */
#include "cli/i18n/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "cli/i18n/tables.h"

namespace zedod::cli::i18n {
namespace {

// Restores English after each test: the language is process-wide.
class CatalogueTest : public ::testing::Test {
 protected:
  void TearDown() override { Set("en"); }
};

// The verbs of `text` in order, "%%" included.
std::vector<std::string> Verbs(std::string_view text) {
  std::vector<std::string> out;
  // A percent sign at the very end has no verb and is not collected, just as Format prints it
  // unchanged.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    while (j < text.size() && (text[j] == '.' || (text[j] >= '0' && text[j] <= '9'))) ++j;
    if (j < text.size()) out.emplace_back(text.substr(i, j + 1 - i));
    // Jumps past the verb, so the second sign of "%%" does not start a new one: "%d%% of %s" gives
    // "%d", "%%", "%s".
    i = j;
  }
  return out;
}

size_t LeadingBlanks(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] == ' ') ++n;
  return n;
}

// Accepts two to four non-empty parts joined by dots, made of lower-case letters, digits and
// underscores. "tasklist.more_above" has one dot and passes; a key without a dot fails.
bool IsKeyShape(std::string_view key) {
  if (key.empty() || key.front() == '.' || key.back() == '.') return false;
  int dots = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '.') {
      // i is at least 1 here, because a leading dot was already rejected.
      if (key[i - 1] == '.') return false;
      ++dots;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return dots >= 1 && dots <= 3;
}

TEST(CatalogueTables, EveryKeyHasTheSameShapeInBothLanguages) {
  static const std::set<std::string> kVerbs = {"%s", "%d", "%v", "%q", "%%", "%.1f", "%.0f", "%.4f"};
  std::set<std::string_view> seen;
  for (size_t i = 0; i < tables::kKeyCount; ++i) {
    std::string_view key = tables::kKeys[i];
    std::string_view en = tables::kEnglish[i];
    std::string_view zh = tables::kChinese[i];
    SCOPED_TRACE(std::string(key));
    EXPECT_TRUE(IsKeyShape(key));
    EXPECT_TRUE(seen.insert(key).second) << "duplicate key";
    EXPECT_FALSE(en.empty());
    EXPECT_FALSE(zh.empty());
    // Order counts as well as number: Format hands out arguments by position, so a translation
    // that swapped two verbs would show the values in each other's place.
    EXPECT_EQ(Verbs(en), Verbs(zh));
    // Verbs accepts any run of dots and digits, so this list is what catches a malformed or
    // unexpected verb.
    for (const auto& v : Verbs(en)) EXPECT_TRUE(kVerbs.contains(v)) << v;
    EXPECT_EQ(LeadingBlanks(en), LeadingBlanks(zh));
    EXPECT_EQ(std::count(en.begin(), en.end(), '\n'), std::count(zh.begin(), zh.end(), '\n'));
    // Line feeds sit at the same places relative to the text's ends.
    EXPECT_EQ(en.starts_with('\n'), zh.starts_with('\n'));
    EXPECT_EQ(en.ends_with('\n'), zh.ends_with('\n'));
  }
}

struct Case {
  std::string lang;
  std::string key;
  // An Arg refers to its text or error instead of owning it, so whatever a case names must outlive
  // the case. String literals do.
  std::vector<Arg> args;
  std::string want;
};

// The length of an initializer list is fixed where it is written, so each argument count needs its
// own call. A case can pass three arguments at most; further ones would be dropped here.
std::string Call(const std::string& key, const std::vector<Arg>& args) {
  switch (args.size()) {
    // This overload skips Format, so verbs and "%%" come back exactly as stored.
    case 0: return T(key);
    case 1: return T(key, {args[0]});
    case 2: return T(key, {args[0], args[1]});
    default: return T(key, {args[0], args[1], args[2]});
  }
}

TEST_F(CatalogueTest, LooksUpAndFormatsTypedArguments) {
  // Declared before the cases because one of them keeps a pointer to it.
  base::Error err("disk full");
  // One decimal turns 12.345 into 12.3 and 99.99 into 100.0, and "%d" rounds 2.6 to 3. The lowest
  // int64_t is written as a subtraction because its digits without the sign do not fit the type.
  const std::vector<Case> cases = {
      {"en", "tasklist.more_above", {3}, "↑ 3 more"},
      {"zh", "tasklist.more_above", {3}, "↑ 还有 3 项"},
      {"en", "mcp.enable", {}, "Enable"},
      {"zh", "mcp.enable", {}, "启用"},
      {"en", "header.title", {}, "Zedod Code"},
      {"en", "status.context_pct", {}, "%d%% of %s"},
      {"en", "status.context_pct", {42, "200k"}, "42% of 200k"},
      {"zh", "status.context_pct", {42, "200k"}, "42% / 200k"},
      {"en", "status.cache", {12.345, 99.99}, "cache: 12.3% (turn) / 100.0% (session)"},
      // A text the caller formatted prints as it is under any verb.
      {"en", "status.cache", {"12.3", "4.0"}, "cache: 12.3% (turn) / 4.0% (session)"},
      // An integer under "%.1f", a number under "%d".
      {"en", "status.cache", {7, 0}, "cache: 7.0% (turn) / 0.0% (session)"},
      {"en", "view.lines_above", {2.6}, "… 3 more lines above"},
      {"en", "main.login_error", {err}, "Login error: disk full\n"},
      {"en", "view.lines_above", {int64_t{-9223372036854775807 - 1}},
       "… -9223372036854775808 more lines above"},
      {"en", "view.lines_above", {uint64_t{18446744073709551615u}},
       "… 18446744073709551615 more lines above"},
      // Too few arguments: the verb stays; too many: the rest is ignored.
      {"en", "status.context_pct", {5}, "5% of %s"},
      {"en", "view.lines_above", {1, 2, 3}, "… 1 more lines above"},
      // A key in no table is the key, with or without arguments.
      {"en", "no.such_key", {}, "no.such_key"},
      {"zh", "no.such_key", {1, "x"}, "no.such_key"},
      {"en", "%s%d", {"x"}, "%s%d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.key);
    Set(c.lang);
    EXPECT_EQ(Call(c.key, c.args), c.want);
  }
}

TEST_F(CatalogueTest, QuotedVerbEscapesHostileText) {
  // The string with a zero byte is given its length, 8, since construction from a plain literal
  // would stop at the zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab", "\"line\\nfeed\\ttab\""},
      {std::string("nul\0byte", 8), "\"nul\\x00byte\""},
      {"\x1b[31mred", "\"\\x1b[31mred\""},
      {"\xff\xfe bad", "\"\\xff\\xfe bad\""},
      {"\xc3", "\"\\xc3\""},                  // cut sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},          // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xc2\x9b", "\"\\u009b\""},             // C1 control (CSI)
      {"中文 ✓", "\"中文 ✓\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
  EXPECT_EQ(Format("open %q: %v", {"a\"b", "gone"}), "open \"a\\\"b\": gone");
}

TEST_F(CatalogueTest, FormatLeavesMalformedVerbsAlone) {
  // A malformed verb must not use up the argument: in "%z %s" the "x" still reaches "%s". In "%%d"
  // the two signs form a pair and the d is ordinary text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"100%", "100%"},
      {"%", "%"},
      {"%z %s", "%z x"},
      {"%.f %s", "%.f x"},
      {"%.x", "%.x"},
      {"%.999999999999f", "%.999999999999f"},
      {"%.4f", "3.1416"},
      {"%%d", "%d"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // This verb gets a number, because a text argument would print unchanged and show no rounding.
    if (in == "%.4f") {
      EXPECT_EQ(Format(in, {3.14159265}), want);
    } else {
      EXPECT_EQ(Format(in, {"x"}), want);
    }
  }
}

TEST_F(CatalogueTest, TextWithoutArgumentsIsNotCopied) {
  const std::string& a = T("header.title");
  const std::string& b = T("header.title");
  // Comparing addresses shows that both calls return the same stored string, which equal contents
  // would not prove.
  EXPECT_EQ(&a, &b);
  const std::string& u1 = T("no.such");
  const std::string& u2 = T("no.such");
  EXPECT_EQ(&u1, &u2);
  EXPECT_EQ(u1, "no.such");
  // A reference taken before a language switch still reads its own text.
  const std::string& en = T("mcp.enable");
  Set("zh");
  EXPECT_EQ(en, "Enable");
  EXPECT_EQ(T("mcp.enable"), "启用");
}

TEST_F(CatalogueTest, LanguagesAndDisplayNames) {
  EXPECT_EQ(kSupportedLanguages[0], "en");
  EXPECT_EQ(kSupportedLanguages[1], "zh");
  EXPECT_EQ(DisplayName("zh"), "简体中文");
  EXPECT_EQ(DisplayName("en"), "English");
  EXPECT_EQ(DisplayName("fr"), "English");
  Set("zh");
  EXPECT_EQ(Current(), "zh");
  // The last code has an explicit length of 3, so its zero byte is part of the view and it differs
  // from "zh".
  for (std::string_view bad : {std::string_view("fr"), std::string_view(""), std::string_view("ZH"),
                               std::string_view("zh\n"), std::string_view("zh\0", 3)}) {
    Set(bad);
    EXPECT_EQ(Current(), "zh") << bad;
  }
  Set("en");
  EXPECT_EQ(Current(), "en");
}

// Workers format texts (as a streaming turn does on its own thread) while
// the UI thread switches the language: each text comes out whole in one
// language or the other. The ThreadSanitizer build checks the switch itself.
TEST_F(CatalogueTest, ASwitchWhileWorkersFormatGivesWholeTexts) {
  Set("en");
  // Both expected texts are copied before the workers start, so the threads compare against
  // strings that no longer depend on the language.
  const std::string en = T("cmd.not_available", "/x");
  Set("zh");
  const std::string zh = T("cmd.not_available", "/x");
  // If the two texts were equal, the comparison in the workers could not tell the languages apart.
  ASSERT_NE(en, zh);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        const std::string got = T("cmd.not_available", "/x");
        if (got != en && got != zh) mixed.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) Set(i % 2 == 0 ? "en" : "zh");
  // Must come before the joins, as the workers loop until they see it.
  stop.store(true);
  // The workers use this test's local variables by reference, so they have to end before it
  // returns; the count is also final only then.
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace zedod::cli::i18n
