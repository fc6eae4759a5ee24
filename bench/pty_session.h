// The real zedod started in an 80 x 24 pseudo-terminal, in the harness's
// project and against its loopback fake gateway, as the benchmarks of the
// interactive session drive it. The program ends the benchmark when it
// cannot start. Header-only; driver thread only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "testkit/pty_terminal.h"

namespace zedod::bench {

inline std::unique_ptr<testkit::PtyTerminal> StartInPty(e2e::Harness& h, const std::string& binary,
                                                        const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-C", h.project(), binary, "--anthropic"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto t = testkit::PtyTerminal::Start(
      {.argv = argv,
       .rows = 24,
       .cols = 80,
       .env = {"HOME=" + h.home(), "SHELL=/bin/bash", "LANG=C.UTF-8",
               "ANTHROPIC_API_KEY=sk-ant-bench", "ANTHROPIC_BASE_URL=" + h.gateway().BaseUrl()}});
  if (!t) {
    std::fprintf(stderr, "cannot start zedod: %s\n", t.error().What().c_str());
    std::exit(1);
  }
  return std::move(*t);
}

}  // namespace zedod::bench
