// Generated once from the catalogue tables; edit the texts here, keeping
// every language in the order of keys.cpp.
// English texts, one per key.
#include "cli/i18n/tables.h"

namespace zedod::cli::i18n::tables {

const std::array<std::string_view, kKeyCount> kEnglish = {
    // status.ready
    "✓ ready",
    // status.thinking
    "⟳ thinking...",
    // status.planning
    "⟳ planning...",
    // status.plan_mode
    "⏸ plan mode",
    // status.plan_hint
    "⏸ plan mode (shift+tab to cycle)",
    // status.default
    "ℹ manual approve",
    // status.default_mode
    "ℹ manual approve",
    // status.default_hint
    "ℹ manual approve (shift+tab to cycle)",
    // status.accept_edits
    "✎ accept edits",
    // status.accept_edits_hint
    "✎ accept edits (shift+tab to cycle)",
    // status.auto
    "✦ auto",
    // status.auto_mode
    "✦ auto mode",
    // status.auto_hint
    "✦ auto mode (shift+tab to cycle)",
    // status.bypass
    "⚡ bypass",
    // status.bypass_mode
    "⚡ bypass permissions",
    // status.bypass_hint
    "⚡ bypass permissions (shift+tab to cycle)",
    // status.ctrlc_hint
    "press ctrl+c again to exit",
    // status.cache
    "cache: %.1f%% (turn) / %.1f%% (session)",
    // status.model
    "model: %s",
    // status.model_effort
    "model: %s (%s)",
    // status.context_pct
    "%d%% of %s",
    // status.bg_task_one
    "1 background task · /ps to view · /stop to stop",
    // status.bg_task_many
    "%d background tasks · /ps to view · /stop to stop",
    // status.bg_task_stale_one
    "background task may be stuck · /ps to view · /stop to stop",
    // status.bg_task_stale_many
    "%d background tasks may be stuck · /ps to view · /stop to stop",
    // indicator.idle
    "awaiting input",
    // indicator.thinking
    "thinking",
    // indicator.planning
    "planning",
    // indicator.awaiting_perm
    "awaiting permission",
    // indicator.awaiting_input
    "awaiting your answer",
    // indicator.awaiting_plan
    "awaiting plan approval",
    // header.title
    "Zedod Code",
    // view.initializing
    "Initializing...",
    // view.image_label
    "[Image #%d: %s]",
    // view.image_select
    "(↑ to select)",
    // view.image_delete
    "(Delete to remove)",
    // view.lines_above
    "… %d more lines above",
    // tasklist.more_above
    "↑ %d more",
    // tasklist.more_below
    "↓ %d more",
    // tasklist.expand_hint
    "Ctrl+O expand all",
    // tasklist.collapse_hint
    "Ctrl+O collapse",
    // interject.queued_prefix
    "→ queued",
    // interject.rejected_prefix
    "✗ not delivered",
    // interject.image_indicator
    "[Image: %s]",
    // interject.edit_last_queued_alt_up
    "Alt+↑ to edit last queued",
    // interject.edit_last_queued_shift_left
    "Shift+← to edit last queued",
    // input.default
    "Type your message... (Enter to send, Shift+Enter for newline)",
    // input.default_windows
    "Type your message... (Enter to send, \\<Enter> for newline)",
    // input.plan
    "Plan mode: describe what you want to plan...",
    // input.auto
    "Auto mode: project edits are fast-pathed, other escalations may be auto-approved",
    // input.bypass
    "Bypass mode: all tool permissions auto-approved",
    // input.bash
    "Enter bash command... (! or esc to exit)",
    // voice.enabled_hint
    "Voice input on. Two ways, pick either:\n- **Ctrl+G**: press to start recording, press again to stop\n- **Space**: hold to record, release to transcribe",
    // voice.disabled
    "Voice input off.",
    // voice.err_capture
    "Voice capture: %v",
    // voice.err_transcribe
    "Voice transcription: %v",
    // voice.status_recording
    "● REC · Ctrl+G to stop",
    // voice.status_recording_space
    "● REC · release Space to stop",
    // voice.status_processing
    "%s Transcribing…",
    // cmd.agents
    "List configured sub-agents",
    // cmd.clear
    "Clear context and start a new session",
    // cmd.fork
    "Fork current session into a new independent copy",
    // cmd.mcp
    "Show MCP server status and tools",
    // cmd.plan
    "Toggle plan mode",
    // cmd.resume
    "Resume a previous session",
    // cmd.rewind
    "Revert code and/or conversation to a checkpoint",
    // cmd.skills
    "List configured skills",
    // cmd.ps
    "List running background tasks",
    // cmd.stop
    "Stop background task: /stop <task_id> or --all",
    // cmd.models
    "Switch model",
    // cmd.status
    "Show session info and usage",
    // cmd.remote_control
    "Connect remote channels (WeChat)",
    // cmd.team_tasks
    "View and manage team tasks",
    // cmd.suggestion_on
    "Disable AI suggestion",
    // cmd.suggestion_off
    "Enable AI suggestion",
    // cmd.voice
    "Toggle voice input (Ctrl+G toggle recording, or hold Space for push-to-talk)",
    // cmd.help
    "Show available commands",
    // cmd.language
    "Switch language",
    // cmd.rename
    "Rename the current session",
    // cmd.memory
    "View or edit memory files",
    // cmd.login
    "Log in again",
    // cmd.btw
    "Ask a side question without interrupting the main task",
    // cmd.plugin
    "Manage plugins",
    // cmd.reload_plugins
    "Reload installed plugins from disk",
    // cmd.sandbox
    "Manage sandbox mode, overrides, config, and dependencies",
    // cmd.sandbox_exclude
    "Exclude a command pattern from the sandbox (e.g. /sandbox exclude \"npm test\")",
    // login.starting
    "Opening browser for login...\n",
    // login.visit_url
    "If the browser doesn't open, visit:\n%s\n",
    // login.success
    "Login successful! (%s)\n",
    // login.failed
    "Login failed: %v\n",
    // agents.empty
    "No sub-agents configured. Add `.md` files to `.zedod/agents/` (or `.ziruva/agents/`) to define sub-agents.\n\n",
    // agents.list_header
    "**Sub-agents** (%d)\n\n",
    // skills.empty_info
    "No skills configured. Add `.md` files to `.zedod/skills/` (or `.ziruva/skills/`) to define skills.\n\n",
    // skills.panel_dismissed
    "Skills panel dismissed",
    // tasks.not_configured
    "Task store is not configured.\n",
    // tasks.error
    "Task command failed: %v\n",
    // tasks.ps_empty
    "No background tasks currently running.\n",
    // tasks.ps_all_empty
    "No recent background tasks for this session.\n",
    // tasks.ps_title
    "Background tasks",
    // tasks.ps_entry
    "  • %s\n",
    // tasks.ps_meta
    "    %s\n",
    // tasks.ps_snippet
    "    ↳ %s\n",
    // tasks.ps_status_running
    "running",
    // tasks.ps_status_completed
    "completed",
    // tasks.ps_status_failed
    "failed",
    // tasks.ps_status_timed_out
    "timed out",
    // tasks.ps_status_stopped
    "stopped",
    // tasks.ps_runtime_running
    "running",
    // tasks.ps_runtime_age
    "age",
    // tasks.runtime_unknown
    "unknown",
    // tasks.stop_all_result
    "Stop signal sent to %d background tasks.\n",
    // tasks.stop_usage
    "Usage: /stop <task_id> or /stop --all. Use /ps for IDs.\n",
    // mcp.not_configured
    "No MCP servers configured. Add `.zedod/mcp.json` (or `.ziruva/mcp.json`) to configure MCP servers.\n\n",
    // mcp.empty_info
    "No MCP servers configured.\n\n",
    // model.switched
    "Switched to **%s** (`%s`), thinking: **%s**\n",
    // model.switched_pseudo
    "Switched to **%s**, thinking: **%s**\n",
    // model.select_header
    "Select model",
    // model.entry
    "%s (%s)",
    // model.auto_description
    "auto-selects the best model",
    // model.thinking_line
    "\n\n  Thinking: ← %s → (←→ to change)",
    // model.thinking_line_fixed
    "\n\n  Thinking: %s",
    // model.footer
    "\n\n  ↑↓ model  ←→ thinking  Enter confirm  Esc cancel",
    // model.effort_off
    "off",
    // model.effort_on
    "on",
    // model.effort_xhigh
    "xhigh",
    // model.effort_max
    "max",
    // model.effort_always_on
    "always on",
    // model.panel_dismissed
    "Models panel dismissed",
    // model.context_over_window
    "The context is too large for **%s** even after compaction (likely a very large message or pasted input). Use /clear to start fresh, or switch to a larger-context model.",
    // language.select_header
    "Select language",
    // language.footer
    "\n\n  ↑↓ select  Enter confirm  Esc cancel",
    // language.switched
    "Switched to **%s**\n",
    // memory.select_header
    "Select memory file",
    // memory.project
    "Project Memory",
    // memory.global
    "Global Memory",
    // memory.footer
    "\n\n  enter: view · e: edit in $EDITOR · esc: cancel",
    // memory.empty
    "(empty)\n",
    // memory.view_header
    "## Memory: %s\n\n# %s\n\n%s",
    // suggestion.enabled
    "AI suggestion **enabled**",
    // suggestion.disabled
    "AI suggestion **disabled**",
    // notify.permission_title
    "Permission Required",
    // notify.question_title
    "Input Needed",
    // notify.plan_title
    "Plan Review",
    // notify.title
    "Zedod",
    // notify.turn_done
    "Done",
    // notify.question_body
    "Waiting for your answer",
    // notify.plan_body
    "Waiting for plan approval",
    // agent.interrupted
    "  Interrupted.",
    // agent.api_retry
    "API error, retrying (%d/%d) in %.0fs...",
    // cron.running_task
    "Running scheduled task (%s)",
    // plan.file_header
    "## Plan: %s\n\n%s",
    // permission.allow_once
    "Allow once",
    // permission.deny
    "Deny",
    // permission.allow_session
    "Allow for this session",
    // permission.allow_project
    "Allow for this project",
    // permission.allow_global
    "Allow for all projects",
    // permission.header
    "%s: %s",
    // permission.command
    "\n  command: ",
    // permission.file
    "\n  file: %s",
    // permission.reason
    "\n\n  reason: ",
    // permission.arguments
    "\n  arguments: ",
    // permission.changes
    "\n  changes: ",
    // permission.content
    "\n  content: ",
    // permission.more_lines
    "… %d more lines",
    // permission.footer
    "\n\n  ↑↓ select  Enter confirm  Esc deny",
    // permission.footer_short
    "  ↑↓  Enter confirm  Esc deny",
    // permission.cmd_scroll_down
    "... (%d more lines, Shift+↓ to scroll)",
    // permission.cmd_scroll_both
    "... (lines %d-%d of %d, Shift+↑↓ scroll)",
    // permission.cmd_scroll_up
    "... (Shift+↑ to scroll up)",
    // permission.cmd_scroll_down_short
    "… +%d lines, Shift+↓",
    // permission.cmd_scroll_both_short
    "… %d-%d/%d, Shift+↑↓",
    // permission.cmd_scroll_up_short
    "… Shift+↑",
    // permission.save_project_failed
    "Failed to save project permission rule: %v",
    // permission.save_global_failed
    "Failed to save global permission rule: %v",
    // permission.save_failed
    "Failed to save permission rule: %v",
    // permission.desc.read
    "Read file",
    // permission.desc.write
    "Write file",
    // permission.desc.edit
    "Edit file",
    // permission.desc.bash
    "Execute shell command",
    // permission.desc.bash_sb_bypass
    "Run shell command outside the sandbox",
    // permission.desc.glob
    "Find files: %s",
    // permission.desc.glob_generic
    "Find files",
    // permission.desc.grep
    "Search file contents: %s",
    // permission.desc.grep_generic
    "Search file contents",
    // permission.desc.webfetch_domain
    "Fetch web content from %s",
    // permission.desc.webfetch_url
    "Fetch web content from %s",
    // permission.desc.webfetch_generic
    "Fetch web content",
    // permission.desc.sbnet
    "Allow sandboxed command network access to %s",
    // permission.desc.sbnet_generic
    "Allow sandboxed command network access",
    // permission.desc.websearch
    "Search the web: %s",
    // permission.desc.websearch_generic
    "Search the web",
    // permission.desc.skill
    "Use skill %s",
    // permission.desc.skill_generic
    "Use skill",
    // permission.desc.agent
    "Use agent %s",
    // permission.desc.agent_generic
    "Use agent",
    // permission.desc.handoff
    "Hand off to another agent",
    // permission.desc.summarize
    "Generate summary",
    // permission.desc.enter_plan
    "Enter plan mode",
    // permission.desc.exit_plan
    "Exit plan mode",
    // permission.desc.ask_user
    "Ask user question",
    // permission.desc.task_create
    "Create task",
    // permission.desc.task_get
    "Get task",
    // permission.desc.task_update
    "Update task",
    // permission.desc.task_list
    "List tasks",
    // permission.desc.task_stop
    "Stop task",
    // permission.desc.task_output
    "Read task output",
    // permission.desc.tool_value
    "%s: %s",
    // permission.desc.use_tool
    "Use %s",
    // scroll.more_above
    "  ↑ %d more above",
    // scroll.more_below
    "  ↓ %d more below",
    // resume.header
    "Resume session",
    // resume.footer
    "\n\n  ↑↓ select  Enter resume  Esc cancel",
    // rewind.header
    "Rewind to checkpoint",
    // rewind.current
    "current  (return to current input)",
    // rewind.entry
    "%s  (%s ago, %d files)",
    // rewind.action_both
    "Both",
    // rewind.action_code
    "Code only",
    // rewind.action_conv
    "Conversation only",
    // rewind.action_return
    "\n\n  Action: return to current input",
    // rewind.action_line
    "\n\n  Action: ← %s → (←→ to change)",
    // rewind.footer_current
    "\n\n  ↑↓ checkpoint  Enter confirm  Esc cancel",
    // rewind.footer_full
    "\n\n  ↑↓ checkpoint  ←→ action  Enter confirm  Esc cancel",
    // rewind.no_checkpoints
    "No checkpoints available yet. Checkpoints are created for each user turn.\n",
    // rewind.result_both
    "Reverted code and conversation",
    // rewind.result_code
    "Reverted code",
    // rewind.result_conv
    "Reverted conversation",
    // rewind.error
    "Revert failed: %v\n",
    // rewind.success
    "%s to checkpoint \"%s\" (%d files)\n",
    // fork.branched
    "Branched conversation. You are now in the branch.",
    // fork.resume_hint
    "To resume the original: %s --resume %s",
    // fork.btw.branched
    "Branched conversation \"btw: %s\". You are now in the new branch (session %s).",
    // mcp.empty
    "No MCP servers configured.",
    // mcp.connected
    "%s connected",
    // mcp.list_header
    "Manage MCP servers",
    // mcp.list_status
    "  (%s)",
    // mcp.gone
    "%v is no longer configured",
    // mcp.list_footer
    "\n\n  Enter details  Esc close",
    // mcp.detail_header
    "%s MCP Server\n",
    // mcp.detail_status
    "\n  Status: %s %s",
    // mcp.detail_tools
    "\n  Tools (%d): ",
    // mcp.detail_renamed
    "\n  Renamed for the model: %s",
    // mcp.detail_connect
    "\n\n  Connecting... (check browser for authorization)",
    // mcp.detail_footer
    "\n\n  Enter confirm  Esc back",
    // mcp.authenticate
    "Authenticate",
    // mcp.reconnect
    "Reconnect",
    // mcp.disable
    "Disable",
    // mcp.enable
    "Enable",
    // skills.empty
    "No skills configured.",
    // skills.list_header
    "Skills (%d):\n",
    // skills.token_meta
    " · ~%d description tokens",
    // skills.list_footer
    "\n\n  Enter details  Esc close",
    // skills.detail_footer
    "\n\n  ↑↓ scroll  Esc back",
    // skills.detail_scroll_down
    "... (%d more lines, ↓ to scroll)",
    // skills.detail_scroll_both
    "... (lines %d-%d of %d, ↑↓ scroll)",
    // skills.detail_scroll_up
    "... (↑ to scroll up)",
    // hooks.list_header
    "Hooks (%d)",
    // hooks.empty
    "No hooks registered.",
    // hooks.empty_footer
    "\n\n  Esc close",
    // hooks.list_footer
    "\n\n  space: toggle  ↑/↓: navigate  esc: close",
    // hooks.state_on
    "on",
    // hooks.state_off
    "off",
    // hooks.scope_plugin_with_id
    "  (plugin: %s)",
    // hooks.scope_plugin
    "  (plugin)",
    // plugin.title
    "Plugins",
    // plugin.tab_discover
    "Discover",
    // plugin.tab_installed
    "Installed",
    // plugin.tab_marketplaces
    "Marketplaces",
    // plugin.tab_errors
    "Errors",
    // plugin.tab_errors_count
    "Errors (%d)",
    // plugin.panel_dismissed
    "Plugins panel dismissed",
    // plugin.command_ambiguous
    "%s is ambiguous: %s — type the qualified form to choose.",
    // plugin.scroll_more_above
    "↑ more above",
    // plugin.scroll_more_below
    "↓ more below",
    // plugin.confirm_yn
    "Press %s to confirm or %s to cancel",
    // plugin.go_back
    "Esc to go back",
    // plugin.clear_search
    "Esc to clear search",
    // plugin.no_match
    "No plugins match %q",
    // plugin.discover_header
    "Discover plugins (%d/%d)",
    // plugin.discover_header_empty
    "Discover plugins (0/%d)",
    // plugin.discover_empty
    "No new plugins available.",
    // plugin.discover_add_first
    "Add a marketplace first:",
    // plugin.discover_add_hint
    "Go to the Marketplaces tab and select + Add Marketplace",
    // plugin.discover_search_hint
    "Search…",
    // plugin.discover_install_count
    "%s=install(%d)",
    // plugin.discover_footer_hints
    "Space=select · /=search · Enter=details · Esc=back",
    // plugin.discover_detail_actions
    "Enter to confirm · Esc to go back",
    // plugin.installed_header
    "Manage installed plugins (%d/%d)",
    // plugin.installed_header_empty
    "Manage installed plugins (0/%d)",
    // plugin.installed_empty
    "No plugins installed.",
    // plugin.installed_browse_hint
    "Browse the Discover tab or use:",
    // plugin.installed_install_cmd
    "/plugin install <name>@<marketplace>",
    // plugin.installed_status_enabled
    "enabled",
    // plugin.installed_status_disabled
    "disabled",
    // plugin.installed_status_error
    "error",
    // plugin.installed_status_failed
    "Error — failed to load",
    // plugin.installed_status_enabled_label
    "Enabled",
    // plugin.installed_status_disabled_label
    "Disabled",
    // plugin.installed_failed_guidance
    "Check plugin directory structure and try reinstalling",
    // plugin.installed_components
    "Installed components: %s",
    // plugin.installed_flagged
    "Flagged",
    // plugin.installed_flagged_removed
    "(removed %s)",
    // plugin.installed_footer_hints
    "Enter=details · /=search · Esc=back",
    // plugin.installed_caps_commands
    "%d commands",
    // plugin.installed_caps_skills
    "%d skills",
    // plugin.installed_caps_agents
    "%d agents",
    // plugin.installed_caps_hooks
    "%d hooks",
    // plugin.installed_caps_mcp
    "%d MCP servers",
    // plugin.installed_components_header
    "Installed components",
    // plugin.components_commands
    "Commands (%d)",
    // plugin.components_agents
    "Agents (%d)",
    // plugin.components_skills
    "Skills (%d)",
    // plugin.components_hooks
    "Hooks (%d)",
    // plugin.components_hook_event_count
    "%s (%d)",
    // plugin.components_action_label
    "View components",
    // plugin.components_view_header
    "%s · Components",
    // plugin.components_view_footer
    "↑/↓=scroll · Esc=back",
    // plugin.help_text
    "Plugin Command Usage:\n\nInstallation:\n  /plugin install                       - Browse and install plugins\n  /plugin install <marketplace>         - Install from a specific marketplace\n  /plugin install <plugin>              - Install a specific plugin\n  /plugin install <plugin>@<market>     - Install plugin from marketplace\n\nManagement:\n  /plugin manage                        - Manage installed plugins\n  /plugin enable <plugin>               - Enable a plugin\n  /plugin disable <plugin>              - Disable a plugin\n  /plugin uninstall <plugin>            - Uninstall a plugin\n\nMarketplaces:\n  /plugin marketplace                   - Marketplace management menu\n  /plugin marketplace add               - Add a marketplace\n  /plugin marketplace add <path/url>    - Add marketplace directly\n  /plugin marketplace update            - Update marketplaces\n  /plugin marketplace update <name>     - Update specific marketplace\n  /plugin marketplace remove <name>     - Remove specific marketplace\n  /plugin marketplace list              - List all marketplaces\n\nValidation:\n  /plugin validate <path>               - Validate a manifest file or directory\n\nOther:\n  /plugin                               - Main plugin menu\n  /plugin help                          - Show this help\n  /plugins                              - Alias for /plugin\n",
    // plugin.marketplace_list_header
    "Configured marketplaces:",
    // plugin.marketplace_list_empty
    "No marketplaces configured.",
    // plugin.marketplace_list_entry
    "  • %s (%s)",
    // plugin.marketplace_action_progress
    "%s ...",
    // plugin.marketplace_action_success
    "✓ %s",
    // plugin.marketplace_action_failed
    "✗ %s: %s",
    // plugin.marketplace_adding
    "Adding marketplace `%s`",
    // plugin.marketplace_added
    "Added marketplace **%s**\n",
    // plugin.marketplace_add_failed
    "✗ Failed to add marketplace `%s`: %s\n",
    // plugin.marketplace_updating
    "Updating marketplace **%s**",
    // plugin.marketplace_updated
    "Updated marketplace **%s**\n",
    // plugin.marketplace_update_failed
    "✗ Failed to update marketplace `%s`: %s\n",
    // plugin.marketplace_updating_all
    "Updating %d marketplaces",
    // plugin.validate_no_path
    "Usage: /plugin validate <path>",
    // plugin.validate_header
    "Validation results for %s:",
    // plugin.validate_pass
    "✓ No issues found.",
    // plugin.validate_error
    "  ✗ [%s] %s",
    // plugin.validate_warning
    "  ! [%s] %s",
    // plugin.marketplaces_header
    "Manage marketplaces",
    // plugin.marketplaces_add_label
    "+ Add Marketplace",
    // plugin.marketplaces_empty
    "No marketplaces configured.",
    // plugin.marketplaces_use_hint
    "Use  /plugin marketplace add <source>  to add a marketplace",
    // plugin.marketplaces_examples
    "Examples:",
    // plugin.marketplaces_example_repo
    "/plugin marketplace add owner/repo",
    // plugin.marketplaces_example_https
    "/plugin marketplace add https://git.example.com/team/plugins.git",
    // plugin.marketplaces_example_local
    "/plugin marketplace add ./local-plugins",
    // plugin.marketplaces_meta_available
    "%d available",
    // plugin.marketplaces_meta_installed
    "%d installed",
    // plugin.marketplaces_meta_updated
    "Updated %s",
    // plugin.marketplaces_footer_hints
    "Enter to select · u to update · r to remove · Esc to go back",
    // plugin.marketplaces_select_footer
    "Enter to select · Esc to go back",
    // plugin.marketplaces_detail_available
    "%d available plugins",
    // plugin.marketplaces_detail_installed
    "%d installed",
    // plugin.marketplaces_detail_updated
    "Updated %s",
    // plugin.marketplaces_detail_auto_update
    "Auto-update: %s",
    // plugin.marketplaces_detail_state_on
    "on",
    // plugin.marketplaces_detail_state_off
    "off",
    // plugin.errors_header
    "Plugin errors",
    // plugin.errors_empty
    "No plugin errors",
    // plugin.errors_action_plugin
    "Enter to go to plugin",
    // plugin.errors_action_marketplace
    "Enter to go to marketplace",
    // plugin.errors_not_found
    "%s not found in Installed — try reinstalling",
    // plugin.errors_guidance_restart
    "Restart to retry loading plugins",
    // plugin.errors_guidance_blocked
    "Managed by your organization — contact your admin",
    // plugin.field_version
    "Version: %s",
    // plugin.field_source
    "Source: %s",
    // plugin.field_status
    "Status: %s",
    // plugin.confirm_remove_title
    "Remove marketplace ",
    // plugin.confirm_remove_suffix
    "?",
    // plugin.confirm_remove_warn
    "This will also uninstall %d plugin(s) from this marketplace:",
    // plugin.confirm_uninstall_title
    "Uninstall plugin ",
    // plugin.confirm_uninstall_suffix
    "?",
    // plugin.confirm_uninstall_remove
    "  This will remove: %s",
    // plugin.add_title
    "Add Marketplace",
    // plugin.add_prompt
    "Enter marketplace source:",
    // plugin.add_examples
    "Examples:",
    // plugin.add_example_github
    "  · owner/repo (GitHub)",
    // plugin.add_example_ssh
    "  · git@github.com:owner/repo.git (SSH)",
    // plugin.add_example_url
    "  · https://example.com/marketplace.json",
    // plugin.add_example_path
    "  · ./path/to/marketplace",
    // plugin.add_footer
    "Enter to add · Esc to cancel",
    // plugin.add_status_loading
    "Adding marketplace...",
    // plugin.add_status_uninstalling
    "Uninstalling...",
    // plugin.add_err_empty
    "Please enter a marketplace source",
    // plugin.add_err_invalid
    "Invalid format. Try: owner/repo, https://..., or ./path",
    // workspace.loading
    "Loading workspaces...",
    // workspace.header
    "Select workspace",
    // workspace.entry
    "%s (%s)",
    // workspace.footer
    "\n\n  ↑↓ select  Enter confirm",
    // workspace.load_error
    "Failed to load workspaces: %v. Press Enter to retry.",
    // workspace.none_found
    "No workspaces found. Press Enter to retry.",
    // worktree.name
    "  Worktree: %s\n",
    // worktree.question
    "  Delete this worktree?\n",
    // worktree.delete
    "Delete",
    // worktree.keep
    "Keep",
    // worktree.footer
    "\n\n  ↑↓ select  Enter confirm  Esc keep",
    // remote.header
    "Remote Control",
    // remote.disconnected
    "disconnected",
    // remote.connected
    "connected",
    // remote.footer
    "\n\n  Enter select  Esc close",
    // remote.wechat_login
    "WeChat Login\n\n",
    // remote.wechat_scan
    "  Scan the QR code with WeChat\n",
    // remote.wechat_open_url
    "  Or open in WeChat: %s\n",
    // remote.wechat_scanned
    "Scanned, confirm on your phone...",
    // remote.wechat_waiting
    "Waiting for scan...",
    // remote.wechat_login_footer
    "\n\n  Esc cancel",
    // remote.wechat_connected
    "WeChat Connected\n\n",
    // remote.wechat_active
    "WeChat channel is active\n",
    // remote.wechat_conn_footer
    "\n\n  Enter confirm  Esc back",
    // remote.wechat_error
    "WeChat Login Error\n\n  %s\n\n  Enter retry  Esc back",
    // remote.disconnect
    "Disconnect",
    // remote.back
    "Back",
    // plan.execute
    "Execute",
    // plan.clear_execute
    "Clear context & execute",
    // plan.continue_editing
    "Continue editing",
    // plan.yes
    "Yes",
    // plan.no
    "No",
    // plan.header_file
    "Plan complete. Plan file: %s",
    // plan.subheader
    "\n  What would you like to do?\n",
    // plan.header_exit
    "Exit plan mode? Zedod wants to exit plan mode.\n",
    // plan.notes_label
    "\n  Notes (optional):",
    // plan.notes_placeholder
    "Tell me what to refine…",
    // plan.footer
    "\n\n  ↑↓ select  Enter confirm  Esc dismiss",
    // plan.footer_file
    "\n\n  ↑↓ select  Enter confirm  Tab edit notes  e: edit in $EDITOR  Esc dismiss",
    // plan.footer_editing
    "\n\n  Enter save  Esc back to options",
    // plan.footer_imgselect
    "\n\n  ←→ select image  Delete remove  Esc/↓ exit",
    // editor.opened
    "Opened **%s** in editor\n",
    // editor.open_failed
    "Failed to open editor: %v\n",
    // ask.multi_hint_next
    "  (Space/Enter to select, go to Next to continue)",
    // ask.multi_hint_submit
    "  (Space/Enter to select, go to Submit to send)",
    // ask.single_hint
    "  (Select one)",
    // ask.other_placeholder
    "Type something.",
    // ask.next
    "Next (%d selected)",
    // ask.submit
    "Submit (%d selected)",
    // ask.footer
    "\n\n  ↑↓ move  Enter confirm  Esc skip",
    // ask.footer_multiselect
    "\n\n  ↑↓ move  Space/Enter select  go to Submit to send  Esc skip",
    // ask.footer_nav
    "\n\n  (%d/%d) ↑↓ move  Enter confirm  ←→ switch  Esc skip",
    // ask.footer_nav_multiselect_next
    "\n\n  (%d/%d) ↑↓ move  Space/Enter select  go to Next to continue  ←→ switch  Esc skip",
    // ask.footer_nav_multiselect_submit
    "\n\n  (%d/%d) ↑↓ move  Space/Enter select  go to Submit to send  ←→ switch  Esc skip",
    // ask.footer_other_multi
    "\n\n  (%d/%d) ↑ back to options  Tab back to options  Esc skip",
    // ask.footer_other_single
    "\n\n  Enter submit  Tab back to options  Esc skip",
    // ask.footer_imgselect_multi
    "\n\n  (%d/%d) ←→ select image  Delete remove  Esc/↓ back",
    // ask.footer_imgselect_single
    "\n\n  ←→ select image  Delete remove  Esc/↓ back",
    // team.loading
    "  Loading...",
    // team.error
    "  Error: %v\n\n  Press Esc to close",
    // team.new_task
    "New task",
    // team.edit_desc
    "Edit description",
    // team.edit_prompt_label
    "  %s:",
    // team.edit_placeholder
    "Describe what you're working on…",
    // team.edit_footer
    "  Enter save · Esc cancel",
    // team.no_description
    "(no description)",
    // team.session_task
    "  Your task: %s\n\n",
    // team.mark_done
    "Mark as done",
    // team.no_session_task
    "  No task for this session\n\n",
    // team.set_task
    "Set task",
    // team.no_active_tasks
    "\n  No active tasks for this repo.\n",
    // team.task_label
    "\n  Task: %s\n\n",
    // team.footer_action
    "\n  ↑↓ select · Shift+↑↓ scroll · Enter confirm · Esc back",
    // team.footer_main
    "\n  ↑↓ select · Shift+↑↓ scroll · Enter open · Esc close",
    // team.footer_readonly
    "\n  Read only · Shift+↑↓ scroll · Enter back · Esc back",
    // team.you
    "you",
    // team.no_task
    "(no task)",
    // team.list_header
    "\n  Team (%d tasks)\n\n",
    // team.owner
    "  Owner: %s",
    // team.branch
    "  Branch: %s",
    // team.status
    "  Status: %s",
    // team.status_active
    "active",
    // team.not_in_repo
    "Not in a git repo or not connected to a workspace.\n",
    // team.no_workspace
    "No workspace connected: team tasks need an account workspace (/login) and a git remote named origin.\n",
    // tips.teamtask.question
    "Are you still working on \"%s\"?",
    // tips.teamtask.choice_yes
    "yes",
    // tips.teamtask.choice_completed
    "completed",
    // time.just_now
    "just now",
    // time.minutes_ago
    "%dm ago",
    // time.hours_ago
    "%dh ago",
    // time.days_ago
    "%dd ago",
    // sandbox.menu.mode
    "Mode",
    // sandbox.menu.overrides
    "Overrides",
    // sandbox.menu.config
    "Config",
    // sandbox.menu.dependencies
    "Dependencies",
    // sandbox.menu.summary.mode
    "  %s %s",
    // sandbox.menu.summary.overrides
    "%s",
    // sandbox.menu.summary.config
    "allowedDomains: %d, allowWrite: %d",
    // sandbox.menu.summary.deps_ok
    "all checks passed",
    // sandbox.menu.summary.deps_fail
    "%d issue(s)",
    // sandbox.list_header
    "Sandbox",
    // sandbox.list_footer
    "  ↑↓ select  Enter open  Esc close",
    // sandbox.detail_footer
    "  Esc back",
    // sandbox.config.footer
    "  Shift+↑↓ scroll  Esc back",
    // sandbox.mode.header
    "Mode",
    // sandbox.mode.auto_allow
    "Sandbox Bash tool, with auto-allow",
    // sandbox.mode.regular
    "Sandbox Bash tool, with regular permissions",
    // sandbox.mode.disabled
    "No Sandbox",
    // sandbox.mode.current
    "(current)",
    // sandbox.mode.platform_unsupported
    "  Sandbox is not supported on this platform (%s).\n  Available platforms: %s.\n",
    // sandbox.mode.deps_missing
    "  Sandbox dependencies are missing:\n%s\n  Install them and reopen this panel.\n",
    // sandbox.mode.locked
    "  Sandbox enabled state is managed by a higher-priority\n  settings source and cannot be changed here.\n",
    // sandbox.mode.saved
    "Sandbox mode updated.",
    // sandbox.overrides.header
    "Overrides",
    // sandbox.overrides.allow_fallback
    "Allow unsandboxed fallback",
    // sandbox.overrides.strict
    "Strict sandbox mode",
    // sandbox.overrides.saved
    "Overrides updated.",
    // sandbox.overrides.on
    "on",
    // sandbox.overrides.off
    "off",
    // sandbox.exclude.added
    "Added \"%s\" to excluded commands.",
    // sandbox.exclude.exists
    "\"%s\" is already in excluded commands.",
    // sandbox.exclude.removed
    "Removed \"%s\" from excluded commands.",
    // sandbox.exclude.menu_label
    "Excluded commands (%d)",
    // sandbox.exclude.header
    "Excluded commands",
    // sandbox.exclude.empty
    "No excluded commands configured.",
    // sandbox.exclude.input_placeholder
    "Type a new command pattern (e.g. git or docker:*)",
    // sandbox.exclude.detail_footer
    "  ↑↓ select  Tab switch input  Enter add  Backspace delete selected  Esc back",
    // sandbox.exclude.invalid
    "Command pattern cannot be empty.",
    // sandbox.overrides.disabled
    "  Sandbox is currently disabled, so overrides have no effect.\n  Enable the sandbox in \"Sandbox Mode\" first, then come back.\n",
    // sandbox.config.header
    "Config",
    // sandbox.config.excluded_commands
    "Excluded Commands",
    // sandbox.config.none
    "None",
    // sandbox.config.fs_read
    "Filesystem Read Restrictions",
    // sandbox.config.fs_write
    "Filesystem Write Restrictions",
    // sandbox.config.network_restrictions
    "Network Restrictions",
    // sandbox.config.unix_sockets
    "Allowed Unix Sockets",
    // sandbox.config.label_allowed
    "Allowed: %s",
    // sandbox.config.label_denied
    "Denied: %s",
    // sandbox.deps.header
    "Dependencies",
    // sandbox.deps.platform
    "  Platform: %s/%s",
    // sandbox.deps.status_ok
    "  Status:   ✓ all checks passed",
    // sandbox.deps.status_warn
    "  Status:   %d issue(s)",
    // sandbox.deps.tools_header
    "  Tools:",
    // sandbox.deps.tool_ok
    "    ✓ %s",
    // sandbox.deps.tool_warn
    "    ⚠ %s",
    // sandbox.deps.seccomp_header
    "  Seccomp coverage:",
    // sandbox.deps.seccomp_blocks_unix
    "    ✓ blocks AF_UNIX socket",
    // sandbox.deps.seccomp_no_unix
    "    ⚠ does not block AF_UNIX socket",
    // sandbox.deps.seccomp_blocks_uring
    "    ✓ blocks io_uring",
    // sandbox.deps.seccomp_no_uring
    "    ⚠ does not block io_uring",
    // sandbox.deps.seccomp_nested
    "    ✓ creates nested namespace",
    // sandbox.deps.seccomp_no_nested
    "    ⚠ does not create nested namespace",
    // sandbox.deps.seccomp_unsupported
    "    ⚠ seccomp arch unsupported",
    // sandbox.deps.fix_bwrap
    "↳ Install bubblewrap: apt install bubblewrap / dnf install bubblewrap / pacman -S bubblewrap",
    // sandbox.deps.fix_socat
    "↳ Install socat: apt install socat / dnf install socat / pacman -S socat",
    // sandbox.deps.fix_seccomp
    "↳ Reinstall the Zedod binary to restore embedded seccomp assets; for source builds see sandbox/assets/seccomp",
    // sandbox.deps.fix_sandbox_exec
    "↳ The system-provided /usr/bin/sandbox-exec is unavailable; check macOS System Integrity",
    // sandbox.deps.fix_wsl1
    "↳ Upgrade to WSL2: wsl --set-version <distro> 2",
    // sandbox.deps.fix_x86_32
    "↳ Run Zedod on 64-bit Linux; 32-bit x86 cannot be sandboxed safely (socketcall() bypass)",
    // sandbox.deps.fix_unsupported_platform
    "↳ Sandbox is not supported on this platform; supported targets are macOS and 64-bit Linux",
    // sandbox.panel_dismissed
    "Sandbox panel dismissed",
    // sandbox.invalid_subcommand
    "Unknown /sandbox subcommand: %s",
    // sandbox.exclude.usage
    "Usage: /sandbox exclude \"<pattern>\"",
    // status.sandbox
    "Sandbox: %s (%s) on %s",
    // status.sandbox_unavailable
    "Sandbox: %s (unavailable: %s) on %s",
    // help.header
    "**Commands**\n\n",
    // help.entry
    "- `%s` — %s\n",
    // status.version
    "- **Version:** %s\n",
    // status.session
    "- **Session:** %s\n",
    // status.cwd
    "- **CWD:** %s\n",
    // status.user
    "- **User:** %s\n",
    // status.workspace_l
    "- **Workspace:** %s\n",
    // status.model_l
    "- **Model:** %s\n",
    // status.permission_mode
    "- **Permission Mode:** %s\n",
    // status.mode.default
    "default",
    // status.mode.plan
    "plan",
    // status.mode.auto
    "auto",
    // status.mode.bypass
    "bypass",
    // status.msg_skills
    "- **Messages:** %d  ·  Skills: %d  ·  Agents: %d\n",
    // status.task
    "- **Task:** %s\n",
    // status.task_none
    "- **Task:** none\n",
    // status.otel
    "- **OTel:** %s  ·  Capture: %s\n",
    // status.credits
    "- **Credits:** %.4f consumed  ·  %s remaining\n",
    // status.credits_only
    "- **Credits:** %.4f consumed\n",
    // credits.exhausted_hint
    "Your credits have been exhausted. Purchase more at: %s",
    // credits.exhausted_realtime
    "Your credits have just been exhausted. Purchase more at: %s",
    // status.context
    "- **Context:** %s / %s  (%d%%)\n",
    // status.session_name
    "- **Session name:** %s\n",
    // rename.generating
    "Generating session name...\n",
    // rename.success
    "Session renamed to: **%s**\n",
    // rename.failed
    "Rename failed: %v\n",
    // rename.generate_failed
    "Failed to generate session name. Use `/rename <name>` to set manually.\n",
    // btw.usage
    "Usage: /btw <your question>",
    // btw.arg_hint
    "<question>",
    // btw.busy
    "A side question is already in progress. Please wait for it to finish or dismiss it first.",
    // btw.footer
    "↑/↓ to scroll · Esc to dismiss",
    // btw.footer.static
    "Esc to dismiss",
    // btw.footer.answer_focus
    "↑/↓ scroll answer · Tab focus btw history · Esc to dismiss",
    // btw.footer.history_focus
    "↑/↓ scroll history · Tab focus answer · Esc to dismiss",
    // btw.footer.loading
    "Esc to dismiss",
    // btw.footer.fork
    " · f to fork",
    // btw.footer.clear
    " · x to clear",
    // btw.answering
    "Answering",
    // btw.no_response
    "No response received.",
    // btw.error
    "Side question failed: %v",
    // update.failed
    "update failed: %v",
    // update.success
    "updated to %s, please restart",
    // update.downloading
    "downloading %s...",
    // history.compacted
    "*Context compacted (%d messages summarized)*",
    // format.tokens
    "%d tokens",
    // format.tokens_k
    "%.1fk tokens",
    // bash.error_prefix
    "error: %s\n",
    // bash.cancelled
    "Command cancelled by user.\n",
    // bash.timed_out
    "Command timed out.\n",
    // main.login_error
    "Login error: %v\n",
    // main.logout_error
    "Logout error: %v\n",
    // main.tracing_warning
    "Warning: tracing init failed: %v\n",
    // main.anthropic_key
    "Error: --anthropic requires ANTHROPIC_API_KEY environment variable\n",
    // main.login_required
    "Login required: %v\n",
    // main.resume_needs_id
    "Error: --resume requires a session id in non-interactive mode\n",
    // main.worktree_setup_fail
    "Worktree setup failed: %v\n",
    // main.file_skipped
    "Warning: file skipped: %v\n",
    // main.model_not_served
    "Model %v is not served by your Anthropic endpoint; using %v\n",
    // main.reviewer_off
    "Auto-mode reviewer off: your Anthropic endpoint serves no model for it (main model %v); "
    "tool calls are put to you\n",
    // main.tui_error
    "Error: %v\n",
    // main.worktree_remove_fail
    "Failed to remove worktree: %v\n",
    // main.resume_worktree
    "\nTo resume this session in the worktree:\n",
    // main.resume_worktree_cmd
    "  %s --worktree=%s --resume %s\n",
    // main.resume_worktree_only
    "  %s --worktree=%s\n",
    // main.resume_hint
    "\nTo resume this session:\n  %s --resume %s\n",
    // main.update_version
    "Current version: %s\n",
    // main.update_checking
    "Checking for updates...",
    // main.update_check_fail
    "Failed to check for updates: %v\n",
    // main.update_up_to_date
    "Already up to date.",
    // main.update_downloading
    "Downloading %s...\n",
    // main.update_failed
    "Update failed: %v\n",
    // main.update_success
    "Updated to %s. Please restart zedod.\n",
    // main.windows_no_bash
    "Zedod Code on Windows requires git-bash (https://git-scm.com/downloads/win).\nIf it is installed but not on PATH, set the environment variable ZEDOD_GIT_BASH_PATH to the path of bash.exe, for example: ZEDOD_GIT_BASH_PATH=C:\\Program Files\\Git\\bin\\bash.exe\n",
    // mcp.startup_skip_header
    "%d MCP server(s) skipped at startup:\n",
    // trust.files_header
    "\nFiles in %s would let zedod do more here than you allowed yourself:\n",
    // trust.question
    "Only trust a folder whose contents you know.\nTrust this folder? [y/N] ",
    // trust.declined
    "Not trusted: these files are left out for this session.\n",
    // trust.save_failed
    "Warning: could not remember the answer: %v\n",
    // cmd.not_available
    "%s: not available yet",
};

}  // namespace zedod::cli::i18n::tables
