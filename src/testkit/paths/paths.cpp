/*
 * Turns paths fixed at compile time into strings, each built once on first use; C++ guards that
 * first use when several threads call together.
 */
#include "testkit/paths/paths.h"

namespace zedod::testkit {

const std::string& SourceDir() {
  static const std::string dir = ZEDOD_SOURCE_DIR;
  return dir;
}

const std::string& FixturesDir() {
  static const std::string dir = ZEDOD_FIXTURES_DIR;
  return dir;
}

const std::string& ProgramDir() {
  static const std::string dir = ZEDOD_PROGRAM_DIR;
  return dir;
}

std::string EverythingServerScript() {
  return SourceDir() +
         "/third_party/mcp-test/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

}  // namespace zedod::testkit
