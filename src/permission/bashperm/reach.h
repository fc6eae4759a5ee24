// What one command will reach through its options and arguments: the files it
// reads, the files and folders it writes, and the words that make it start a
// program the line does not name (a program given as a value, a hooks or
// templates folder, configuration, another project whose own settings run).
//
// Known programs are judged from tables of their options (git and each of its
// subcommands, find, sort, tar, dd, the file copiers and encoders, the package
// managers and build tools), parsed as each program parses them: long options
// by any unambiguous beginning, `--name value` and `--name=value`, grouped
// short options with an attached value (`-xvfa.tar`, `-O<cmd>`), tar's old
// style. Where a spelling could mean several options, the one that reaches
// furthest is assumed. A program no table knows reaches nothing here.
//
// The Bash permission check judges the writes with the Write tool's path check
// and the reads with the secret-path check; rule matching (through
// steering.h) and the read-only check take a command that runs something out
// of their reach. Pure functions over constant tables; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace zedod::permission::bashperm {

struct Reach {
  std::vector<std::string> reads;   // files named for reading, as written
  std::vector<std::string> writes;  // files and folders written, as written
  std::vector<size_t> runs;         // indexes of the words that start a program
};

// What `argv` (a command's vector from its program's name on, wrappers taken
// off) reaches.
Reach CommandReach(std::span<const std::string> argv);

}  // namespace zedod::permission::bashperm
