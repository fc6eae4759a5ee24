// The option tables of the programs other than git: the file tools, the
// encoders, the downloaders, the package managers and build tools; and the
// programs whose command lines are not plain options (find's expression,
// tar's modes and old style, dd's operands).
#include <algorithm>
#include <array>

#include "permission/bashperm/reach_table.h"

namespace zedod::permission::bashperm {
namespace {

constexpr Option kSort[] = {WritesFile("o"),
                            WritesFile("output"),
                            WritesFile("T"),
                            WritesFile("temporary-directory"),
                            Runs("compress-program"),
                            ReadsFile("files0-from"),
                            ReadsFile("random-source"),
                            Val("k"),
                            Val("key"),
                            Val("t"),
                            Val("field-separator"),
                            Val("S"),
                            Val("buffer-size"),
                            Val("parallel"),
                            Val("batch-size"),
                            Val("sort")};
// base64, base32, basenc and the dumpers read their files; xxd writes its
// second file.
constexpr Option kEncoder[] = {Val("w"), Val("wrap")};
constexpr Option kXxd[] = {Val("c"), Val("cols"), Val("g"),   Val("groupsize"),
                           Val("l"), Val("len"),  Val("s"),   Val("seek"),
                           Val("o"), Val("n"),    Val("name")};
constexpr Option kTee[] = {{"output-error", Does::kValue, Takes::kOptional}};
// cp, mv, ln, install: the last argument is the target unless -t names it.
constexpr Option kCopier[] = {WritesFile("t"),
                              WritesFile("target-directory"),
                              Val("S"),
                              Val("suffix"),
                              Val("m"),
                              Val("mode"),
                              Val("o"),
                              Val("owner"),
                              Val("g"),
                              Val("group"),
                              {"backup", Does::kValue, Takes::kOptional}};
constexpr Option kMaker[] = {Val("m"),
                             Val("mode"),
                             Val("t"),
                             Val("d"),
                             Val("date"),
                             ReadsFile("r"),
                             ReadsFile("reference"),
                             Val("s"),
                             Val("size"),
                             {"context", Does::kValue, Takes::kOptional}};
constexpr Option kRemover[] = {{"interactive", Does::kValue, Takes::kOptional}};
constexpr Option kSed[] = {Val("e"),
                           Val("expression"),
                           ReadsFile("f"),
                           ReadsFile("file"),
                           Val("l"),
                           Val("line-length"),
                           {"i", Does::kValue, Takes::kOptional},
                           {"in-place", Does::kValue, Takes::kOptional}};
constexpr Option kSplit[] = {Val("a"),       Val("suffix-length"),    Val("b"), Val("bytes"),
                             Val("C"),       Val("line-bytes"),       Val("l"), Val("lines"),
                             Val("n"),       Val("number"),           Val("t"), Val("separator"),
                             Runs("filter"), Val("additional-suffix")};
constexpr Option kCurl[] = {WritesFile("o"),
                            WritesFile("output"),
                            WritesFile("output-dir"),
                            WritesFile("D"),
                            WritesFile("dump-header"),
                            WritesFile("c"),
                            WritesFile("cookie-jar"),
                            WritesFile("trace"),
                            WritesFile("trace-ascii"),
                            WritesFile("stderr"),
                            WritesFile("libcurl"),
                            WritesFile("etag-save"),
                            WritesFile("hsts"),
                            WritesFile("alt-svc"),
                            Runs("K"),
                            Runs("config"),
                            ReadsFile("T"),
                            ReadsFile("upload-file"),
                            ReadsFile("b"),
                            ReadsFile("cookie"),
                            ReadsFile("E"),
                            ReadsFile("cert"),
                            ReadsFile("key"),
                            ReadsFile("netrc-file"),
                            Val("d"),
                            Val("data"),
                            Val("data-binary"),
                            Val("data-raw"),
                            Val("data-urlencode"),
                            Val("F"),
                            Val("form"),
                            Val("H"),
                            Val("header"),
                            Val("u"),
                            Val("user"),
                            Val("X"),
                            Val("request"),
                            Val("A"),
                            Val("user-agent"),
                            Val("e"),
                            Val("referer"),
                            Val("x"),
                            Val("proxy"),
                            Val("m"),
                            Val("max-time"),
                            Val("w"),
                            Val("write-out"),
                            Val("r"),
                            Val("range"),
                            Val("C"),
                            Val("continue-at"),
                            Val("Y"),
                            Val("y"),
                            Val("z"),
                            Val("time-cond")};
constexpr Option kWget[] = {WritesFile("O"),
                            WritesFile("output-document"),
                            WritesFile("o"),
                            WritesFile("output-file"),
                            WritesFile("a"),
                            WritesFile("append-output"),
                            WritesFile("P"),
                            WritesFile("directory-prefix"),
                            WritesFile("save-cookies"),
                            WritesFile("warc-file"),
                            Runs("e"),
                            Runs("execute"),
                            Runs("config"),
                            ReadsFile("i"),
                            ReadsFile("input-file"),
                            ReadsFile("post-file"),
                            ReadsFile("body-file"),
                            ReadsFile("load-cookies"),
                            Val("U"),
                            Val("user-agent"),
                            Val("header"),
                            Val("t"),
                            Val("tries"),
                            Val("T"),
                            Val("timeout"),
                            Val("w"),
                            Val("wait"),
                            Val("Q"),
                            Val("quota"),
                            Val("l"),
                            Val("level"),
                            Val("A"),
                            Val("accept"),
                            Val("R"),
                            Val("reject"),
                            Val("D"),
                            Val("domains"),
                            Val("B"),
                            Val("base")};

// The package managers and build tools: another project folder (whose own
// scripts and settings run), a program, or configuration that names one.
constexpr Option kNpm[] = {
    Runs("C"),          RunsFlag("g"),        Runs("prefix"),       Runs("script-shell"),
    Runs("userconfig"), Runs("globalconfig"), Runs("node-options"), Runs("shell"),
    Runs("call"),       RunsFlag("global"),   Runs("location"),     Runs("editor"),
    Runs("browser"),    Runs("viewer"),       Runs("node-gyp"),     Runs("git")};
constexpr Option kPnpm[] = {Runs("C"),
                            RunsFlag("w"),
                            RunsFlag("g"),
                            Runs("dir"),
                            Runs("prefix"),
                            Runs("script-shell"),
                            RunsFlag("workspace-root"),
                            Runs("node-options"),
                            Runs("config"),
                            RunsFlag("global"),
                            Runs("global-dir")};
constexpr Option kYarn[] = {Runs("cwd"),    Runs("use-yarnrc"),    Runs("script-shell"),
                            Runs("prefix"), Runs("global-folder"), Runs("modules-folder")};
constexpr Option kBun[] = {Runs("c"),      Runs("r"),       Runs("cwd"),
                           Runs("config"), Runs("preload"), Runs("shell")};
constexpr Option kMake[] = {Runs("C"),    Runs("f"),        Runs("I"),           Runs("directory"),
                            Runs("file"), Runs("makefile"), Runs("include-dir"), Runs("eval")};
constexpr Option kCargo[] = {Runs("C"), Runs("Z"), Runs("manifest-path"), Runs("config")};
constexpr Option kGo[] = {Runs("C"), Runs("exec"), Runs("toolexec"), Runs("modfile"),
                          Runs("overlay")};

// The last argument, unless a target folder was named.
void LastPositionalWrites(const Parsed& parsed, Reach& reach) {
  if (parsed.Has("t") || parsed.Has("target-directory")) return;
  if (!parsed.positionals.empty()) reach.writes.push_back(parsed.argv[parsed.positionals.back()]);
}

// mv takes every file it names away from where it was.
void MoverWrites(const Parsed& parsed, Reach& reach) { AllPositionalsWrite(parsed, reach); }

void SecondPositionalWrites(const Parsed& parsed, Reach& reach) {
  if (parsed.positionals.size() >= 2) reach.writes.emplace_back(parsed.Word(1));
}

// sed -i rewrites every file it is given; the script is the first argument
// unless -e or -f gave it.
void SedWrites(const Parsed& parsed, Reach& reach) {
  if (!parsed.Has("i") && !parsed.Has("in-place")) return;
  const bool script_given =
      parsed.Has("e") || parsed.Has("expression") || parsed.Has("f") || parsed.Has("file");
  for (size_t k = script_given ? 0 : 1; k < parsed.positionals.size(); ++k) {
    reach.writes.emplace_back(parsed.Word(k));
  }
}

constexpr Program kTools[] = {
    {"sort", kSort, Style::kGnu, PositionalsRead},
    {"base64", kEncoder, Style::kGnu, PositionalsRead},
    {"base32", kEncoder, Style::kGnu, PositionalsRead},
    {"basenc", kEncoder, Style::kGnu, PositionalsRead},
    {"xxd", kXxd, Style::kGnu, SecondPositionalWrites},
    {"tee", kTee, Style::kGnu, AllPositionalsWrite},
    {"cp", kCopier, Style::kGnu, LastPositionalWrites},
    {"ln", kCopier, Style::kGnu, LastPositionalWrites},
    {"install", kCopier, Style::kGnu, LastPositionalWrites},
    {"mv", kCopier, Style::kGnu, MoverWrites},
    {"touch", kMaker, Style::kGnu, AllPositionalsWrite},
    {"mkdir", kMaker, Style::kGnu, AllPositionalsWrite},
    {"truncate", kMaker, Style::kGnu, AllPositionalsWrite},
    {"rm", kRemover, Style::kGnu, AllPositionalsWrite},
    {"rmdir", kRemover, Style::kGnu, AllPositionalsWrite},
    {"shred", kMaker, Style::kGnu, AllPositionalsWrite},
    {"sed", kSed, Style::kGnu, SedWrites},
    {"split", kSplit, Style::kGnu, SecondPositionalWrites},
    {"curl", kCurl},
    {"wget", kWget},
    {"npm", kNpm, Style::kNpm},
    {"pnpm", kPnpm, Style::kNpm},
    {"yarn", kYarn, Style::kNpm},
    {"bun", kBun, Style::kNpm},
    {"make", kMake, Style::kGnu, nullptr, true},
    {"gmake", kMake, Style::kGnu, nullptr, true},
    {"cargo", kCargo},
    {"go", kGo, Style::kGo},
};

// find: options, starting points, then an expression whose actions run
// programs, write files or delete what they find.
constexpr std::array<std::string_view, 4> kFindRuns = {"-exec", "-execdir", "-ok", "-okdir"};
constexpr std::array<std::string_view, 4> kFindWrites = {"-fprint", "-fprint0", "-fprintf", "-fls"};
constexpr std::array<std::string_view, 5> kFindReads = {"-anewer", "-cnewer", "-samefile",
                                                        "-files0-from", "-newer"};

bool OneOfWords(std::string_view w, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool StartsFindExpression(std::string_view w) {
  return (w.size() > 1 && w[0] == '-') || w == "(" || w == ")" || w == "!" || w == ",";
}

void AddFindReach(std::span<const std::string> argv, Reach& reach) {
  size_t i = 1;
  while (i < argv.size()) {
    const std::string_view w = argv[i];
    if (w == "-H" || w == "-L" || w == "-P" || w.starts_with("-O")) {
      ++i;
    } else if (w == "-D") {
      i += 2;
    } else {
      break;
    }
  }
  std::vector<std::string_view> starts;
  for (; i < argv.size() && !StartsFindExpression(argv[i]); ++i) starts.push_back(argv[i]);
  bool deletes = false;
  for (; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    if (OneOfWords(w, kFindRuns)) {
      reach.runs.push_back(i);
    } else if (OneOfWords(w, kFindWrites) && i + 1 < argv.size()) {
      reach.writes.push_back(argv[++i]);
    } else if ((OneOfWords(w, kFindReads) || w.starts_with("-newer")) && i + 1 < argv.size()) {
      reach.reads.push_back(argv[++i]);
    } else if (w == "-delete") {
      deletes = true;
    }
  }
  if (deletes) {
    for (std::string_view s : starts) reach.writes.emplace_back(s);
  }
}

// tar: a mode, the archive (-f: written when creating, read when extracting),
// the folder it changes to (-C: written into when extracting), and the
// options that run a program.
constexpr Option kTar[] = {Flag("x"),
                           Flag("extract"),
                           Flag("get"),
                           Flag("c"),
                           Flag("create"),
                           Flag("r"),
                           Flag("append"),
                           Flag("u"),
                           Flag("update"),
                           Flag("A"),
                           Flag("catenate"),
                           Flag("concatenate"),
                           Flag("delete"),
                           Flag("t"),
                           Flag("list"),
                           Flag("d"),
                           Flag("diff"),
                           Flag("compare"),
                           Flag("P"),
                           Flag("absolute-names"),
                           Flag("remove-files"),
                           Flag("force-local"),
                           Val("C"),
                           Val("directory"),
                           Val("f"),
                           Val("file"),
                           ReadsFile("T"),
                           ReadsFile("files-from"),
                           ReadsFile("X"),
                           ReadsFile("exclude-from"),
                           ReadsFile("N"),
                           ReadsFile("newer"),
                           ReadsFile("after-date"),
                           WritesFile("g"),
                           WritesFile("listed-incremental"),
                           WritesFile("index-file"),
                           {"one-top-level", Does::kValue, Takes::kOptional},
                           Runs("I"),
                           Runs("use-compress-program"),
                           Runs("to-command"),
                           Runs("rsh-command"),
                           Runs("F"),
                           Runs("info-script"),
                           Runs("new-volume-script"),
                           Runs("checkpoint-action"),
                           {"checkpoint", Does::kValue, Takes::kOptional},
                           Val("b"),
                           Val("blocking-factor"),
                           Val("H"),
                           Val("format"),
                           Val("K"),
                           Val("starting-file"),
                           Val("L"),
                           Val("tape-length"),
                           Val("V"),
                           Val("label"),
                           Val("exclude"),
                           Val("owner"),
                           Val("group"),
                           Val("mode"),
                           Val("mtime"),
                           Val("transform"),
                           Val("xform"),
                           Val("strip-components"),
                           Val("suffix")};

// tar's old style: the first word, without a dash, is a group of letters
// whose values follow as the next words, in order. Rewritten as separate
// options; `origin` keeps each new word's index in the original vector.
std::vector<std::string> TarWords(std::span<const std::string> argv, std::vector<size_t>& origin) {
  std::vector<std::string> out = {argv[0]};
  origin = {0};
  size_t next = 2;
  if (argv.size() > 1 && !argv[1].empty() && argv[1][0] != '-') {
    for (const char c : argv[1]) {
      out.push_back(std::string("-") + c);
      origin.push_back(1);
      const auto o = std::find_if(std::begin(kTar), std::end(kTar), [&](const Option& t) {
        return t.name.size() == 1 && t.name[0] == c;
      });
      if (o != std::end(kTar) && o->takes == Takes::kValue && next < argv.size()) {
        out.push_back(argv[next]);
        origin.push_back(next++);
      }
    }
  } else {
    next = 1;
  }
  for (; next < argv.size(); ++next) {
    out.push_back(argv[next]);
    origin.push_back(next);
  }
  return out;
}

// An archive named `host:file` is reached through a remote shell.
bool RemoteArchive(std::string_view name) {
  const size_t colon = name.find(':');
  return colon != std::string_view::npos &&
         name.substr(0, colon).find('/') == std::string_view::npos;
}

void AddTarReach(std::span<const std::string> original, Reach& reach) {
  std::vector<size_t> origin;
  const std::vector<std::string> argv = TarWords(original, origin);
  const std::span<const Option> tables[] = {kTar};
  const Parsed p = ParseOptions(argv, 1, tables, Style::kGnu);
  const bool extracts = p.Has("x") || p.Has("extract") || p.Has("get");
  const bool creates = p.Has("c") || p.Has("create") || p.Has("r") || p.Has("append") ||
                       p.Has("u") || p.Has("update") || p.Has("A") || p.Has("catenate") ||
                       p.Has("concatenate") || p.Has("delete");
  Reach found;
  AddReach(p, Program{"tar", kTar}, found);
  for (size_t i : found.runs) reach.runs.push_back(origin[i]);
  reach.reads.insert(reach.reads.end(), found.reads.begin(), found.reads.end());
  reach.writes.insert(reach.writes.end(), found.writes.begin(), found.writes.end());
  std::string folder;  // the last -C before a member
  for (const SeenOption& s : p.options) {
    if (s.option == nullptr || !s.value || s.value->empty()) continue;
    const std::string_view name = s.option->name;
    if (name == "C" || name == "directory") {
      (extracts ? reach.writes : reach.reads).emplace_back(*s.value);
      folder = *s.value;
    } else if (name == "f" || name == "file") {
      (creates ? reach.writes : reach.reads).emplace_back(*s.value);
      if (RemoteArchive(*s.value) && !p.Has("force-local")) reach.runs.push_back(origin[s.index]);
    } else if (name == "one-top-level" && extracts) {
      reach.writes.emplace_back(*s.value);
    }
  }
  // Members with absolute names land anywhere.
  if (extracts && (p.Has("P") || p.Has("absolute-names"))) reach.writes.emplace_back("/");
  for (size_t i : p.positionals) {
    const std::string member =
        folder.empty() || argv[i].starts_with('/') ? argv[i] : folder + "/" + argv[i];
    if (creates) reach.reads.push_back(member);
    if (p.Has("remove-files")) reach.writes.push_back(member);
  }
}

// dd: `if=file` is read, `of=file` written.
void AddDdReach(std::span<const std::string> argv, Reach& reach) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    if (w.starts_with("if=")) reach.reads.emplace_back(w.substr(3));
    if (w.starts_with("of=")) reach.writes.emplace_back(w.substr(3));
  }
}

}  // namespace

bool AddToolReach(std::string_view name, std::span<const std::string> argv, Reach& reach) {
  if (name == "find") {
    AddFindReach(argv, reach);
    return true;
  }
  if (name == "tar") {
    AddTarReach(argv, reach);
    return true;
  }
  if (name == "dd") {
    AddDdReach(argv, reach);
    return true;
  }
  const auto known = std::find_if(std::begin(kTools), std::end(kTools),
                                  [&](const Program& p) { return p.name == name; });
  if (known == std::end(kTools)) return false;
  AddProgramReach(argv, *known, reach);
  return true;
}

}  // namespace zedod::permission::bashperm
