/*
 * Drives four views from two sides. Keys arrive in Update, which moves the cursors, switches views
 * and calls the opener's callbacks; a login's progress arrives through the setters, and all of
 * them but SetQRStatus switch the view whatever was shown before. Spec draws the current phase
 * from the same fields, so a change shows at the next draw. Connect and Disconnect index channels_
 * with choice_ unchecked, so Update tests ChoiceValid before calling either.
 */
#include "cli/tui/pluginmgr/remote_control_panel.h"

#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

RemoteControlPanel::RemoteControlPanel(std::vector<RemoteChannel> channels, Callbacks callbacks)
    : channels_(std::move(channels)), callbacks_(std::move(callbacks)) {}

// Brings up the QR view even if Esc had returned to the list. The status restarts at "wait", or a
// code that replaces a scanned one would be drawn as scanned already.
void RemoteControlPanel::SetQRCode(std::string ascii, std::string url) {
  phase_ = Phase::kQR;
  qr_ascii_ = std::move(ascii);
  qr_url_ = std::move(url);
  qr_status_ = "wait";
}

// Leaves the phase alone: a status that comes after Esc is stored but does not reopen the QR view.
void RemoteControlPanel::SetQRStatus(std::string status) { qr_status_ = std::move(status); }

// The login's success carries no channel name, so the first channel is marked, not the one under
// the cursor. An empty list still changes to the connected view, where ChoiceValid makes Enter do
// nothing.
void RemoteControlPanel::SetConnected() {
  phase_ = Phase::kConnected;
  if (!channels_.empty()) channels_.front().connected = true;
}

void RemoteControlPanel::SetError(std::string text) {
  phase_ = Phase::kError;
  err_msg_ = std::move(text);
}

// Needs a valid choice_. The phase is not touched here; the view changes when the login reports
// through a setter.
void RemoteControlPanel::Connect() {
  if (callbacks_.on_connect) callbacks_.on_connect(channels_[choice_].name);
}

// Needs a valid choice_. The connected flag is cleared before the result is looked at, so a failed
// deletion gives the error view, and Esc from there shows the channel as disconnected. Without an
// on_disconnect callback the result counts as success.
void RemoteControlPanel::Disconnect() {
  RemoteChannel& channel = channels_[choice_];
  base::Status st = callbacks_.on_disconnect ? callbacks_.on_disconnect(channel.name) : base::Ok();
  channel.connected = false;
  if (!st) {
    // The channel is stopped, but its credentials are still on disk: the
    // next connect would quietly use them again.
    SetError(termui::Sanitize(st.error().What()));
    return;
  }
  phase_ = Phase::kList;
}

termui::Cmd RemoteControlPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  // Pasted text is not taken as commands: a pasted Enter must not start a login or disconnect a
  // channel.
  if (key == nullptr || key->paste) return nullptr;
  const bool enter = key->type == termui::KeyType::kEnter;
  const bool esc = key->type == termui::KeyType::kEsc;
  switch (phase_) {
    case Phase::kList:
      if (panel::MoveOptionSelection(*key, choice_, static_cast<int>(channels_.size()))) break;
      // With no channels choice_ is 0 and 0 < 0 fails, so Enter never indexes the empty vector.
      if (enter && ChoiceValid()) {
        if (channels_[choice_].connected) {
          phase_ = Phase::kConnected;
          // The menu opens on Disconnect each time, wherever its cursor was left before.
          detail_choice_ = 0;
        } else {
          Connect();  // the list stays until the login reports
        }
      } else if (esc && callbacks_.dismiss) {
        callbacks_.dismiss();
      }
      break;
    case Phase::kQR:
      if (esc) phase_ = Phase::kList;  // the login goes on
      break;
    case Phase::kConnected:
      // The 2 is the number of options Spec draws for this view; index 0 disconnects and index 1
      // goes back.
      if (panel::MoveOptionSelection(*key, detail_choice_, 2)) break;
      if (enter && ChoiceValid()) {
        if (detail_choice_ == 0) {
          Disconnect();
        } else {
          phase_ = Phase::kList;
        }
      } else if (esc) {
        phase_ = Phase::kList;
      }
      break;
    case Phase::kError:
      if (enter && ChoiceValid()) {
        Connect();  // the error stays until the new login reports
      } else if (esc) {
        phase_ = Phase::kList;
      }
      break;
  }
  return nullptr;
}

