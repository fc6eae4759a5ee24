// Flag configurations of the listed package, container and file-type tools.
// Each admits only the flags that read locally or ask the tool's configured
// service: no flag that names a registry, index, proxy, host, configuration
// file, interpreter, log or cache, since those send what the command line
// holds to a host of its choosing, run a program or write a file.
#include <re2/re2.h>

#include "permission/bashperm/readonly_config.h"

namespace zedod::permission::bashperm {
namespace {

// `npm view` fetches what its first positional names: only a registry name
// (`pkg`, `@scope/pkg`, either with `@version`) stays with the configured
// registry; a URL, a git or file spec, an alias or a path fetches from
// elsewhere or runs git. The later positionals are field names.
bool NpmSpecLeavesRegistry(ConfigArgs args, const FlagTable& flags) {
  static const RE2 kRegistrySpec(R"((?i)(@[a-z0-9][a-z0-9._~-]*/)?[a-z0-9._~-]+(@[^/:\\]*)?)");
  const std::vector<std::string_view> pos = Positionals(args, flags);
  return !pos.empty() && !RE2::FullMatch(pos[0], kRegistrySpec);
}

// `go list` downloads what a module query (`path@version`) names.
bool GoListQueriesModules(ConfigArgs args, const FlagTable& flags) {
  for (std::string_view p : Positionals(args, flags)) {
    if (p.find('@') != std::string_view::npos) return true;
  }
  return false;
}

CommandConfig WithPositionalCheck(CommandConfig c,
                                  bool (*dangerous)(ConfigArgs, const FlagTable&)) {
  c.additional_check = [flags = c.safe_flags, dangerous](ConfigArgs args) {
    return dangerous(args, flags);
  };
  return c;
}

}  // namespace

std::map<std::string, CommandConfig, std::less<>> ToolConfigs() {
  std::map<std::string, CommandConfig, std::less<>> out;
  // -C compiles the magic file into a new file beside it; -p resets access
  // times; -S turns off the parser's own sandbox.
  out.emplace("file", Flags({"--help",
                             "-v",
                             "--version",
                             "-z",
                             "--uncompress",
                             "-Z",
                             "--uncompress-noreport",
                             "-b",
                             "--brief",
                             "-c",
                             "--checking-printout",
                             "-i",
                             "--mime",
                             "--apple",
                             "--extension",
                             "--mime-type",
                             "--mime-encoding",
                             "-k",
                             "--keep-going",
                             "-l",
                             "--list",
                             "-L",
                             "--dereference",
                             "-h",
                             "--no-dereference",
                             "-n",
                             "--no-buffer",
                             "-N",
                             "--no-pad",
                             "-0",
                             "--print0",
                             "-r",
                             "--raw",
                             "-s",
                             "--special-files",
                             "-d",
                             "--debug"},
                            {},
                            {"-m", "--magic-file", "-e", "--exclude", "--exclude-quiet", "-f",
                             "--files-from", "-F", "--separator", "-P", "--parameter"}));
  // npm takes any configuration key as a flag (--registry, --userconfig,
  // --proxy, --//host/:_authToken=...): only these are read-only.
  out.emplace("npm view",
              WithPositionalCheck(Flags({"--json", "--workspaces", "--include-workspace-root"}, {},
                                        {"-w", "--workspace"}),
                                  NpmSpecLeavesRegistry));
  out.emplace("npm list", Flags({"-a", "--all", "--json", "-l", "--long", "-p", "--parseable", "-g",
                                 "--global", "--link", "--package-lock-only", "--unicode",
                                 "--workspaces", "--include-workspace-root"},
                                {"--depth"}, {"--omit", "--include", "-w", "--workspace"}));
  // pip's general options name an index, proxy, certificate, interpreter,
  // log or cache; none of them is here.
  out.emplace("pip list", Flags({"-o",
                                 "--outdated",
                                 "-u",
                                 "--uptodate",
                                 "-e",
                                 "--editable",
                                 "-l",
                                 "--local",
                                 "--user",
                                 "--pre",
                                 "--not-required",
                                 "--exclude-editable",
                                 "--include-editable",
                                 "-h",
                                 "--help",
                                 "-v",
                                 "--verbose",
                                 "-q",
                                 "--quiet",
                                 "--no-input",
                                 "--no-color",
                                 "--disable-pip-version-check",
                                 "--isolated"},
                                {}, {"--path", "--format", "--exclude"}));
  out.emplace("pip show",
              Flags({"-f", "--files", "-h", "--help", "-v", "--verbose", "-q", "--quiet",
                     "--no-input", "--no-color", "--disable-pip-version-check", "--isolated"},
                    {}, {}));
  out.emplace("docker ps", Flags({"-a", "--all", "-l", "--latest", "--no-trunc", "-q", "--quiet",
                                  "-s", "--size", "--help"},
                                 {"-n", "--last"}, {"-f", "--filter", "--format"}));
  out.emplace("docker images",
              Flags({"-a", "--all", "--digests", "--no-trunc", "-q", "--quiet", "--tree", "--help"},
                    {}, {"-f", "--filter", "--format"}));
  out.emplace("docker inspect",
              Flags({"-s", "--size", "--help"}, {}, {"-f", "--format", "--type"}));
  out.emplace("docker version", Flags({"--help"}, {}, {"-f", "--format"}));
  // Listing flags only: -export, -compiled and -toolexec build packages or
  // run programs, -mod can rewrite go.mod, and -u, -versions, -retracted and
  // module queries ask the module proxy about what the command line names.
  out.emplace("go list", WithPositionalCheck(Flags({"-json", "-m", "-deps", "-test", "-e", "-find"},
                                                   {}, {"-f", "-tags"}),
                                             GoListQueriesModules));
  return out;
}

}  // namespace zedod::permission::bashperm
