// git's option tables: its own options before the subcommand, the options
// every subcommand shares, and each subcommand's options that take a value,
// with what that value reaches.
#include <algorithm>
#include <array>

#include "permission/bashperm/reach_table.h"

namespace zedod::permission::bashperm {
namespace {

// Before the subcommand: whole names only, `--name=value` or `--name value`.
// Another repository or work tree brings its own configuration and hooks.
constexpr Option kGitGlobal[] = {
    Runs("C"),        Runs("c"),          Runs("config-env"), RunsMaybe("exec-path"),
    Runs("git-dir"),  Runs("work-tree"),  Val("namespace"),   Val("super-prefix"),
    Val("list-cmds"), Val("attr-source"), Flag("p"),          Flag("P"),
    Flag("paginate"), Flag("no-pager"),   Flag("bare"),       Flag("literal-pathspecs"),
    Flag("version"),  Flag("help"),       Flag("h"),          Flag("v"),
};

// Every subcommand: the diff machinery's output file, a pathspec file, and
// the transport programs.
constexpr Option kGitCommon[] = {
    WritesFile("output"), ReadsFile("pathspec-from-file"),
    Runs("upload-pack"),  Runs("receive-pack"),
    Runs("exec"),
};

// Options with harmless values are listed too, because PositionalsAfterFirstWrite counts
// positions: were `-b` missing, `clone -b main <url> ../r` would leave `main` as the first
// positional and report the URL as written. `recurse-submodules` takes its value only attached, so
// it cannot swallow the URL and shift the target folder into first place, where it would go
// unreported. A template folder or a configuration setting can bring in hooks, hence Runs.
constexpr Option kClone[] = {
    Runs("u"),
    Runs("upload-pack"),
    Runs("template"),
    Runs("c"),
    Runs("config"),
    WritesFile("separate-git-dir"),
    ReadsFile("reference"),
    ReadsFile("reference-if-able"),
    Val("o"),
    Val("origin"),
    Val("b"),
    Val("branch"),
    Val("depth"),
    Val("shallow-since"),
    Val("shallow-exclude"),
    Val("j"),
    Val("jobs"),
    Val("filter"),
    Val("server-option"),
    Val("bundle-uri"),
    Val("ref-format"),
    {"recurse-submodules", Does::kValue, Takes::kOptional},
};
// All positionals of init count as written, so a branch name or format left off this table would
// be reported as a folder. `--shared` must not take the next word: in `init --shared /x/repo` that
// word is the repository.
constexpr Option kInit[] = {
    Runs("template"),
    WritesFile("separate-git-dir"),
    Val("object-format"),
    Val("ref-format"),
    Val("b"),
    Val("initial-branch"),
    {"shared", Does::kValue, Takes::kOptional},
};
// Serves both fetch and pull. `--upload-pack` is not repeated here because kGitCommon supplies it.
constexpr Option kFetch[] = {Val("o"),
                             Val("server-option"),
                             Val("depth"),
                             Val("deepen"),
                             Val("shallow-since"),
                             Val("shallow-exclude"),
                             Val("refmap"),
                             Val("j"),
                             Val("jobs"),
                             Val("s"),
                             Val("strategy"),
                             Val("X")};
constexpr Option kLsRemote[] = {Val("o"), Val("server-option"), Val("sort")};
constexpr Option kPush[] = {Val("o"), Val("push-option"), Val("repo")};
// `o` needs its own entry since kGitCommon knows only the long `output`. `prefix` is a plain value
// here because it names a path inside the archive, unlike the prefix of checkout-index.
constexpr Option kArchive[] = {WritesFile("o"),        WritesFile("output"), Val("remote"),
                               Val("prefix"),          Val("format"),        ReadsFile("add-file"),
                               Val("add-virtual-file")};
// With --unsafe-paths the patch lands below --directory wherever that is.
constexpr Option kApply[] = {WritesFile("directory"),
                             Val("include"),
                             Val("exclude"),
                             Val("p"),
                             Val("C"),
                             Val("whitespace"),
                             WritesFile("build-fake-ancestor")};
constexpr Option kAm[] = {WritesFile("directory"), Val("p"),       Val("C"),
                          Val("whitespace"),       Val("include"), Val("exclude"),
                          Val("patch-format")};
// The short `o` takes the rest of its group, so `-ko/dir` writes `/dir`. The files named by
// `signature-file` and `description-file` end up in the output, so they count as reads.
constexpr Option kFormatPatch[] = {WritesFile("o"),
                                   WritesFile("output-directory"),
                                   Val("v"),
                                   Val("reroll-count"),
                                   Val("subject-prefix"),
                                   Val("in-reply-to"),
                                   Val("to"),
                                   Val("cc"),
                                   Val("suffix"),
                                   Val("start-number"),
                                   ReadsFile("signature-file"),
                                   ReadsFile("description-file"),
                                   Val("base"),
                                   Val("interdiff"),
                                   Val("range-diff"),
                                   Val("creation-factor")};
// `O` starts a pager even without a value, and a value must be attached: `-O/x/p` names the
// program, while in `-O foo` the word `foo` stays the pattern. `e` has to be listed so that `-e
// -O` searches for the text `-O` instead of counting as a run.
constexpr Option kGrep[] = {RunsMaybe("O"),   RunsMaybe("open-files-in-pager"),
                            Val("e"),         ReadsFile("f"),
                            Val("A"),         Val("B"),
                            Val("C"),         Val("m"),
                            Val("max-count"), Val("max-depth"),
                            Val("threads"),   Val("context")};
// Only `extcmd` carries a command line of its own. The tool name is treated as a plain value.
constexpr Option kDifftool[] = {Runs("x"), Runs("extcmd"), Val("t"), Val("tool")};
constexpr Option kMergetool[] = {Val("t"), Val("tool")};
// `S` is optional so that it never takes the next word. As a required value it would swallow the
// `-x` of `rebase -S -x <cmd>` and hide the command.
constexpr Option kRebase[] = {
    Runs("x"), Runs("exec"),           Val("s"),    Val("strategy"),
    Val("X"),  Val("strategy-option"), Val("onto"), {"S", Does::kValue, Takes::kOptional}};
// The message options must take their value, or `commit -m -F` would be seen as reading a file
// when `-F` is the message. The files behind `F` and `t` become commit text, so they count as
// reads.
constexpr Option kCommit[] = {ReadsFile("F"),
                              ReadsFile("file"),
                              ReadsFile("t"),
                              ReadsFile("template"),
                              Val("m"),
                              Val("message"),
                              Val("C"),
                              Val("reuse-message"),
                              Val("c"),
                              Val("reedit-message"),
                              Val("fixup"),
                              Val("squash"),
                              Val("author"),
                              Val("date"),
                              Val("cleanup"),
                              Val("trailer"),
                              {"S", Does::kValue, Takes::kOptional}};
// `u` names a signing key here, while the same letter runs a program in kClone. That is why each
// subcommand has its own table for short options.
constexpr Option kTag[] = {ReadsFile("F"), ReadsFile("file"), Val("m"),        Val("message"),
                           Val("u"),       Val("local-user"), Val("cleanup"),  Val("sort"),
                           Val("format"),  Val("points-at"),  Val("contains"), Val("merged")};
constexpr Option kNotes[] = {ReadsFile("F"), ReadsFile("file"),
                             Val("m"),       Val("message"),
                             Val("C"),       Val("reuse-message"),
                             Val("c"),       Val("reedit-message"),
                             Val("ref"),     Val("s"),
                             Val("strategy")};
constexpr Option kMerge[] = {
    ReadsFile("F"), ReadsFile("file"),      Val("m"),         Val("s"),      Val("strategy"),
    Val("X"),       Val("strategy-option"), Val("into-name"), Val("cleanup")};
// A configuration file named here is read and, when a value is set, written.
constexpr Option kConfig[] = {WritesFile("f"), WritesFile("file"), Val("blob"),
                              Val("type"),     Val("default"),     Val("comment")};
// Serves fast-export and fast-import alike: one option saves the marks, the other two load them.
constexpr Option kFastExport[] = {WritesFile("export-marks"), ReadsFile("import-marks"),
                                  ReadsFile("import-marks-if-exists")};
constexpr Option kReport[] = {WritesFile("o"), WritesFile("output-directory"), Val("s"),
                              Val("suffix"), Val("mode")};
// The prefix is put before each checked out path, so `--prefix=/x/` is reported as a write to
// `/x/`.
constexpr Option kCheckoutIndex[] = {WritesFile("prefix"), Val("stage")};
// The label must be taken off the positionals, since merge-file reports every one of them as
// written.
constexpr Option kMergeFile[] = {Val("L")};
constexpr Option kFilterBranch[] = {Runs("setup"),         Runs("env-filter"),
                                    Runs("tree-filter"),   Runs("index-filter"),
                                    Runs("parent-filter"), Runs("msg-filter"),
                                    Runs("commit-filter"), Runs("tag-name-filter"),
                                    WritesFile("d"),       Val("subdirectory-filter"),
                                    Val("original"),       Val("state-branch")};
// `smtp-server` accepts a program's path as well as a host name, so a value of either kind counts
// as a run.
constexpr Option kSendEmail[] = {Runs("smtp-server"), Runs("sendmail-cmd"), Runs("to-cmd"),
                                 Runs("cc-cmd"), Runs("header-cmd")};
constexpr Option kInstaweb[] = {Runs("httpd"), Runs("H"), Runs("browser"),    Runs("b"),
                                Val("port"),   Val("p"),  Val("module-path"), Val("m")};
// With `-b` consuming `topic`, `worktree add -b topic ../wt main` has the positionals `add`,
// `../wt` and `main`, which keeps the verb first for WorktreeWrites.
constexpr Option kWorktree[] = {Val("b"), Val("B"), Val("reason")};
// An array cannot be empty in standard C++, so one harmless flag stands in for subcommands with no
// options worth judging.
constexpr Option kNone[] = {Flag("quiet")};

// The word after which the rest of the positional arguments are written or
// run: `worktree add|move <path>...`, `bundle create <file>`, `bisect run
// <cmd>`, `submodule foreach <cmd>`.
bool FirstPositionalIs(const Parsed& parsed, std::initializer_list<std::string_view> verbs) {
  // The emptiness test must come first: Word(0) indexes the positionals unchecked, and a bare `git
  // worktree` has none.
  return !parsed.positionals.empty() &&
         std::find(verbs.begin(), verbs.end(), parsed.Word(0)) != verbs.end();
}

// Everything after the verb is reported, so `worktree add ../wt main` gives both `../wt` and the
// commit name `main`. Reporting too much is the cautious side.
void WorktreeWrites(const Parsed& parsed, Reach& reach) {
  if (FirstPositionalIs(parsed, {"add", "move"})) PositionalsAfterFirstWrite(parsed, reach);
}

void BundleWrites(const Parsed& parsed, Reach& reach) {
  if (FirstPositionalIs(parsed, {"create"})) PositionalsAfterFirstWrite(parsed, reach);
}

// Records the index of the word `run`, not of the command after it. For `git bisect run /x/p` that
// is 2.
void BisectRuns(const Parsed& parsed, Reach& reach) {
  if (FirstPositionalIs(parsed, {"run"})) reach.runs.push_back(parsed.positionals[0]);
}

// Looks at every positional instead of the first alone, so a submodule path that happens to be
// called `foreach` counts as a run too.
void SubmoduleRuns(const Parsed& parsed, Reach& reach) {
  for (size_t i : parsed.positionals) {
    if (parsed.argv[i] == "foreach") reach.runs.push_back(i);
  }
}

// Names are matched whole. Style::kGnu is spelled out only to reach the positional rule behind it
// in the aggregate; AddGitReach passes the style itself. An entry without a rule reports nothing
// for its positionals.
constexpr Program kSubcommands[] = {
    {"clone", kClone, Style::kGnu, PositionalsAfterFirstWrite},
    {"init", kInit, Style::kGnu, AllPositionalsWrite},
    {"fetch", kFetch},
    {"pull", kFetch},
    {"ls-remote", kLsRemote},
    {"push", kPush},
    {"archive", kArchive},
    {"apply", kApply, Style::kGnu, PositionalsRead},
    {"am", kAm, Style::kGnu, PositionalsRead},
    {"format-patch", kFormatPatch},
    {"grep", kGrep},
    {"difftool", kDifftool},
    {"mergetool", kMergetool},
    {"rebase", kRebase},
    {"commit", kCommit},
    {"tag", kTag},
    {"notes", kNotes},
    {"merge", kMerge},
    {"config", kConfig},
    {"fast-export", kFastExport},
    {"fast-import", kFastExport},
    {"bugreport", kReport},
    {"diagnose", kReport},
    {"checkout-index", kCheckoutIndex},
    {"merge-file", kMergeFile, Style::kGnu, AllPositionalsWrite},
    {"filter-branch", kFilterBranch},
    {"send-email", kSendEmail},
    {"instaweb", kInstaweb},
    {"worktree", kWorktree, Style::kGnu, WorktreeWrites},
    {"bundle", kNone, Style::kGnu, BundleWrites},
    {"bisect", kNone, Style::kGnu, BisectRuns},
    {"submodule", kNone, Style::kGnu, SubmoduleRuns},
};

// Used for log, diff, stash, add and whatever else kSubcommands lacks, so that the options of
// kGitCommon, such as `--output`, are still judged there.
constexpr Program kOtherSubcommand{"", kNone};

// git's own options: exact names, each valued one taking `=value` or the
// next word. An attached `-C<path>` or `-c<key>` is refused by git, but
// counts here.
size_t ParseGitGlobal(std::span<const std::string> argv, Reach& reach) {
  size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    // An empty word or a lone `-` ends git's own options just as a subcommand name does.
    if (w.size() < 2 || w[0] != '-') break;
    const bool long_form = w.starts_with("--");
    const std::string_view body = w.substr(long_form ? 2 : 1);
    const size_t eq = long_form ? body.find('=') : std::string_view::npos;
    // Cuts at the first `=`, so `--config-env=core.pager=EVIL` gives `config-env`. Without one, eq
    // is npos and substr keeps the whole body. A short option is its first letter, so `-C/x` gives
    // `C`.
    const std::string_view name = long_form ? body.substr(0, eq) : body.substr(0, 1);
    const auto o = std::find_if(std::begin(kGitGlobal), std::end(kGitGlobal),
                                [&](const Option& g) { return g.name == name; });
    // An unknown option is passed over as if it took no value, so the word after it is still
    // examined.
    if (o == std::end(kGitGlobal)) continue;
    // Recorded before any value is looked for, so a trailing `git -c` still counts as a run.
    if (o->does == Does::kRuns) reach.runs.push_back(i);
    const bool attached = long_form ? eq != std::string_view::npos : body.size() > 1;
    // Stepping over the value keeps it from being read as an option or as the subcommand: in `git
    // --namespace -c log` the `-c` is skipped and index 3, `log`, is returned. An optional value
    // is not skipped.
    if (o->takes == Takes::kValue && !attached) ++i;
  }
  // Can be one past argv.size() when the last option lacks its value: `git -C` has two words and
  // returns 3. Callers must compare with >=, not ==.
  return i;
}

}  // namespace

void AddGitReach(std::span<const std::string> argv, Reach& reach) {
  const size_t sub = ParseGitGlobal(argv, reach);
  if (sub >= argv.size()) return;
  const auto known = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                  [&](const Program& p) { return p.name == argv[sub]; });
  const Program& program = known == std::end(kSubcommands) ? kOtherSubcommand : *known;
  // The options seen point into these tables' entries, which are constants, so only the array of
  // spans is local.
  const std::span<const Option> tables[] = {program.options, kGitCommon};
  // The whole vector goes in with a starting offset, not a subspan, so that the indexes in
  // reach.runs count from the program's name.
  AddReach(ParseOptions(argv, sub + 1, tables, Style::kGnu), program, reach);
}

}  // namespace zedod::permission::bashperm