panel::PanelSpec RemoteControlPanel::Spec(const panel::PanelContext&) {
  panel::PanelSpec spec = panel::NewPanelSpec("selector", {});
  // Refers into spec itself, so it is good only while this spec lives in the function.
  const panel::OptionStyle& styles = spec.theme.options;
  switch (phase_) {
    case Phase::kList: {
      spec.blocks.push_back(panel::NewHeaderBlock({"  " + i18n::T("remote.header") + ":"}));
      std::vector<panel::PanelOption> options;
      for (const RemoteChannel& c : channels_) {
        const std::string state = c.connected ? panel::PanelStatusDot("success", spec.theme) + " " +
                                                    i18n::T("remote.connected")
                                              : panel::PanelStatusDot("danger", spec.theme) + " " +
                                                    i18n::T("remote.disconnected");
        options.push_back(panel::PanelOption{.label = c.name + "  " + state});
      }
      spec.blocks.push_back(panel::NewOptionListBlock(std::move(options), choice_, styles));
      spec.blocks.push_back(panel::NewFooterBlock(panel::PanelTextLines(i18n::T("remote.footer"))));
      break;
    }
    case Phase::kQR: {
      panel::PanelBlock header =
          panel::NewHeaderBlock(panel::PanelTextLines(i18n::T("remote.wechat_login")));
      // The header may give way on a short terminal, so that the code keeps its rows.
      header.essential = false;
      spec.blocks.push_back(std::move(header));
      std::vector<std::string> code = panel::PanelTextLines(qr_ascii_);
      const int rows = static_cast<int>(code.size());
      panel::PanelBlock qr = panel::NewRawBodyBlock(std::move(code), true);
      // The code asks for its full height as the minimum, since a QR code with rows cut off cannot
      // be scanned.
      qr.min_height = rows;
      qr.focus_id = "remote.qr_code";
      spec.blocks.push_back(std::move(qr));
      std::vector<std::string> info = panel::PanelTextLines(i18n::T("remote.wechat_scan"));
      if (!qr_url_.empty()) {
        for (std::string& l : panel::PanelTextLines(i18n::T("remote.wechat_open_url", qr_url_))) {
          info.push_back(std::move(l));
        }
      }
      spec.blocks.push_back(panel::NewMetadataBlock(std::move(info), false));
      // The status is matched in exactly this spelling. Other values, "confirmed" among them, draw
      // the waiting text.
      const bool scanned = qr_status_ == "scaned";
      spec.blocks.push_back(panel::NewStatusBlock(
          scanned ? "success" : "warning",
          {"  ● " + i18n::T(scanned ? "remote.wechat_scanned" : "remote.wechat_waiting")}, false));
      spec.blocks.push_back(panel::NewFooterBlockWithEssential(
          panel::PanelTextLines(i18n::T("remote.wechat_login_footer")), false));
      break;
    }
    case Phase::kConnected: {
      spec.blocks.push_back(
          panel::NewHeaderBlock(panel::PanelTextLines(i18n::T("remote.wechat_connected"))));
      // The text's closing line break is not a row of its own.
      std::string active = i18n::T("remote.wechat_active");
      while (!active.empty() && active.back() == '\n') active.pop_back();
      spec.blocks.push_back(panel::NewStatusBlock("success", {"  ● " + active}, true));
      // The order must match the indexes Update tests: 0 disconnects, 1 goes back.
      std::vector<panel::PanelOption> options{
          {.label = i18n::T("remote.disconnect"), .danger = true},
          {.label = i18n::T("remote.back")},
      };
      spec.blocks.push_back(panel::NewOptionListBlock(std::move(options), detail_choice_, styles));
      spec.blocks.push_back(
          panel::NewFooterBlock(panel::PanelTextLines(i18n::T("remote.wechat_conn_footer"))));
      break;
    }
    case Phase::kError:
      // This view adds no footer block: the translated error text brings its own key hints.
      spec.blocks.push_back(panel::NewStatusBlock(
          "danger", panel::PanelTextLines(i18n::T("remote.wechat_error", err_msg_)), true));
      break;
  }
  return spec;
}

}  // namespace zedod::cli::tui::core
