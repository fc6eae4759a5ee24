/*
 * Checks the parsers on literal strings and the query against pseudo-terminals, where a thread
 * plays the terminal on the master side while QueryDarkBackground runs on the slave. The thread
 * replies once it has seen the device-attributes request, the last part of the query, so the whole
 * query has been written by then. The environment is a map passed in as a function, so the colour
 * cases do not depend on the machine. The last test sets the process-wide cache and leaves it set.
 */
#include "platform/termui/termquery.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

namespace zedod::platform::termui {
namespace {

using namespace std::chrono_literals;

// The later rows set variables that disagree, to pin the order of the checks: dumb beats
// COLORTERM, and NO_COLOR beats both even with an empty value.
TEST(ColorProfileTest, FollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    ColorProfile want;
  };
  const Case cases[] = {
      {{}, ColorProfile::kNone},
      {{{"TERM", "xterm"}}, ColorProfile::kAnsi16},
      {{{"TERM", "xterm-256color"}}, ColorProfile::kAnsi256},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, ColorProfile::kTrueColor},
      {{{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, ColorProfile::kTrueColor},
      {{{"TERM", "xterm-direct"}}, ColorProfile::kTrueColor},
      {{{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, ColorProfile::kNone},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"NO_COLOR", ""}},
       ColorProfile::kNone},
  };
  for (const Case& c : cases) {
    // A missing key gives nullopt, not an empty string; otherwise each row would seem to set
    // NO_COLOR.
    auto getenv = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(DetectColorProfile(getenv), c.want);
  }
}

TEST(BackgroundTest, ParsesReplies) {
  EXPECT_EQ(ParseBackgroundReply("\x1b]11;rgb:0000/0000/0000\x1b\\"), true);
  EXPECT_EQ(ParseBackgroundReply("\x1b]11;rgb:ffff/ffff/ffff\a"), false);
  // Two-digit components after unrelated bytes: the prefix is searched for, and each component is
  // scaled to its own length.
  EXPECT_EQ(ParseBackgroundReply("junk\x1b]11;rgb:fd/f6/e3\x1b\\"), false);  // solarized light
  EXPECT_EQ(ParseBackgroundReply("\x1b]11;rgb:1c1c/1c1c/1c1c\x1b\\"), true);
  EXPECT_EQ(ParseBackgroundReply("\x1b]11;rgb:zz/00/00\a"), std::nullopt);
  // Has neither a third component nor a terminator; the missing terminator is what stops the
  // parser first.
  EXPECT_EQ(ParseBackgroundReply("\x1b]11;rgb:0000/0000"), std::nullopt);
  EXPECT_EQ(ParseBackgroundReply("\x1b[?62c"), std::nullopt);
  EXPECT_EQ(DarkFromColorFgBg("15;0"), true);
  EXPECT_EQ(DarkFromColorFgBg("0;15"), false);
  // The background is the last field, here 7, which counts as light; the middle field is not
  // looked at.
  EXPECT_EQ(DarkFromColorFgBg("0;default;7"), false);
  EXPECT_EQ(DarkFromColorFgBg("garbage"), std::nullopt);
  // Refused by its length before any digit is added up, so the number cannot overflow.
  EXPECT_EQ(DarkFromColorFgBg("0;99999999999"), std::nullopt);
}

// The test plays the terminal on the master side of a pseudo-terminal.
TEST(BackgroundTest, QueriesTheTerminal) {
  // One round with a colour answer and one with the device attributes alone, as from a terminal
  // that ignores OSC 11.
  for (const bool answers : {true, false}) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::jthread term([&] {
      std::string got;
      char buf[256];
      // The request may arrive over several reads, so the bytes are gathered until its end shows
      // up.
      while (got.find("\x1b[c") == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        // Bounded, so that the join below returns even if the query never comes.
        if (::poll(&p, 1, 5000) <= 0) return;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      const std::string reply =
          answers ? "\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62;22c" : "\x1b[?62;22c";
      // A failed ASSERT returns from this lambda only; the test body goes on to its own checks.
      ASSERT_EQ(::write(master, reply.data(), reply.size()), ssize_t(reply.size()));
    });
    const auto start = std::chrono::steady_clock::now();
    // The timeout is twice the limit checked below, so a query that waited it out would fail the
    // test in both rounds.
    const std::optional<bool> dark = QueryDarkBackground(slave, slave, 10s);
    term.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // never the whole timeout
    if (answers) {
      EXPECT_EQ(dark, false);
    } else {
      EXPECT_EQ(dark, std::nullopt);
    }
    ::close(master);
    ::close(slave);
  }
}

// Keys the user typed while the terminal was asked are kept, in order,
// without the terminal's answers around them.
TEST(BackgroundTest, KeysTypedDuringTheQueryAreKept) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Typed before zedod asked: already waiting in the terminal's queue.
  const std::string early = "go\x1b[A";
  // Sent while the slave still has its default modes, before the query turns off line editing and
  // echo.
  ASSERT_EQ(::write(master, early.data(), early.size()), ssize_t(early.size()));
  std::jthread term([&] {
    std::string got;
    char buf[256];
    // The slave may echo the early keys back to the master, so the request is looked for anywhere
    // in what was read.
    while (got.find("\x1b[c") == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    const std::string reply = "x\x1b[?62;22cy";  // no OSC 11 answer; a key on each side
    ASSERT_EQ(::write(master, reply.data(), reply.size()), ssize_t(reply.size()));
  });
  std::string typed;
  // None, since the device attributes came without a colour. Whether the final "y" falls into the
  // same read depends on timing, so both results are accepted below.
  EXPECT_EQ(QueryDarkBackground(slave, slave, 10s, &typed), std::nullopt);
  term.join();
  // What came after the last answer in the same read is kept too.
  EXPECT_TRUE(typed == "go\x1b[Ax" || typed == "go\x1b[Axy") << typed;
  ::close(master);
  ::close(slave);
}

TEST(BackgroundTest, TheAnswersAloneAreTakenOut) {
  // In the third row the first "c" after "22" ends the answer and the second is a typed key. The
  // row with a NUL gives its length, as the literal alone would stop at that byte.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\x1b]11;rgb:0000/0000/0000\x1b\\b\x1b[?62;22cc", "abc"},
      {"\x1b]11;rgb:ffff/ffff/ffff\x07q", "q"},
      {"k\x1b]11;rgb:ff", "k"},           // cut off at the end
      {"k\x1b[?62;2", "k"},               // likewise
      {"\x1b]11;rgb:1\x1b[A", "\x1b[A"},  // an ESC that starts a key ends it
      {"\x1b[?25h", "\x1b[?25h"},         // not an answer of ours
      {"\x1b[A\x1b[1;2B\r", "\x1b[A\x1b[1;2B\r"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xff\xfe\x1b[?1c\xc3", "\xff\xfe\xc3"},
      {std::string(100000, 'z') + "\x1b[?c", std::string(100000, 'z')},
  };
  for (const auto& c : cases) {
    // The message is cut to 40 bytes because one input is 100000 long.
    EXPECT_EQ(WithoutQueryAnswers(c.in), c.want) << c.in.substr(0, 40);
  }
}

// A pipe fails the isatty check, so nothing is written and no time is spent waiting.
TEST(BackgroundTest, NoTerminalNoQuery) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(QueryDarkBackground(fds[0], fds[1], 10ms), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Forcing comes before the first read, so TerminalInfo returns the given values without asking
// standard input. They differ from TermInfo's defaults in both fields, so a default result would
// fail.
TEST(TerminalInfoTest, CanBeForced) {
  ForceTerminalInfo({false, ColorProfile::kAnsi256});
  EXPECT_FALSE(TerminalInfo().dark_background);
  EXPECT_EQ(TerminalInfo().profile, ColorProfile::kAnsi256);
}

}  // namespace
}  // namespace zedod::platform::termui
