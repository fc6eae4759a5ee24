// Enter in the prompt: a trailing backslash becomes a line break; during a
// turn the text goes in as an interjection; idle, "exit" and "quit" leave,
// exhausted credits refuse, and otherwise a skill, a plugin command or a
// plain prompt starts a turn (an ambiguous plugin command name is listed).
#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/commands/commands.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/images.h"
#include "cli/tui/model/model.h"
#include "message/utils.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {

namespace {

std::vector<message::ContentBlock> ImageBlocks(const std::vector<PendingImage>& imgs) {
  std::vector<message::ContentBlock> out;
  for (const PendingImage& img : imgs)
    out.emplace_back(message::ImageBlock{img.media_type, img.data});
  return out;
}

}  // namespace

void Model::AnalyzeIntent(std::string_view text) {
  if (services != nullptr && !base::TrimSpace(text).empty()) services->AnalyzeIntent(text);
}

termui::Cmd Model::StartTurn(std::string display, std::vector<message::ContentBlock> blocks,
                             const std::vector<PendingImage>& imgs, bool indicator) {
  AnalyzeIntent(display);
  std::vector<termui::Cmd> cmds;
  cmds.push_back(AppendUserWithImages(std::move(display), imgs));
  if (indicator) {
    cmds.push_back(StartRunning());
  } else {
    running = true;
  }
  turn_usage = {};
  current_sub_agent = nullptr;
  if (turn_host != nullptr) turn_host->RecordUserMessage();
  cmds.push_back(TurnCommand(std::move(blocks)));
  return termui::Batch(std::move(cmds));
}

termui::Cmd Model::SubmitWhileRunning(const std::string& text) {
  if (composer.HasTip()) {
    auto [action, answered] = composer.ResolveTipChoice(text);
    ClearTip();
    if (answered) {
      composer.ClearAttachments();
      composer.ResetBuffer();
      return TipActionCmd(std::move(action));
    }
  }
  const std::string expanded = composer.ExpandPastes(text);
  std::vector<PendingImage> imgs = composer.DrainImages();
  if (base::TrimSpace(expanded).empty() && imgs.empty()) return termui::Cmd();
  FinalizeQueuedEdit();
  PendingInterject p;
  p.display_text = text;
  p.expanded_text = expanded;
  for (const PendingImage& img : imgs) {
    const size_t slash = img.path.find_last_of('/');
    p.image_names.push_back(slash == std::string::npos ? img.path : img.path.substr(slash + 1));
  }
  if (turn_host != nullptr) p.id = turn_host->SendInterject(expanded, ImageBlocks(imgs));
  content.AddPendingSteer(std::move(p));
  composer.ClearPastes();
  AnalyzeIntent(expanded);
  app_.TrackEvent("action_interject_sent");
  composer.ResetBuffer();
  return termui::Cmd();
}

termui::Cmd Model::RunSlashCommand(const std::string& text, const CommandMatch& match) {
  const SlashCommand& row = *match.row;
  history.Push(Snapshot());
  composer.ResetBuffer();
  composer.ClearPastes();
  suggestion.Clear();
  if (row.command.empty() && !row.run) return CommitMessages();
  if (!row.command.empty()) {
    // A built-in prompt command: the agent replaces the block by its prompt.
    if (turn_host == nullptr) return termui::Cmd();
    app_.TrackEvent("action_slash_command");
    std::vector<message::ContentBlock> blocks{message::CommandBlock{.name = row.command}};
    return StartTurn(text, std::move(blocks), {}, true);
  }
  auto echo = std::make_shared<conversation::CommandMessage>(text);
  content.AddMessage(echo);
  const size_t blocks_before = content.Length();
  command_output_buf.clear();
  last_command_args = match.args;
  app_.TrackEvent("action_slash_command");
  std::vector<termui::Cmd> cmds;
  cmds.push_back(row.run(*this));
  if (!active_panel) pending_commands.push_back(PendingCommand{text, command_output_buf});
  AnalyzeIntent(text);
  if (needs_screen_clear) {
    needs_screen_clear = false;
    content.AddMessage(std::make_shared<conversation::CommandMessage>(text));
    if (!command_output_buf.empty()) {
      content.AddMessage(std::make_shared<conversation::SystemMessage>(command_output_buf));
    }
    command_output_buf.clear();
    cmds.push_back(FullRepaint());
    return termui::Batch(std::move(cmds));
  }
  // A command that only opened a panel or changed state silently leaves no
  // echo behind; a panel that records its dismissal adds it back.
  if (!std::dynamic_pointer_cast<PluginManagerPanel>(active_panel) &&
      content.Length() == blocks_before) {
    content.RemoveMessage(echo);
  }
  command_output_buf.clear();
  cmds.push_back(CommitMessages());
  return termui::Batch(std::move(cmds));
}

void Model::RecordPanelDismiss(const std::string& command, std::string_view key) {
  active_panel = nullptr;
  content.AddMessage(std::make_shared<conversation::CommandMessage>(command));
  std::string text = i18n::T(key);
  ShowInfo(text);
  pending_commands.push_back(PendingCommand{command, std::move(text)});
}

