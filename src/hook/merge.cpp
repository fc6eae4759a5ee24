/*
 * Reduces the answers of several handlers to one record and renders their context as text.
 * MergeOutputs walks the results in order, asks ResolveDecision and ResolvePermissionResult what
 * each answer means for the event, and gathers flags, verdicts and context chunks. The flags and
 * verdicts are settled after the loop, so a block wins wherever it stands. FormatContextChunks
 * then turns chunks into text in the order given, which is sorted when they come from a merged
 * record.
 */
#include "hook/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace zedod::hook {

namespace {

// The strictest verdict gets the highest number. Unknown text ranks 0, so it loses to each known
// verdict but can still win when it stands alone.
int Rank(std::string_view behavior) {
  if (behavior == "deny") return 3;
  if (behavior == "ask") return 2;
  if (behavior == "allow") return 1;
  return 0;
}

// Serves both as the text added to a reason and as the mark that it was added already.
constexpr std::string_view kForcedSuffix = " (forced session: plugin source)";

std::string HookLabel(const Handler& h) {
  if (h.type == "http") return h.url;
  if (h.type == "agent" || h.type == "prompt" || h.type == "mcp_tool") {
    return h.command.empty() ? h.type : h.command;
  }
  return h.command;
}

}  // namespace

// An empty result means only "does not block"; approval is worked out in MergeOutputs. A specific
// "ask" falls through to the general decision, so "ask" together with "block" still blocks.
Decision ResolveDecision(const Output& out, std::string_view event) {
  if (event == kPreToolUse && out.hook_specific_output) {
    const auto& pd = out.hook_specific_output->permission_decision;
    if (pd == "deny") return std::string(kDecisionBlock);
    if (pd == "allow") return "";
  }
  return out.decision == kDecisionBlock ? std::string(kDecisionBlock) : "";
}

std::optional<PermissionResult> ResolvePermissionResult(const Output& out, std::string_view event) {
  if (event == kPreToolUse) {
    if (const auto& s = out.hook_specific_output) {
      // A specific verdict is taken before the general decision and brings its own reason and
      // input. An unrecognised one is ignored, and the general decision is used instead.
      const auto& pd = s->permission_decision;
      if (pd == "allow" || pd == "deny" || pd == "ask") {
        return PermissionResult{.behavior = pd,
                                .reason = s->permission_decision_reason,
                                .updated_input = s->updated_input};
      }
    }
    if (out.decision == kDecisionBlock)
      return PermissionResult{.behavior = "deny", .reason = out.reason};
    if (out.decision == kDecisionApprove) {
      return PermissionResult{.behavior = "allow", .reason = out.reason};
    }
    return std::nullopt;
  }
  if (event == kPermissionRequest) {
    if (out.hook_specific_output && out.hook_specific_output->decision) {
      // The behavior is copied unchecked, unlike for PreToolUse, so unknown text reaches Rank. A
      // general "approve" yields no verdict for this event.
      const auto& d = *out.hook_specific_output->decision;
      return PermissionResult{.behavior = d.behavior,
                              .reason = d.message,
                              .interrupt = d.interrupt,
                              .updated_input = d.updated_input,
                              .updated_permissions = d.updated_permissions};
    }
    if (out.decision == kDecisionBlock)
      return PermissionResult{.behavior = "deny", .reason = out.reason};
  }
  return std::nullopt;
}

