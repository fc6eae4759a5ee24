// Opening a URL in the user's browser without waiting for it: the system's
// URL opener (xdg-open) is started with the URL as its only argument, and a
// thread owned by the Opener reaps it so it leaves no zombie. The opener's
// own result is not looked at. Used by the browser login and the MCP
// authorisation flow.
//
// THREAD-SAFETY: Open may be called from any thread; the destructor joins the
// reaper threads (each ends when its opener does).
#pragma once

#include <sys/types.h>

#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace zedod::cli::browser {

class Opener {
 public:
  // `program` is looked up on PATH; xdg-open unless told otherwise.
  explicit Opener(std::string program = "xdg-open") : program_(std::move(program)) {}
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // Starts the opener; a failure to start it is returned.
  base::Status Open(std::string_view url);
  // Waits until every opener started so far has ended.
  void Wait();

 private:
  std::string program_;
  std::mutex mu_;  // guards reapers_
  std::list<std::jthread> reapers_;
};

}  // namespace zedod::cli::browser