termui::Cmd Model::Submit() {
  std::string text(base::TrimSpace(composer.Value()));
  // A name picked from the command list, unless the text already is a
  // built-in command: a skill or plugin command waits for its arguments, a
  // built-in command runs.
  if (!running && suggestion.count > 0 && suggestion.selected_idx >= 0 &&
      static_cast<size_t>(suggestion.selected_idx) < suggestion.matched.size() &&
      FindCommand(text).row == nullptr) {
    const std::string picked = suggestion.matched[static_cast<size_t>(suggestion.selected_idx)];
    if (FindCommand(picked).row == nullptr) {
      composer.SetValue(picked + " ");
      RebuildSuggestionHint();
      return termui::Cmd();
    }
    composer.SetValue(picked);
    text = picked;
  }
  if (running) {
    const CommandMatch m = FindCommand(text);
    if (m.row != nullptr && m.row->allow_while_running && m.row->run) {
      history.Push(Snapshot());
      composer.ResetBuffer();
      suggestion.Clear();
      last_command_args = m.args;
      return m.row->run(*this);
    }
    return SubmitWhileRunning(text);
  }
  if (text.empty() && !composer.HasPendingImages()) return termui::Cmd();
  if (text == "exit" || text == "quit") {
    if (WantsWorktreeCleanup()) {
      // Esc in the question goes back to an empty prompt.
      composer.ResetBuffer();
      suggestion.Clear();
      ShowWorktreeCleanupPanel();
      return termui::Cmd();
    }
    return termui::Quit();
  }
  FinalizeQueuedEdit();
  if (!composer.BashMode()) {
    const CommandMatch m = FindCommand(text);
    if (m.row != nullptr) return RunSlashCommand(text, m);
  }
  if (turn_host != nullptr && turn_host->CreditsExhausted()) {
    content.AddMessage(std::make_shared<conversation::SystemMessage>(
        i18n::T("credits.exhausted_hint", turn_host->CreditsPurchaseURL())));
    return CommitMessages();
  }
  if (composer.BashMode()) return SubmitBash(text);
  if (turn_host == nullptr) return termui::Cmd();  // no session to run a turn in

  const bool one_word = text.find_first_of(" \t\n") == std::string::npos;
  const std::string name = text.starts_with('/') ? text.substr(1) : std::string();
  std::optional<SkillInfo> skill;
  if (one_word && !name.empty()) skill = turn_host->FindSkill(name);
  PluginCommandLookup plugin;
  if (one_word && !name.empty() && !skill) plugin = turn_host->LookupPluginCommand(name);

  history.Push(composer.Snapshot(text));
  const std::string expanded = composer.ExpandPastes(text);
  std::vector<PendingImage> imgs = composer.DrainImages();
  composer.ClearPastes();
  composer.ResetBuffer();
  composer.SetPlaceholder(i18n::T("input.default"));
  suggestion.text.clear();
  // A text naming an image file attaches the image and sends nothing.
  if (!skill) {
    if (auto img = TryLoadImage(text, app_.HomeDir())) {
      composer.ReattachImages(imgs);
      composer.AddImage(std::move(*img));
      return termui::Cmd();
    }
  }

  if (skill) {
    suggestion.Clear();
    std::vector<message::ContentBlock> blocks{
        message::TextBlock{.text = "<command>" + expanded + "</command>\n\n" + skill->content}};
    for (auto& b : ImageBlocks(imgs)) blocks.push_back(std::move(b));
    return StartTurn(expanded, std::move(blocks), imgs, true);
  }
  if (plugin.match) {
    suggestion.hint.clear();
    suggestion.count = 0;
    std::vector<message::ContentBlock> blocks{message::TextBlock{
        .text = "<command-name>" + text + "</command-name>\n\n" + plugin.match->content}};
    for (auto& b : ImageBlocks(imgs)) blocks.push_back(std::move(b));
    return StartTurn(expanded, std::move(blocks), imgs, false);
  }
  if (!plugin.ambiguous.empty()) {
    std::string list;
    for (const PluginCommandInfo& c : plugin.ambiguous) {
      list += (list.empty() ? "/" : ", /") + c.name;
    }
    content.AddMessage(std::make_shared<conversation::CommandMessage>(text));
    content.AddMessage(std::make_shared<conversation::SystemMessage>(
        i18n::T("plugin.command_ambiguous", text, list)));
    return CommitMessages();
  }
  // A prompt that alone fills the model's whole window is refused before it
  // is echoed: the agent would refuse it too, but only after every line of
  // it had gone into the scrollback.
  if (const int window = app_.ContextWindow(); window > 0) {
    message::Message prompt{.role = std::string(message::kRoleUser),
                            .content = {message::TextBlock{.text = expanded}}};
    if (message::EstimateSingleMessage(prompt) >= window) {
      content.AddMessage(std::make_shared<conversation::SystemMessage>(
          i18n::T("model.context_over_window", app_.ModelID())));
      return CommitMessages();
    }
  }
  std::vector<termui::Cmd> cmds;
  cmds.push_back(AppendUserWithImages(expanded, imgs));
  cmds.push_back(StartRunning());
  turn_usage = {};
  current_sub_agent = nullptr;
  AnalyzeIntent(expanded);
  turn_host->RecordUserMessage();
  cmds.push_back(RunAgentWithBlocks(expanded, imgs));
  return termui::Batch(std::move(cmds));
}

}  // namespace zedod::cli::tui::core
