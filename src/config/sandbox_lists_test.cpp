// Every list of the sandbox section joins across settings files: a later file
// (a project's, say) can add entries but never drop what an earlier one listed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/load.h"
#include "config/sandbox.h"
#include "config/settings.h"
#include "config/test_tree.h"

namespace zedod::config {
namespace {

using testing::TempTree;
using Strings = std::vector<std::string>;

// One list of the section, with the way to write it into a settings file and the way to read it
// back. The checks run on these rows alone, so a new list field is covered only once it has a row
// in the table below.
struct SandboxListCase {
  // Goes into SCOPED_TRACE, so a failed comparison tells which list it was about.
  const char* name;
  // The section's JSON with the list `%s` in the field's place.
  std::string (*section)(const std::string& list);
  // Returns a copy of the list, or nullopt when the sub-object holding it is absent. A merge that
  // lost the whole `network` object then fails the comparison with kJoined instead of
  // dereferencing an empty optional.
  std::function<OptionalList(const SandboxSettings&)> get;
};

// Built on the first call and kept for the run. The `section` lambdas capture nothing, which is
// what lets them convert to the plain function pointer in SandboxListCase.
const std::vector<SandboxListCase>& SandboxListCases() {
  static const std::vector<SandboxListCase> cases = {
      {"enabledPlatforms", [](const std::string& l) { return R"({"enabledPlatforms":)" + l + "}"; },
       [](const SandboxSettings& s) { return s.enabled_platforms; }},
      {"excludedCommands", [](const std::string& l) { return R"({"excludedCommands":)" + l + "}"; },
       [](const SandboxSettings& s) { return s.excluded_commands; }},
      {"network.allowedDomains",
       [](const std::string& l) { return R"({"network":{"allowedDomains":)" + l + "}}"; },
       [](const SandboxSettings& s) {
         return s.network ? s.network->allowed_domains : std::nullopt;
       }},
      {"network.deniedDomains",
       [](const std::string& l) { return R"({"network":{"deniedDomains":)" + l + "}}"; },
       [](const SandboxSettings& s) {
         return s.network ? s.network->denied_domains : std::nullopt;
       }},
      {"network.allowUnixSockets",
       [](const std::string& l) { return R"({"network":{"allowUnixSockets":)" + l + "}}"; },
       [](const SandboxSettings& s) {
         return s.network ? s.network->allow_unix_sockets : std::nullopt;
       }},
      {"network.allowMachLookup",
       [](const std::string& l) { return R"({"network":{"allowMachLookup":)" + l + "}}"; },
       [](const SandboxSettings& s) {
         return s.network ? s.network->allow_mach_lookup : std::nullopt;
       }},
      {"filesystem.allowWrite",
       [](const std::string& l) { return R"({"filesystem":{"allowWrite":)" + l + "}}"; },
       [](const SandboxSettings& s) {
         return s.filesystem ? s.filesystem->allow_write : std::nullopt;
       }},
      {"filesystem.denyWrite",
       [](const std::string& l) { return R"({"filesystem":{"denyWrite":)" + l + "}}"; },
       [](const SandboxSettings& s) {
         return s.filesystem ? s.filesystem->deny_write : std::nullopt;
       }},
      {"filesystem.denyRead",
       [](const std::string& l) { return R"({"filesystem":{"denyRead":)" + l + "}}"; },
       [](const SandboxSettings& s) {
         return s.filesystem ? s.filesystem->deny_read : std::nullopt;
       }},
      {"filesystem.allowRead",
       [](const std::string& l) { return R"({"filesystem":{"allowRead":)" + l + "}}"; },
       [](const SandboxSettings& s) {
         return s.filesystem ? s.filesystem->allow_read : std::nullopt;
       }},
      {"ripgrep.args", [](const std::string& l) { return R"({"ripgrep":{"args":)" + l + "}}"; },
       [](const SandboxSettings& s) { return s.ripgrep ? s.ripgrep->args : std::nullopt; }},
  };
  return cases;
}

// The two lists share one entry, so the expected result tells joining apart from its near misses:
// plain concatenation would give four entries and replacement two, where kJoined has three.
constexpr const char* kFirst = R"(["/one","/shared"])";
constexpr const char* kSecond = R"(["/shared","/two"])";
// The order matters too: the earlier file's entries come first, then those the later file adds.
const Strings kJoined = {"/one", "/shared", "/two"};

// Wraps the section into a whole file: "ripgrep.args" with kFirst becomes
// {"sandbox":{"ripgrep":{"args":["/one","/shared"]}}}.
std::string FileWith(const std::string& section) { return R"({"sandbox":)" + section + "}"; }

// Runs each list through both ways of combining files, LoadMultiSource over files on disk and
// Merge over parsed values, so that the two cannot drift apart unnoticed.
TEST(SandboxListsJoin, LaterFilesAddAndNeverReplace) {
  for (const auto& c : SandboxListCases()) {
    SCOPED_TRACE(c.name);
    // The multi-source load of a session: the user's file, then the project's.
    {
      TempTree t;
      TempTree::Write(t.home() + "/.zedod/settings.json", FileWith(c.section(kFirst)));
      TempTree::Write(t.project() + "/.zedod/settings.json", FileWith(c.section(kSecond)));
      MergedConfig cfg = LoadMultiSource(t.env(), t.project(), FolderTrust::kTrusted);
      // ASSERT rather than EXPECT, because the next line dereferences the optional. A failure here
      // ends the whole test, so the rows after this one are not run.
      ASSERT_TRUE(cfg.sandbox.has_value());
      EXPECT_EQ(c.get(*cfg.sandbox), kJoined);
    }
    // The same with the later file's list empty: nothing is taken away.
    {
      TempTree t;
      TempTree::Write(t.home() + "/.zedod/settings.json", FileWith(c.section(kFirst)));
      // "[]" gives a present but empty list, not an absent one. A merge in which a present list
      // replaces the earlier one would fail here with an empty result.
      TempTree::Write(t.project() + "/.zedod/settings.local.json", FileWith(c.section("[]")));
      MergedConfig cfg = LoadMultiSource(t.env(), t.project(), FolderTrust::kTrusted);
      ASSERT_TRUE(cfg.sandbox.has_value());
      // The parentheses keep the comma inside the braces from splitting the macro's arguments.
      EXPECT_EQ(c.get(*cfg.sandbox), (Strings{"/one", "/shared"}));
    }
    // The fold of whole files the interactive application uses.
    auto first = Parse(FileWith(c.section(kFirst)));
    // Merge takes pointers, so both parsed files are held in locals that outlive the calls below.
    auto second = Parse(FileWith(c.section(kSecond)));
    ASSERT_TRUE(first.has_value() && second.has_value());
    Settings merged = Merge({&*first, &*second});
    ASSERT_TRUE(merged.sandbox.has_value());
    EXPECT_EQ(c.get(*merged.sandbox), kJoined);
    // A file without a sandbox section in between changes nothing.
    Settings none;
    // The joined list must pass through the file without a section intact: if `none` reset it, the
    // result would be kSecond alone.
    merged = Merge({&*first, &none, &*second});
    EXPECT_EQ(c.get(*merged.sandbox), kJoined);
  }
}

}  // namespace
}  // namespace zedod::config
