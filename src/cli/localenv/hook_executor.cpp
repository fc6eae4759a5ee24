// Dispatch by handler type, and the clamping and spilling of large
// additional context that every kind of hook shares.

#include "cli/localenv/hook_executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/strconv.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::localenv {
namespace {

constexpr std::size_t kClampAbove = 10240;
constexpr std::size_t kClampKeep = 1024;
constexpr std::string_view kSpillFolder = "zedod-hook-spill";

}  // namespace

base::Result<hook::Output> HookExecutor::Execute(const base::Context& ctx,
                                                 const hook::Handler& handler,
                                                 const hook::Input& input) {
  const std::string& type = handler.type;
  // An empty type counts as "command". Matching is exact, so "Command" falls through to the error,
  // where Quote escapes control characters in the name.
  if (type.empty() || type == "command") return ExecuteCommand(ctx, handler, input);
  if (type == "http") return ExecuteHTTP(ctx, handler, input);
  if (type == "prompt") return ExecutePrompt(ctx, handler, input);
  if (type == "agent") return ExecuteAgent(ctx, handler, input);
  if (type == "mcp_tool") return ExecuteMCP(ctx, handler, input);
  return base::Fail(base::Error("hook type " + base::Quote(type) + " not supported"));
}

namespace hookexec {

bool IsContextEvent(std::string_view event) {
  return event == hook::kPreToolUse || event == hook::kPostToolUse ||
         event == hook::kSessionStart || event == hook::kPostToolBatch ||
         event == hook::kUserPromptSubmit || event == hook::kInstructionsLoaded;
}

std::string TempDir() {
  // A TMPDIR that is set but empty counts as unset. It is read at each call, so a changed variable
  // takes effect at once.
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

hook::Output ClampAdditionalContext(std::string_view event, const hook::Handler& handler,
                                    hook::Output output) {
  if (!output.hook_specific_output) return output;
  // A reference into output, so it must still hold the full text when SpillContext reads it;
  // assigning the clamped text earlier would spill only the cut version.
  std::string& text = output.hook_specific_output->additional_context;
  if (text.size() <= kClampAbove) return output;
  const std::size_t full = text.size();
  // Sizes count bytes, so the cut can fall inside a multi-byte character. A text of 20000 bytes
  // keeps 1024 and reports 18976 truncated.
  std::string clamped = text.substr(0, kClampKeep) +
                        "\n\n[truncated: " + std::to_string(full - kClampKeep) +
                        " bytes; original size " + std::to_string(full) + "]";
  std::string path = SpillContext(event, text, handler);
  // An empty path means the text was not kept; the note then stands alone.
  if (!path.empty()) clamped += "\n[full content: " + path + "]";
  text = std::move(clamped);
  return output;
}

// The spill folder lives in the shared temporary folder, so it is used only
// when it is a real folder of ours (then kept at 0700), and each file is new.
std::string SpillContext(std::string_view event, std::string_view text,
                         const hook::Handler& handler) {
  // Keeps apart the files of one event and owner; should two names still collide, O_EXCL below
  // makes the later one fail instead of overwriting.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string owner = handler.plugin_id.empty() ? "user" : handler.plugin_id;
  const std::string name = std::string(event) + "-" + owner + "-" + std::to_string(nanos) + ".txt";
  if (!platform::os::IsPlainFileName(name)) return {};  // a name that would leave the folder
  const std::string dir = TempDir() + "/" + std::string(kSpillFolder);
  if (auto st = platform::os::MkdirAll(TempDir(), 0700); !st) return {};
  // EEXIST only says that something has this name; the checks on the opened descriptor decide
  // whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Later steps work through this descriptor rather than the path, so the folder that was checked
  // is the one written to, even if the path is replaced meanwhile.
  platform::os::UniqueFd dir_fd(
      ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return {};
  struct stat st {};
  if (::fstat(dir_fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return {};
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir_fd.get(), 0700) != 0) return {};

  platform::os::UniqueFd file(::openat(dir_fd.get(), name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return {};
  const std::string path = dir + "/" + name;
  if (auto st2 = platform::os::WriteAll(file.get(), text, path); !st2) {
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
    return {};
  }
  // Closing can report a late write error, so the path is handed out only after it succeeds.
  if (auto st3 = file.Close(path); !st3) return {};
  return path;
}

}  // namespace hookexec

}  // namespace zedod::cli::localenv
