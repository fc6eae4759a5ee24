#include "cli/update/run_update.h"

#include "cli/i18n/i18n.h"
#include "platform/termui/text.h"

namespace zedod::cli::update {

int RunUpdate(const base::Context& ctx, std::string_view current_version, const Updater& updater,
              const Writer& out, const Writer& err) {
  out(i18n::T("main.update_version", current_version));
  out(i18n::T("main.update_checking") + "\n");
  const bool npm = updater.settings().install_method == kInstallNPM;
  auto latest = npm ? updater.CheckLatestNPMVersion(ctx) : updater.CheckLatestVersion(ctx);
  if (!latest) {
    err(i18n::T("main.update_check_fail", latest.error()));
    return 1;
  }
  if (*latest == current_version) {
    out(i18n::T("main.update_up_to_date") + "\n");
    return 0;
  }
  // The published text comes from outside: shown without control characters.
  const std::string shown = platform::termui::Sanitize(*latest);
  if (npm) {
    out("New version " + shown + " available.\n");
    out("Run: npm update -g " + std::string(kNPMPackage) + "\n");
    return 0;
  }
  out(i18n::T("main.update_downloading", shown));
  if (auto st = updater.Download(ctx, *latest); !st) {
    err(i18n::T("main.update_failed", st.error()));
    return 1;
  }
  out(i18n::T("main.update_success", shown));
  return 0;
}

}  // namespace zedod::cli::update
