// The system prompt of a headless run: built once, before the agent, and
// used unchanged by every model call of the run.
#include "base/path.h"
#include "cli/headless/headless.h"
#include "cli/prompt/dynamic.h"
#include "prompt/prompt.h"

namespace zedod::cli::headless {
namespace {

// Assembles the system blocks for a run with nobody at the terminal to answer. An override from
// the options replaces the whole prompt; otherwise the shared prompt builder is given a guide to
// the project's and the home directory's memory files, and the text below is added to what it
// returns. That text refers back to instructions in the base prompt and cancels them, so it has to
// come after that prompt. Text the caller asked to append goes last of all.
constexpr std::string_view kHeadlessText =
    "# Headless mode\n"
    "\n"
    "You are running in headless (non-interactive) mode. There is no user present to respond to "
    "questions or confirmations.\n"
    "\n"
    "The \"check with the user before proceeding\" and \"always confirm first\" instructions in "
    "your base prompt do NOT apply here. Instead:\n"
    "- Proceed with your best judgment without asking for confirmation.\n"
    "- If a task is ambiguous, pick the most reasonable interpretation and execute it.\n"
    "- Asking questions will block execution indefinitely since no one will respond.";

}  // namespace

std::vector<provider::SystemBlock> BuildSystemBlocks(const base::Context& ctx, std::string_view cwd,
                                                     std::string_view project_data_dir,
                                                     std::string_view home,
                                                     std::string_view model_name,
                                                     const HeadlessOptions& options) {
  // An override wins outright: the memory guide, the headless text and append_system_prompt are
  // all left out, and the result is this single block.
  if (!options.system_prompt_override.empty()) {
    return {{options.system_prompt_override, true}};
  }
  // Two memory files are named, one under the project's data directory and one under home; with a
  // home of /home/u the second is /home/u/.zedod/memory/MEMORY.md. The guide is rendered first
  // because the builder takes it as an argument.
  std::string guide =
      ::zedod::prompt::RenderMemoryGuide(base::path::Join(project_data_dir, "memory/MEMORY.md"),
                                         base::path::Join(home, ".zedod/memory/MEMORY.md"));
  auto blocks = cli::prompt::BuildSystemBlocks(ctx, cwd, guide, model_name);
  // Calling back() on an empty vector is undefined, so with no base blocks the headless text
  // becomes a block of its own. From here on there is at least one block, which the append step
  // further down relies on.
  if (blocks.empty()) {
    blocks.push_back({std::string(kHeadlessText), false});
  } else {
    // Extending the last block, instead of adding another, leaves the number of blocks and that
    // block's flag as the builder set them. The blank line keeps the Markdown heading apart from
    // the text before it.
    blocks.back().text += "\n\n";
    blocks.back().text += kHeadlessText;
  }
  // The test for empty keeps a stray blank line off the end of the prompt when there is nothing to
  // append.
  if (!options.append_system_prompt.empty()) {
    blocks.back().text += "\n\n" + options.append_system_prompt;
  }
  return blocks;
}

}  // namespace zedod::cli::headless
