/*
 * Carries one update run from check to install through a line of early returns. The install method
 * picks which of the Updater's two checks runs, and a version equal to the current one ends the
 * run with status 0. An npm build stops after printing the command to run, so Download is reached
 * only by builds with another install method.
 */
#include "cli/update/run_update.h"

#include "cli/i18n/i18n.h"
#include "platform/termui/text.h"

namespace zedod::cli::update {

int RunUpdate(const base::Context& ctx, std::string_view current_version, const Updater& updater,
              const Writer& out, const Writer& err) {
  // The release server's texts (the version, the words of a failure) reach
  // every line: each is shown without control characters.
  auto say = [&out](std::string_view text) { out(platform::termui::Sanitize(text)); };
  auto complain = [&err](std::string_view text) { err(platform::termui::Sanitize(text)); };
  say(i18n::T("main.update_version", current_version));
  say(i18n::T("main.update_checking") + "\n");
  const bool npm = updater.settings().install_method == kInstallNPM;
  auto latest = npm ? updater.CheckLatestNPMVersion(ctx) : updater.CheckLatestVersion(ctx);
  if (!latest) {
    complain(i18n::T("main.update_check_fail", latest.error()));
    return 1;
  }
  // Versions are compared as text, not ordered: with v1.0.0 running, a published v0.9.0 goes on to
  // be installed.
  if (*latest == current_version) {
    say(i18n::T("main.update_up_to_date") + "\n");
    return 0;
  }
  if (npm) {
    say("New version " + *latest + " available.\n");
    say("Run: npm update -g " + std::string(kNPMPackage) + "\n");
    return 0;
  }
  say(i18n::T("main.update_downloading", *latest));
  if (auto st = updater.Download(ctx, *latest); !st) {
    complain(i18n::T("main.update_failed", st.error()));
    return 1;
  }
  say(i18n::T("main.update_success", *latest));
  return 0;
}

}  // namespace zedod::cli::update