std::optional<PermissionResult> MergePermissionResults(
    const std::vector<std::optional<PermissionResult>>& results) {
  const PermissionResult* best = nullptr;
  for (const auto& r : results) {
    if (!r) continue;
    // The strict comparison keeps the earlier of two equals. best points into results, which stays
    // unchanged until the copy is returned.
    if (best == nullptr || Rank(r->behavior) > Rank(best->behavior)) best = &*r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

void ForcePluginPermissionsSessionScope(PermissionResult& result) {
  if (result.source != kSourcePlugin || result.updated_permissions.empty()) return;
  bool changed = false;
  for (auto& u : result.updated_permissions) {
    if (u.destination != "session") {
      u.destination = "session";
      changed = true;
    }
  }
  // The suffix is added once per verdict, however many updates moved, and the ends_with test keeps
  // a repeated call from adding it again.
  if (changed && !result.reason.ends_with(kForcedSuffix)) result.reason += kForcedSuffix;
}

MergedOutput MergeOutputs(std::string_view event, const std::vector<HandlerResult>& results) {
  MergedOutput m{.event = std::string(event)};
  if (results.empty()) return m;
  bool blocked = false, approved = false;
  std::vector<std::optional<PermissionResult>> verdicts;
  std::set<std::string, std::less<>> seen_paths;

  for (const auto& r : results) {
    const Output& out = r.output;
    const Handler& h = r.handler;
    // A conditional handler's condition is not evaluated, so it may only
    // narrow what happens, never widen it.
    const bool conditional = !h.if_condition.empty();

    if (!out.ShouldContinue()) {
      m.continue_ = false;
      if (m.stop_reason.empty()) m.stop_reason = out.stop_reason;
    }
    if (!out.system_message.empty()) m.system_messages.push_back(out.system_message);
    // No test of the condition here: blocking narrows, so a conditional handler may do it. The
    // reason comes from the first blocking answer that has one, never from an approving answer.
    if (ResolveDecision(out, event) == kDecisionBlock) {
      blocked = true;
      if (m.reason.empty()) m.reason = out.reason;
    }
    if (!conditional &&
        (out.decision == kDecisionApprove ||
         (out.hook_specific_output && out.hook_specific_output->permission_decision == "allow"))) {
      approved = true;
    }
    if (auto v = ResolvePermissionResult(out, event)) {
      if (conditional) v->updated_permissions.clear();
      if (!(conditional && v->behavior == "allow")) {
        // The source must be set before the scope is forced, because
        // ForcePluginPermissionsSessionScope reads it to recognise a plugin.
        v->source = h.source;
        v->plugin_id = h.plugin_id;
        ForcePluginPermissionsSessionScope(*v);
        verdicts.push_back(std::move(v));
      }
    }
    auto chunk = [&](const std::string& text) {
      m.additional_context.push_back(ContextChunk{
          .source = h.source,
          .plugin_id = h.plugin_name.empty() ? h.plugin_id : h.plugin_name,
          .hook_cmd = HookLabel(h), .text = text});
    };
    bool specific_context = false;
    if (const auto& s = out.hook_specific_output) {
      if (!s->additional_context.empty()) {
        chunk(s->additional_context);
        specific_context = true;
      }
      // For these values the last handler that sets one wins, the reverse of the reasons above,
      // where the first is kept.
      if (!s->updated_tool_output.empty()) m.updated_tool_output = s->updated_tool_output;
      if (!s->updated_mcp_tool_output.empty())
        m.updated_mcp_tool_output = s->updated_mcp_tool_output;
      if (!s->session_title.empty()) m.session_title = s->session_title;
      if (!s->worktree_path.empty()) m.worktree_path = s->worktree_path;
      if (s->retry) m.retry = true;
      for (const auto& p : s->watch_paths) {
        // The set only detects repeats; the vector keeps the paths in order of first appearance.
        if (seen_paths.insert(p).second) m.watch_paths.push_back(p);
      }
    }
    // The general context is a fallback, so one answer adds at most one chunk.
    if (!specific_context && !out.additional_context.empty()) chunk(out.additional_context);
    if (!h.source.empty() && std::ranges::find(m.sources, h.source) == m.sources.end()) {
      m.sources.push_back(h.source);
    }
  }

  if (blocked) {
    m.decision = kDecisionBlock;
  } else if (approved && (event == kPreToolUse || event == kPermissionRequest)) {
    m.decision = kDecisionApprove;
  }
  m.permission_result = MergePermissionResults(verdicts);
  // A stable sort keeps chunks of the same source and plugin in handler order.
  std::ranges::stable_sort(m.additional_context, [](const ContextChunk& a, const ContextChunk& b) {
    if (a.source != b.source) return a.source < b.source;
    return a.plugin_id < b.plugin_id;
  });
  return m;
}

std::string EscapeAttr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RenderChunk(std::string_view event, const ContextChunk& chunk) {
  std::string label = chunk.source.empty() ? "unknown" : chunk.source;
  if (!chunk.plugin_id.empty()) label += ":" + chunk.plugin_id;
  std::string text = chunk.text;
  // Puts the closing tag on a line of its own; empty text becomes a single newline.
  if (!text.ends_with('\n')) text += '\n';
  return "<hook-context source=\"" + EscapeAttr(label) + "\" event=\"" + EscapeAttr(event) +
         "\">\n" + text + "</hook-context>";
}

std::string FormatContextChunks(std::string_view event, const std::vector<ContextChunk>& chunks) {
  if (chunks.empty()) return "";
  std::string out;
  int omitted = 0;
  for (const auto& c : chunks) {
    const std::string rendered = RenderChunk(event, c);
    if (out.size() + rendered.size() > kContextCapBytes) {
      ++omitted;
      // Skipping instead of stopping lets a later, smaller chunk in. With sizes 30000, 30000 and
      // 100, the second would make 60000 and is left out, while the third makes 30100 and stays.
      continue;
    }
    if (!out.empty()) out += '\n';
    out += rendered;
  }
  if (omitted > 0) {
    out += fmt::format(
        "\n<hook-context-notice>{} additional context chunks omitted (per-event {} byte cap "
        "reached).</hook-context-notice>",
        omitted, kContextCapBytes);
  }
  return out;
}

}  // namespace zedod::hook
