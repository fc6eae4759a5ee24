// Where tests and benchmarks find what lies outside them: the checkout, the
// shared recorded fixtures, and the folder the build puts its programs in.
// Called from any thread.
//
// The paths are compiled into paths.cpp alone, so that no other file of a
// test holds the path of one checkout: every checkout, a fresh clone or a
// worktree, then compiles those files alike and the compiler cache serves one
// what another compiled.
#pragma once

#include <string>

namespace zedod::testkit {

// The root of the checkout (the folder holding src/ and tests/).
const std::string& SourceDir();

// The shared recorded fixtures (the "wire" streams among them).
const std::string& FixturesDir();

// The build's own folder, where zedod and zedod-sandbox-exec are made.
const std::string& ProgramDir();

// The MCP reference server's script, installed under third_party/.
std::string EverythingServerScript();

}  // namespace zedod::testkit
