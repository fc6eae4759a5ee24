// Test helpers for the session commands: a session that records what the
// commands ask of it, and panels that keep the fields and callbacks they
// were opened with, so a test can play the panel's part by calling them.
// Test binaries only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/core/service_host.h"
#include "cli/tui/core/session_host.h"
#include "cli/tui/panel/static_panel.h"

namespace zedod::cli::tui::core::testing {

// Stands in for a session with plain public fields: a test sets the results and errors beforehand
// and afterwards reads what was recorded. An error that is set makes its method fail on every call
// until the test clears it.
class RecordingSessions final : public SessionHost {
 public:
  std::string CurrentSessionID() const override { return id; }
  std::string CurrentSessionTitle() const override { return title; }
  std::string StartNewSession() override {
    // The counter is raised first, so the ids run "new1", "new2" and so on.
    id = "new" + std::to_string(++new_sessions);
    title.clear();
    return id;
  }
  base::Result<std::string> ForkSession() override {
    // The error is checked before any change, so a failed fork leaves the id as it was.
    if (fork_err) return base::Fail(*fork_err);
    std::string previous = id;
    id = fork_to;
    // The caller gets the id that was left, while CurrentSessionID now reports fork_to: with the
    // defaults, "s-current" is returned and "s-fork" is current.
    return previous;
  }
  base::Status ResumeSession(std::string_view to) override {
    if (resume_err) return base::Fail(*resume_err);
    // Reached only on success, so `resumed` does not list failed attempts.
    resumed.emplace_back(to);
    id = std::string(to);
    title = resume_title;
    return base::Ok();
  }
  base::Result<std::vector<localenv::SessionSummary>> ListSessions() const override {
    if (list_err) return base::Fail(*list_err);
    return stored;
  }
  base::Status SaveSessionTitle(std::string_view t) override {
    // As with resuming, a failed save changes neither `saved` nor the title.
    if (save_err) return base::Fail(*save_err);
    saved.emplace_back(t);
    title = std::string(t);
    return base::Ok();
  }
  // The argument is ignored; the result depends only on name_err and generated.
  base::Result<std::string> GenerateSessionName(std::string_view) override {
    if (name_err) return base::Fail(*name_err);
    return generated;
  }
  std::vector<checkpoint::Snapshot> Checkpoints() const override { return snapshots; }
  std::vector<message::Message> ConversationHistory() const override { return history; }
  base::Status Revert(const checkpoint::Snapshot& s, RewindAction action) override {
    // Recorded before the error check, unlike resuming and saving, so a test sees failed attempts
    // as well.
    reverts.emplace_back(s.message_id, action);
    // The hook runs before the outcome is returned, also when revert_err is set, so a test can
    // look at or change state in the middle of a revert.
    if (on_revert) on_revert();
    if (revert_err) return base::Fail(*revert_err);
    return base::Ok();
  }
  base::Result<std::string> AskSideQuestion(const base::Context& ctx,
                                            std::string_view question) override {
    asked.emplace_back(question);
    // `ctx` is the parameter here and hides the member of that name, which SessionContext returns;
    // keeping it apart lets a test examine the context the question was asked with.
    last_ctx = ctx;
    if (answer_err) return base::Fail(*answer_err);
    return answer;
  }
  base::Context SessionContext() const override { return ctx; }

  std::string id = "s-current";
  std::string title;
  int new_sessions = 0;
  std::optional<base::Error> fork_err;
  std::string fork_to = "s-fork";
  std::vector<localenv::SessionSummary> stored;
  std::optional<base::Error> list_err;
  std::optional<base::Error> resume_err;
  std::string resume_title;
  std::vector<std::string> resumed;
  std::optional<base::Error> save_err;
  std::vector<std::string> saved;
  std::optional<base::Error> name_err;
  std::string generated;
  std::vector<checkpoint::Snapshot> snapshots;
  std::vector<message::Message> history;
  std::optional<base::Error> revert_err;
  // May stay empty; Revert tests it before calling.
  std::function<void()> on_revert;
  std::vector<std::pair<std::string, RewindAction>> reverts;
  std::optional<base::Error> answer_err;
  std::string answer;
  std::vector<std::string> asked;
  base::Context ctx = base::Context::Background();
  base::Context last_ctx = base::Context::Background();
};

// The side-question panel as the tests see it: the spec it was opened with
// and what the model set on it.
class SpecBtwPanel final : public panel::StaticPanel, public SideQuestionPanel {
 public:
  // The base class gets fixed "btw" content; what the model sets later goes into the fields and
  // does not change that content.
  explicit SpecBtwPanel(BtwPanelSpec s) : StaticPanel({"btw"}, "btw"), spec(std::move(s)) {}
  const std::vector<std::string>& History() const override { return spec.history; }
  void SetResponse(std::string a) override { answer = std::move(a); }
  void SetError(std::string e) override { error = std::move(e); }
  // Animation frames are dropped, as no field records them.
  void SetFrame(int) override {}
  BtwPanelSpec spec;
  std::string answer;
  std::string error;
};

// Each factory keeps what it was given and returns a simple panel. An empty field means that kind
// was not opened, and opening it again replaces the earlier value.
class RecordingPanels final : public SessionPanels {
 public:
  std::shared_ptr<panel::Panel> NewResumePanel(ResumePanelSpec spec) override {
    // The spec is kept here and not in the returned panel, so its callbacks stay callable through
    // this field whatever becomes of the panel.
    resume = std::move(spec);
    return std::make_shared<panel::StaticPanel>(std::vector<std::string>{"resume"});
  }
  std::shared_ptr<panel::Panel> NewRewindPanel(RewindPanelSpec spec) override {
    rewind = std::move(spec);
    return std::make_shared<panel::StaticPanel>(std::vector<std::string>{"rewind"});
  }
  std::shared_ptr<panel::Panel> NewBtwPanel(BtwPanelSpec spec) override {
    btw = std::make_shared<SpecBtwPanel>(std::move(spec));
    // The caller and the test share this one object, so an answer or error set through the panel
    // interface can be read from btw.
    return btw;
  }
  std::optional<ResumePanelSpec> resume;
  std::optional<RewindPanelSpec> rewind;
  std::shared_ptr<SpecBtwPanel> btw;
};

}  // namespace zedod::cli::tui::core::testing
