// Generated once from the catalogue tables; edit the texts here, keeping
// every language in the order of keys.cpp.
// Simplified Chinese texts, one per key.
#include "cli/i18n/tables.h"

namespace zedod::cli::i18n::tables {

const std::array<std::string_view, kKeyCount> kChinese = {
    // status.ready
    "✓ 就绪",
    // status.thinking
    "⟳ 思考中...",
    // status.planning
    "⟳ 规划中...",
    // status.plan_mode
    "⏸ 规划模式",
    // status.plan_hint
    "⏸ 规划模式 (shift+tab 切换)",
    // status.default
    "ℹ 手动确认",
    // status.default_mode
    "ℹ 手动确认",
    // status.default_hint
    "ℹ 手动确认 (shift+tab 切换)",
    // status.accept_edits
    "✎ 接受编辑",
    // status.accept_edits_hint
    "✎ 接受编辑 (shift+tab 切换)",
    // status.auto
    "✦ 自动",
    // status.auto_mode
    "✦ 自动模式",
    // status.auto_hint
    "✦ 自动模式 (shift+tab 切换)",
    // status.bypass
    "⚡ 跳过确认",
    // status.bypass_mode
    "⚡ 跳过权限确认",
    // status.bypass_hint
    "⚡ 跳过权限确认 (shift+tab 切换)",
    // status.ctrlc_hint
    "再按一次 ctrl+c 退出",
    // status.cache
    "缓存: %.1f%% (本轮) / %.1f%% (会话)",
    // status.model
    "模型: %s",
    // status.model_effort
    "模型: %s (%s)",
    // status.context_pct
    "%d%% / %s",
    // status.bg_task_one
    "1 个 background task · /ps 查看 · /stop 停止",
    // status.bg_task_many
    "%d 个 background tasks · /ps 查看 · /stop 停止",
    // status.bg_task_stale_one
    "background task 可能卡住 · /ps 查看 · /stop 停止",
    // status.bg_task_stale_many
    "%d 个 background tasks 可能卡住 · /ps 查看 · /stop 停止",
    // indicator.idle
    "等待指令",
    // indicator.thinking
    "思考中",
    // indicator.planning
    "规划中",
    // indicator.awaiting_perm
    "等待授权",
    // indicator.awaiting_input
    "等待你的回答",
    // indicator.awaiting_plan
    "等待确认计划",
    // header.title
    "Zedod Code",
    // view.initializing
    "初始化中...",
    // view.image_label
    "[图片 #%d: %s]",
    // view.image_select
    "(↑ 选择)",
    // view.image_delete
    "(Delete 移除)",
    // view.lines_above
    "… 上方还有 %d 行",
    // tasklist.more_above
    "↑ 还有 %d 项",
    // tasklist.more_below
    "↓ 还有 %d 项",
    // tasklist.expand_hint
    "Ctrl+O 展开全部",
    // tasklist.collapse_hint
    "Ctrl+O 收起",
    // interject.queued_prefix
    "→ 已排队",
    // interject.rejected_prefix
    "✗ 未送达",
    // interject.image_indicator
    "[图片: %s]",
    // interject.edit_last_queued_alt_up
    "Alt+↑ 编辑队列末尾",
    // interject.edit_last_queued_shift_left
    "Shift+← 编辑队列末尾",
    // input.default
    "输入消息... (Enter 发送, Shift+Enter 换行)",
    // input.default_windows
    "输入消息... (Enter 发送, \\<Enter> 换行)",
    // input.plan
    "规划模式: 描述你想规划的内容...",
    // input.auto
    "自动模式: 项目内编辑可快速通过，其他升级操作可能自动批准",
    // input.bypass
    "跳过模式: 所有工具权限自动批准",
    // input.bash
    "输入 bash 命令... (! 或 esc 退出)",
    // voice.enabled_hint
    "语音输入已开启。两种方式任选其一：\n- **Ctrl+G**：按一下开始录音，再按一下开始转写\n- **空格**：长按录音，松开转写",
    // voice.disabled
    "语音输入已关闭。",
    // voice.err_capture
    "语音采集：%v",
    // voice.err_transcribe
    "语音转写：%v",
    // voice.status_recording
    "● 正在录音 · 再按 Ctrl+G 结束",
    // voice.status_recording_space
    "● 正在录音 · 松开空格结束",
    // voice.status_processing
    "%s 正在转写…",
    // cmd.agents
    "列出已配置的子代理",
    // cmd.clear
    "清除上下文并开始新会话",
    // cmd.fork
    "将当前会话分叉为新的独立副本",
    // cmd.mcp
    "显示 MCP 服务器状态和工具",
    // cmd.plan
    "切换规划模式",
    // cmd.resume
    "恢复历史会话",
    // cmd.rewind
    "回退代码和/或对话到检查点",
    // cmd.skills
    "列出已配置的技能",
    // cmd.ps
    "列出运行中的后台任务",
    // cmd.stop
    "停止 background task：/stop <task_id> 或 --all",
    // cmd.models
    "切换模型",
    // cmd.status
    "显示会话信息和用量",
    // cmd.remote_control
    "连接远程通道 (微信)",
    // cmd.team_tasks
    "查看和管理团队任务",
    // cmd.suggestion_on
    "禁用 AI 建议",
    // cmd.suggestion_off
    "启用 AI 建议",
    // cmd.voice
    "开关语音输入（开启后 Ctrl+G 切换录音，或长按空格 push-to-talk）",
    // cmd.help
    "显示可用命令",
    // cmd.language
    "切换语言",
    // cmd.rename
    "重命名当前会话",
    // cmd.memory
    "查看或编辑记忆文件",
    // cmd.login
    "重新登录",
    // cmd.btw
    "在不打断主任务的前提下问一个侧边问题",
    // cmd.plugin
    "管理 plugin",
    // cmd.reload_plugins
    "从磁盘重新加载已安装的 plugin",
    // cmd.sandbox
    "管理沙箱模式、覆盖项、配置与依赖",
    // cmd.sandbox_exclude
    "将命令模式排除在沙箱外（例如 /sandbox exclude \"npm test\"）",
    // login.starting
    "正在打开浏览器登录…\n",
    // login.visit_url
    "如果浏览器没有打开，请访问：\n%s\n",
    // login.success
    "登录成功！(%s)\n",
    // login.failed
    "登录失败：%v\n",
    // agents.empty
    "未配置子代理。在 `.zedod/agents/`（或 `.ziruva/agents/`）中添加 `.md` 文件来定义子代理。\n\n",
    // agents.list_header
    "**子代理** (%d)\n\n",
    // skills.empty_info
    "未配置技能。在 `.zedod/skills/`（或 `.ziruva/skills/`）中添加 `.md` 文件来定义技能。\n\n",
    // skills.panel_dismissed
    "技能面板已关闭",
    // tasks.not_configured
    "未配置任务存储。\n",
    // tasks.error
    "任务命令失败: %v\n",
    // tasks.ps_empty
    "当前没有正在运行的 background task。\n",
    // tasks.ps_all_empty
    "当前会话没有最近的 background task。\n",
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
    "运行",
    // tasks.ps_runtime_age
    "已过",
    // tasks.runtime_unknown
    "未知",
    // tasks.stop_all_result
    "已向 %d 个 background tasks 发送停止信号。\n",
    // tasks.stop_usage
    "用法：/stop <task_id> 或 /stop --all。使用 /ps 查看 task_id。\n",
    // mcp.not_configured
    "未配置 MCP 服务器。添加 `.zedod/mcp.json`（或 `.ziruva/mcp.json`）来配置 MCP 服务器。\n\n",
    // mcp.empty_info
    "未配置 MCP 服务器。\n\n",
    // model.switched
    "已切换至 **%s** (`%s`)，思考强度: **%s**\n",
    // model.switched_pseudo
    "已切换至 **%s**，思考强度: **%s**\n",
    // model.select_header
    "选择模型",
    // model.entry
    "%s (%s)",
    // model.auto_description
    "自动选择最合适的模型",
    // model.thinking_line
    "\n\n  思考强度: ← %s → (←→ 切换)",
    // model.thinking_line_fixed
    "\n\n  思考强度: %s",
    // model.footer
    "\n\n  ↑↓ 模型  ←→ 思考强度  Enter 确认  Esc 取消",
    // model.effort_off
    "关闭",
    // model.effort_on
    "开启",
    // model.effort_xhigh
    "极高",
    // model.effort_max
    "最高",
    // model.effort_always_on
    "常开",
    // model.panel_dismissed
    "模型面板已关闭",
    // model.context_over_window
    "即使压缩后，上下文对 **%s** 仍然过大（很可能是单条超大消息或粘贴的大段内容）。请用 /clear 重新开始，或切换到上下文窗口更大的模型。",
    // language.select_header
    "选择语言",
    // language.footer
    "\n\n  ↑↓ 选择  Enter 确认  Esc 取消",
    // language.switched
    "已切换至 **%s**\n",
    // memory.select_header
    "选择记忆文件",
    // memory.project
    "项目记忆",
    // memory.global
    "全局记忆",
    // memory.footer
    "\n\n  enter: 查看 · e: 用编辑器打开 · esc: 取消",
    // memory.empty
    "（空）\n",
    // memory.view_header
    "## Memory: %s\n\n# %s\n\n%s",
    // suggestion.enabled
    "AI 建议已**启用**",
    // suggestion.disabled
    "AI 建议已**禁用**",
    // notify.permission_title
    "需要权限",
    // notify.question_title
    "需要输入",
    // notify.plan_title
    "计划待确认",
    // notify.title
    "Zedod",
    // notify.turn_done
    "完成",
    // notify.question_body
    "等待你的回答",
    // notify.plan_body
    "等待你确认计划",
    // agent.interrupted
    "  已中断。",
    // agent.api_retry
    "API 错误，正在重试 (%d/%d)，%.0f秒后...",
    // cron.running_task
    "正在运行定时任务 (%s)",
    // plan.file_header
    "## 方案: %s\n\n%s",
    // permission.allow_once
    "允许一次",
    // permission.deny
    "拒绝",
    // permission.allow_session
    "允许本次会话",
    // permission.allow_project
    "允许当前项目",
    // permission.allow_global
    "允许所有项目",
    // permission.header
    "%s: %s",
    // permission.command
    "\n  命令: ",
    // permission.file
    "\n  文件: %s",
    // permission.reason
    "\n\n  原因: ",
    // permission.arguments
    "\n  参数: ",
    // permission.changes
    "\n  改动: ",
    // permission.content
    "\n  内容: ",
    // permission.more_lines
    "… 还有 %d 行",
    // permission.footer
    "\n\n  ↑↓ 选择  Enter 确认  Esc 拒绝",
    // permission.footer_short
    "  ↑↓  Enter 确认  Esc 拒绝",
    // permission.cmd_scroll_down
    "... (还有 %d 行, Shift+↓ 滚动查看)",
    // permission.cmd_scroll_both
    "... (第 %d-%d 行，共 %d 行, Shift+↑↓ 滚动)",
    // permission.cmd_scroll_up
    "... (Shift+↑ 向上滚动)",
    // permission.cmd_scroll_down_short
    "… 还有 %d 行, Shift+↓",
    // permission.cmd_scroll_both_short
    "… %d-%d/%d, Shift+↑↓",
    // permission.cmd_scroll_up_short
    "… Shift+↑",
    // permission.save_project_failed
    "保存项目权限规则失败: %v",
    // permission.save_global_failed
    "保存全局权限规则失败: %v",
    // permission.save_failed
    "保存权限规则失败: %v",
    // permission.desc.read
    "读取文件",
    // permission.desc.write
    "写入文件",
    // permission.desc.edit
    "编辑文件",
    // permission.desc.bash
    "执行 shell 命令",
    // permission.desc.bash_sb_bypass
    "在沙盒外执行 shell 命令",
    // permission.desc.glob
    "查找文件: %s",
    // permission.desc.glob_generic
    "查找文件",
    // permission.desc.grep
    "搜索文件内容: %s",
    // permission.desc.grep_generic
    "搜索文件内容",
    // permission.desc.webfetch_domain
    "从 %s 抓取网页内容",
    // permission.desc.webfetch_url
    "抓取网页内容: %s",
    // permission.desc.webfetch_generic
    "抓取网页内容",
    // permission.desc.sbnet
    "允许沙盒命令访问网络域名 %s",
    // permission.desc.sbnet_generic
    "允许沙盒命令访问网络",
    // permission.desc.websearch
    "搜索网页: %s",
    // permission.desc.websearch_generic
    "搜索网页",
    // permission.desc.skill
    "使用技能 %s",
    // permission.desc.skill_generic
    "使用技能",
    // permission.desc.agent
    "使用子代理 %s",
    // permission.desc.agent_generic
    "使用子代理",
    // permission.desc.handoff
    "移交给其他代理处理",
    // permission.desc.summarize
    "生成摘要",
    // permission.desc.enter_plan
    "进入规划模式",
    // permission.desc.exit_plan
    "退出规划模式",
    // permission.desc.ask_user
    "向用户提问",
    // permission.desc.task_create
    "创建任务",
    // permission.desc.task_get
    "查看任务",
    // permission.desc.task_update
    "更新任务",
    // permission.desc.task_list
    "列出任务",
    // permission.desc.task_stop
    "停止任务",
    // permission.desc.task_output
    "读取任务输出",
    // permission.desc.tool_value
    "%s: %s",
    // permission.desc.use_tool
    "使用 %s",
    // scroll.more_above
    "  ↑ 上方还有 %d 条",
    // scroll.more_below
    "  ↓ 下方还有 %d 条",
    // resume.header
    "恢复会话",
    // resume.footer
    "\n\n  ↑↓ 选择  Enter 恢复  Esc 取消",
    // rewind.header
    "回退到检查点",
    // rewind.current
    "当前  (返回当前输入)",
    // rewind.entry
    "%s  (%s前, %d 个文件)",
    // rewind.action_both
    "全部",
    // rewind.action_code
    "仅代码",
    // rewind.action_conv
    "仅对话",
    // rewind.action_return
    "\n\n  操作: 返回当前输入",
    // rewind.action_line
    "\n\n  操作: ← %s → (←→ 切换)",
    // rewind.footer_current
    "\n\n  ↑↓ 检查点  Enter 确认  Esc 取消",
    // rewind.footer_full
    "\n\n  ↑↓ 检查点  ←→ 操作  Enter 确认  Esc 取消",
    // rewind.no_checkpoints
    "暂无检查点。每次用户输入后会创建检查点。\n",
    // rewind.result_both
    "已回退代码和对话",
    // rewind.result_code
    "已回退代码",
    // rewind.result_conv
    "已回退对话",
    // rewind.error
    "回退失败: %v\n",
    // rewind.success
    "%s 到检查点 \"%s\" (%d 个文件)\n",
    // fork.branched
    "已分叉对话，你当前在新分支中。",
    // fork.resume_hint
    "恢复原会话: %s --resume %s",
    // fork.btw.branched
    "已分叉对话 \"btw: %s\"。你当前在新分支中（session %s）。",
    // mcp.empty
    "未配置 MCP 服务器。",
    // mcp.connected
    "%s 已连接",
    // mcp.list_header
    "管理 MCP 服务器",
    // mcp.list_status
    "  (%s)",
    // mcp.gone
    "%v 已不在配置中",
    // mcp.list_footer
    "\n\n  Enter 详情  Esc 关闭",
    // mcp.detail_header
    "%s MCP 服务器\n",
    // mcp.detail_status
    "\n  状态: %s %s",
    // mcp.detail_tools
    "\n  工具 (%d): ",
    // mcp.detail_renamed
    "\n  为模型改名: %s",
    // mcp.detail_connect
    "\n\n  连接中... (请在浏览器中完成授权)",
    // mcp.detail_footer
    "\n\n  Enter 确认  Esc 返回",
    // mcp.authenticate
    "认证",
    // mcp.reconnect
    "重新连接",
    // mcp.disable
    "禁用",
    // mcp.enable
    "启用",
    // skills.empty
    "未配置技能。",
    // skills.list_header
    "技能 (%d):\n",
    // skills.token_meta
    " · ~%d 描述 token",
    // skills.list_footer
    "\n\n  Enter 详情  Esc 关闭",
    // skills.detail_footer
    "\n\n  ↑↓ 滚动  Esc 返回",
    // skills.detail_scroll_down
    "... (还有 %d 行, ↓ 滚动查看)",
    // skills.detail_scroll_both
    "... (第 %d-%d 行，共 %d 行, ↑↓ 滚动)",
    // skills.detail_scroll_up
    "... (↑ 向上滚动)",
    // hooks.list_header
    "Hooks (%d)",
    // hooks.empty
    "未注册任何 hook。",
    // hooks.empty_footer
    "\n\n  Esc 关闭",
    // hooks.list_footer
    "\n\n  space：切换  ↑/↓：导航  esc：关闭",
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
    "发现",
    // plugin.tab_installed
    "已安装",
    // plugin.tab_marketplaces
    "市场",
    // plugin.tab_errors
    "错误",
    // plugin.tab_errors_count
    "错误 (%d)",
    // plugin.panel_dismissed
    "已关闭 Plugins 面板",
    // plugin.command_ambiguous
    "%s 命中多个插件命令: %s — 请用完整名称（带插件前缀）选择。",
    // plugin.scroll_more_above
    "↑ 上方还有更多",
    // plugin.scroll_more_below
    "↓ 下方还有更多",
    // plugin.confirm_yn
    "按 %s 确认或 %s 取消",
    // plugin.go_back
    "Esc 返回",
    // plugin.clear_search
    "Esc 清空搜索",
    // plugin.no_match
    "没有匹配 %q 的 plugin",
    // plugin.discover_header
    "发现 plugin (%d/%d)",
    // plugin.discover_header_empty
    "发现 plugin (0/%d)",
    // plugin.discover_empty
    "没有可用的新 plugin。",
    // plugin.discover_add_first
    "请先添加一个 marketplace：",
    // plugin.discover_add_hint
    "切换到「市场」标签并选择 + Add Marketplace",
    // plugin.discover_search_hint
    "搜索…",
    // plugin.discover_install_count
    "%s=安装(%d)",
    // plugin.discover_footer_hints
    "Space=选择 · /=搜索 · Enter=详情 · Esc=返回",
    // plugin.discover_detail_actions
    "Enter 确认 · Esc 返回",
    // plugin.installed_header
    "管理已安装 plugin (%d/%d)",
    // plugin.installed_header_empty
    "管理已安装 plugin (0/%d)",
    // plugin.installed_empty
    "未安装任何 plugin。",
    // plugin.installed_browse_hint
    "切换到「发现」标签或使用：",
    // plugin.installed_install_cmd
    "/plugin install <name>@<marketplace>",
    // plugin.installed_status_enabled
    "enabled",
    // plugin.installed_status_disabled
    "disabled",
    // plugin.installed_status_error
    "error",
    // plugin.installed_status_failed
    "错误 — 加载失败",
    // plugin.installed_status_enabled_label
    "已启用",
    // plugin.installed_status_disabled_label
    "已禁用",
    // plugin.installed_failed_guidance
    "请检查 plugin 目录结构后尝试重新安装",
    // plugin.installed_components
    "已安装组件：%s",
    // plugin.installed_flagged
    "已标记",
    // plugin.installed_flagged_removed
    "(已移除 %s)",
    // plugin.installed_footer_hints
    "Enter=详情 · /=搜索 · Esc=返回",
    // plugin.installed_caps_commands
    "%d 个命令",
    // plugin.installed_caps_skills
    "%d 个 skill",
    // plugin.installed_caps_agents
    "%d 个 agent",
    // plugin.installed_caps_hooks
    "%d 个 hook",
    // plugin.installed_caps_mcp
    "%d 个 MCP server",
    // plugin.installed_components_header
    "已安装组件",
    // plugin.components_commands
    "命令 (%d)",
    // plugin.components_agents
    "Agent (%d)",
    // plugin.components_skills
    "Skill (%d)",
    // plugin.components_hooks
    "Hook (%d)",
    // plugin.components_hook_event_count
    "%s (%d)",
    // plugin.components_action_label
    "查看组件",
    // plugin.components_view_header
    "%s · 组件",
    // plugin.components_view_footer
    "↑/↓=滚动 · Esc=返回",
    // plugin.help_text
    "Plugin 命令用法：\n\n安装：\n  /plugin install                       - 浏览并安装插件\n  /plugin install <marketplace>         - 从指定 marketplace 安装\n  /plugin install <plugin>              - 安装指定插件\n  /plugin install <plugin>@<market>     - 从指定 marketplace 安装插件\n\n管理：\n  /plugin manage                        - 管理已安装插件\n  /plugin enable <plugin>               - 启用插件\n  /plugin disable <plugin>              - 禁用插件\n  /plugin uninstall <plugin>            - 卸载插件\n\nMarketplace：\n  /plugin marketplace                   - 打开 marketplace 管理菜单\n  /plugin marketplace add               - 添加 marketplace\n  /plugin marketplace add <path/url>    - 直接添加 marketplace\n  /plugin marketplace update            - 更新所有 marketplace\n  /plugin marketplace update <name>     - 更新指定 marketplace\n  /plugin marketplace remove <name>     - 删除指定 marketplace\n  /plugin marketplace list              - 列出所有 marketplace\n\n校验：\n  /plugin validate <path>               - 校验 plugin manifest 或目录\n\n其他：\n  /plugin                               - 主菜单\n  /plugin help                          - 显示本帮助\n  /plugins                              - /plugin 的别名\n",
    // plugin.marketplace_list_header
    "已配置的 marketplace：",
    // plugin.marketplace_list_empty
    "尚未配置任何 marketplace。",
    // plugin.marketplace_list_entry
    "  • %s (%s)",
    // plugin.marketplace_action_progress
    "%s ...",
    // plugin.marketplace_action_success
    "✓ %s",
    // plugin.marketplace_action_failed
    "✗ %s：%s",
    // plugin.marketplace_adding
    "正在添加 marketplace `%s`",
    // plugin.marketplace_added
    "已添加 marketplace **%s**\n",
    // plugin.marketplace_add_failed
    "✗ 添加 marketplace `%s` 失败：%s\n",
    // plugin.marketplace_updating
    "正在更新 marketplace **%s**",
    // plugin.marketplace_updated
    "已更新 marketplace **%s**\n",
    // plugin.marketplace_update_failed
    "✗ 更新 marketplace `%s` 失败：%s\n",
    // plugin.marketplace_updating_all
    "正在更新 %d 个 marketplace",
    // plugin.validate_no_path
    "用法：/plugin validate <path>",
    // plugin.validate_header
    "%s 的校验结果：",
    // plugin.validate_pass
    "✓ 未发现问题。",
    // plugin.validate_error
    "  ✗ [%s] %s",
    // plugin.validate_warning
    "  ! [%s] %s",
    // plugin.marketplaces_header
    "管理 marketplace",
    // plugin.marketplaces_add_label
    "+ 添加 Marketplace",
    // plugin.marketplaces_empty
    "尚未配置任何 marketplace。",
    // plugin.marketplaces_use_hint
    "使用  /plugin marketplace add <source>  添加 marketplace",
    // plugin.marketplaces_examples
    "示例：",
    // plugin.marketplaces_example_repo
    "/plugin marketplace add owner/repo",
    // plugin.marketplaces_example_https
    "/plugin marketplace add https://git.example.com/team/plugins.git",
    // plugin.marketplaces_example_local
    "/plugin marketplace add ./local-plugins",
    // plugin.marketplaces_meta_available
    "%d 个可用",
    // plugin.marketplaces_meta_installed
    "%d 个已安装",
    // plugin.marketplaces_meta_updated
    "更新于 %s",
    // plugin.marketplaces_footer_hints
    "Enter 选择 · u 更新 · r 移除 · Esc 返回",
    // plugin.marketplaces_select_footer
    "Enter 选择 · Esc 返回",
    // plugin.marketplaces_detail_available
    "%d 个可用 plugin",
    // plugin.marketplaces_detail_installed
    "%d 个已安装",
    // plugin.marketplaces_detail_updated
    "更新于 %s",
    // plugin.marketplaces_detail_auto_update
    "自动更新：%s",
    // plugin.marketplaces_detail_state_on
    "on",
    // plugin.marketplaces_detail_state_off
    "off",
    // plugin.errors_header
    "Plugin 错误",
    // plugin.errors_empty
    "没有 plugin 错误",
    // plugin.errors_action_plugin
    "Enter 跳转到 plugin",
    // plugin.errors_action_marketplace
    "Enter 跳转到 marketplace",
    // plugin.errors_not_found
    "在「已安装」中未找到 %s — 请尝试重新安装",
    // plugin.errors_guidance_restart
    "重启以重试加载 plugin",
    // plugin.errors_guidance_blocked
    "由组织管理 — 请联系管理员",
    // plugin.field_version
    "Version: %s",
    // plugin.field_source
    "Source: %s",
    // plugin.field_status
    "Status: %s",
    // plugin.confirm_remove_title
    "移除 marketplace ",
    // plugin.confirm_remove_suffix
    "？",
    // plugin.confirm_remove_warn
    "这同时会卸载该 marketplace 的 %d 个 plugin：",
    // plugin.confirm_uninstall_title
    "卸载 plugin ",
    // plugin.confirm_uninstall_suffix
    "？",
    // plugin.confirm_uninstall_remove
    "  将移除：%s",
    // plugin.add_title
    "添加 Marketplace",
    // plugin.add_prompt
    "输入 marketplace 源：",
    // plugin.add_examples
    "示例：",
    // plugin.add_example_github
    "  · owner/repo (GitHub)",
    // plugin.add_example_ssh
    "  · git@github.com:owner/repo.git (SSH)",
    // plugin.add_example_url
    "  · https://example.com/marketplace.json",
    // plugin.add_example_path
    "  · ./path/to/marketplace",
    // plugin.add_footer
    "Enter 添加 · Esc 取消",
    // plugin.add_status_loading
    "添加 marketplace 中...",
    // plugin.add_status_uninstalling
    "卸载中...",
    // plugin.add_err_empty
    "请输入 marketplace 源",
    // plugin.add_err_invalid
    "格式无效。请使用：owner/repo、https://... 或 ./path",
    // workspace.loading
    "加载工作区...",
    // workspace.header
    "选择工作区",
    // workspace.entry
    "%s (%s)",
    // workspace.footer
    "\n\n  ↑↓ 选择  Enter 确认",
    // workspace.load_error
    "加载工作区失败: %v。按 Enter 重试。",
    // workspace.none_found
    "未找到工作区。按 Enter 重试。",
    // worktree.name
    "  工作树: %s\n",
    // worktree.question
    "  删除此工作树？\n",
    // worktree.delete
    "删除",
    // worktree.keep
    "保留",
    // worktree.footer
    "\n\n  ↑↓ 选择  Enter 确认  Esc 保留",
    // remote.header
    "远程控制",
    // remote.disconnected
    "未连接",
    // remote.connected
    "已连接",
    // remote.footer
    "\n\n  Enter 选择  Esc 关闭",
    // remote.wechat_login
    "微信登录\n\n",
    // remote.wechat_scan
    "  用微信扫描二维码\n",
    // remote.wechat_open_url
    "  或在微信中打开: %s\n",
    // remote.wechat_scanned
    "已扫描，请在手机上确认...",
    // remote.wechat_waiting
    "等待扫描...",
    // remote.wechat_login_footer
    "\n\n  Esc 取消",
    // remote.wechat_connected
    "微信已连接\n\n",
    // remote.wechat_active
    "微信通道已激活\n",
    // remote.wechat_conn_footer
    "\n\n  Enter 确认  Esc 返回",
    // remote.wechat_error
    "微信登录错误\n\n  %s\n\n  Enter 重试  Esc 返回",
    // remote.disconnect
    "断开连接",
    // remote.back
    "返回",
    // plan.execute
    "执行",
    // plan.clear_execute
    "清除上下文并执行",
    // plan.continue_editing
    "继续编辑",
    // plan.yes
    "是",
    // plan.no
    "否",
    // plan.header_file
    "方案已完成。方案文件: %s",
    // plan.subheader
    "\n  接下来要做什么？\n",
    // plan.header_exit
    "退出规划模式？Zedod 想要退出规划模式。\n",
    // plan.notes_label
    "\n  备注 (可选):",
    // plan.notes_placeholder
    "告诉我要修改什么…",
    // plan.footer
    "\n\n  ↑↓ 选择  Enter 确认  Esc 取消",
    // plan.footer_file
    "\n\n  ↑↓ 选择  Enter 确认  Tab 编辑备注  e: 用编辑器打开  Esc 取消",
    // plan.footer_editing
    "\n\n  Enter 保存  Esc 返回选项",
    // plan.footer_imgselect
    "\n\n  ←→ 选择图片  Delete 移除  Esc/↓ 返回",
    // editor.opened
    "已用编辑器打开 **%s**\n",
    // editor.open_failed
    "打开编辑器失败: %v\n",
    // ask.multi_hint_next
    "  (空格/Enter 选中, 到\"下一题\"行继续)",
    // ask.multi_hint_submit
    "  (空格/Enter 选中, 到\"提交\"行发送)",
    // ask.single_hint
    "  (选择一项)",
    // ask.other_placeholder
    "输入内容。",
    // ask.next
    "下一题 (已选 %d 项)",
    // ask.submit
    "提交 (已选 %d 项)",
    // ask.footer
    "\n\n  ↑↓ 移动  Enter 确认  Esc 跳过",
    // ask.footer_multiselect
    "\n\n  ↑↓ 移动  Space/Enter 选中  到\"提交\"行发送  Esc 跳过",
    // ask.footer_nav
    "\n\n  (%d/%d) ↑↓ 移动  Enter 确认  ←→ 切换问题  Esc 跳过",
    // ask.footer_nav_multiselect_next
    "\n\n  (%d/%d) ↑↓ 移动  Space/Enter 选中  到\"下一题\"行继续  ←→ 切换问题  Esc 跳过",
    // ask.footer_nav_multiselect_submit
    "\n\n  (%d/%d) ↑↓ 移动  Space/Enter 选中  到\"提交\"行发送  ←→ 切换问题  Esc 跳过",
    // ask.footer_other_multi
    "\n\n  (%d/%d) ↑ 回到选项  Tab 回到选项  Esc 跳过",
    // ask.footer_other_single
    "\n\n  Enter 提交  Tab 回到选项  Esc 跳过",
    // ask.footer_imgselect_multi
    "\n\n  (%d/%d) ←→ 选择图片  Delete 移除  Esc/↓ 返回",
    // ask.footer_imgselect_single
    "\n\n  ←→ 选择图片  Delete 移除  Esc/↓ 返回",
    // team.loading
    "  加载中...",
    // team.error
    "  错误: %v\n\n  按 Esc 关闭",
    // team.new_task
    "新建任务",
    // team.edit_desc
    "编辑描述",
    // team.edit_prompt_label
    "  %s:",
    // team.edit_placeholder
    "描述你正在处理的任务…",
    // team.edit_footer
    "  Enter 保存 · Esc 取消",
    // team.no_description
    "(无描述)",
    // team.session_task
    "  当前任务: %s\n\n",
    // team.mark_done
    "标记完成",
    // team.no_session_task
    "  本次会话无任务\n\n",
    // team.set_task
    "设置任务",
    // team.no_active_tasks
    "\n  此仓库没有活跃任务。\n",
    // team.task_label
    "\n  任务: %s\n\n",
    // team.footer_action
    "\n  ↑↓ 选择 · Shift+↑↓ 滚动 · Enter 确认 · Esc 返回",
    // team.footer_main
    "\n  ↑↓ 选择 · Shift+↑↓ 滚动 · Enter 打开 · Esc 关闭",
    // team.footer_readonly
    "\n  只读 · Shift+↑↓ 滚动 · Enter 返回 · Esc 返回",
    // team.you
    "你",
    // team.no_task
    "(无任务)",
    // team.list_header
    "\n  团队 (%d 个任务)\n\n",
    // team.owner
    "  所属用户: %s",
    // team.branch
    "  分支: %s",
    // team.status
    "  状态: %s",
    // team.status_active
    "活跃",
    // team.not_in_repo
    "不在 git 仓库中或未连接工作区。\n",
    // team.no_workspace
    "未连接工作区：团队任务需要账号工作区（/login）以及名为 origin 的 git 远程仓库。\n",
    // tips.teamtask.question
    "你还在进行 \"%s\" 这个任务吗？",
    // tips.teamtask.choice_yes
    "是",
    // tips.teamtask.choice_completed
    "已完成",
    // time.just_now
    "刚刚",
    // time.minutes_ago
    "%d分钟前",
    // time.hours_ago
    "%d小时前",
    // time.days_ago
    "%d天前",
    // sandbox.menu.mode
    "模式",
    // sandbox.menu.overrides
    "覆盖项",
    // sandbox.menu.config
    "配置",
    // sandbox.menu.dependencies
    "依赖",
    // sandbox.menu.summary.mode
    "  %s %s",
    // sandbox.menu.summary.overrides
    "%s",
    // sandbox.menu.summary.config
    "允许域名: %d，可写路径: %d",
    // sandbox.menu.summary.deps_ok
    "全部检查通过",
    // sandbox.menu.summary.deps_fail
    "%d 项问题",
    // sandbox.list_header
    "沙箱",
    // sandbox.list_footer
    "  ↑↓ 选择  Enter 进入  Esc 关闭",
    // sandbox.detail_footer
    "  Esc 返回",
    // sandbox.config.footer
    "  Shift+↑↓ 滚动  Esc 返回",
    // sandbox.mode.header
    "模式",
    // sandbox.mode.auto_allow
    "沙箱化 Bash 工具，自动允许",
    // sandbox.mode.regular
    "沙箱化 Bash 工具，按常规权限",
    // sandbox.mode.disabled
    "不使用沙箱",
    // sandbox.mode.current
    "(当前)",
    // sandbox.mode.platform_unsupported
    "  此平台 (%s) 不支持沙箱。\n  受支持的平台: %s。\n",
    // sandbox.mode.deps_missing
    "  缺少沙箱依赖:\n%s\n  安装后重新打开此面板。\n",
    // sandbox.mode.locked
    "  沙箱启用状态由更高优先级的设置源管理，\n  无法在此修改。\n",
    // sandbox.mode.saved
    "已更新沙箱模式。",
    // sandbox.overrides.header
    "覆盖项",
    // sandbox.overrides.allow_fallback
    "允许无沙箱回退",
    // sandbox.overrides.strict
    "严格沙箱模式",
    // sandbox.overrides.saved
    "覆盖项已更新。",
    // sandbox.overrides.on
    "开",
    // sandbox.overrides.off
    "关",
    // sandbox.exclude.added
    "已将 \"%s\" 添加到排除命令。",
    // sandbox.exclude.exists
    "\"%s\" 已存在于排除命令。",
    // sandbox.exclude.removed
    "已移除排除命令 \"%s\"。",
    // sandbox.exclude.menu_label
    "排除命令 (%d)",
    // sandbox.exclude.header
    "排除命令",
    // sandbox.exclude.empty
    "暂无排除命令。",
    // sandbox.exclude.input_placeholder
    "输入新的命令模式 (例如 git 或 docker:*)",
    // sandbox.exclude.detail_footer
    "  ↑↓ 选择  Tab 切换输入  Enter 添加  Backspace 删除选中  Esc 返回",
    // sandbox.exclude.invalid
    "命令模式不能为空。",
    // sandbox.overrides.disabled
    "  沙箱当前已关闭，覆盖项无效。\n  请先到「沙箱模式」启用沙箱再回来配置。\n",
    // sandbox.config.header
    "配置",
    // sandbox.config.excluded_commands
    "排除命令",
    // sandbox.config.none
    "无",
    // sandbox.config.fs_read
    "文件系统读限制",
    // sandbox.config.fs_write
    "文件系统写限制",
    // sandbox.config.network_restrictions
    "网络限制",
    // sandbox.config.unix_sockets
    "允许的 Unix Sockets",
    // sandbox.config.label_allowed
    "允许: %s",
    // sandbox.config.label_denied
    "拒绝: %s",
    // sandbox.deps.header
    "依赖",
    // sandbox.deps.platform
    "  平台: %s/%s",
    // sandbox.deps.status_ok
    "  状态: ✓ 全部检查通过",
    // sandbox.deps.status_warn
    "  状态: %d 项问题",
    // sandbox.deps.tools_header
    "  工具:",
    // sandbox.deps.tool_ok
    "    ✓ %s",
    // sandbox.deps.tool_warn
    "    ⚠ %s",
    // sandbox.deps.seccomp_header
    "  Seccomp 覆盖:",
    // sandbox.deps.seccomp_blocks_unix
    "    ✓ 阻断 AF_UNIX socket",
    // sandbox.deps.seccomp_no_unix
    "    ⚠ 未阻断 AF_UNIX socket",
    // sandbox.deps.seccomp_blocks_uring
    "    ✓ 阻断 io_uring",
    // sandbox.deps.seccomp_no_uring
    "    ⚠ 未阻断 io_uring",
    // sandbox.deps.seccomp_nested
    "    ✓ 创建嵌套命名空间",
    // sandbox.deps.seccomp_no_nested
    "    ⚠ 未创建嵌套命名空间",
    // sandbox.deps.seccomp_unsupported
    "    ⚠ seccomp 架构不支持",
    // sandbox.deps.fix_bwrap
    "↳ 安装 bubblewrap：apt install bubblewrap / dnf install bubblewrap / pacman -S bubblewrap",
    // sandbox.deps.fix_socat
    "↳ 安装 socat：apt install socat / dnf install socat / pacman -S socat",
    // sandbox.deps.fix_seccomp
    "↳ 重新安装 Zedod 二进制以恢复内置 seccomp 资源；如使用源码构建请参考 sandbox/assets/seccomp",
    // sandbox.deps.fix_sandbox_exec
    "↳ 系统自带的 /usr/bin/sandbox-exec 不可用，请检查 macOS 系统完整性",
    // sandbox.deps.fix_wsl1
    "↳ 升级到 WSL2：wsl --set-version <distro> 2",
    // sandbox.deps.fix_x86_32
    "↳ 在 64 位 Linux 上运行 Zedod；32 位 x86 因 socketcall() 旁路无法安全沙箱化",
    // sandbox.deps.fix_unsupported_platform
    "↳ 当前平台暂不支持沙箱；macOS 与 Linux 64 位为已支持目标",
    // sandbox.panel_dismissed
    "沙箱面板已关闭",
    // sandbox.invalid_subcommand
    "未知的 /sandbox 子命令: %s",
    // sandbox.exclude.usage
    "用法: /sandbox exclude \"<模式>\"",
    // status.sandbox
    "沙箱: %s (%s) on %s",
    // status.sandbox_unavailable
    "沙箱: %s (不可用: %s) on %s",
    // help.header
    "**命令列表**\n\n",
    // help.entry
    "- `%s` — %s\n",
    // status.version
    "- **版本:** %s\n",
    // status.session
    "- **会话:** %s\n",
    // status.cwd
    "- **工作目录:** %s\n",
    // status.user
    "- **用户:** %s\n",
    // status.workspace_l
    "- **工作区:** %s\n",
    // status.model_l
    "- **模型:** %s\n",
    // status.permission_mode
    "- **权限模式:** %s\n",
    // status.mode.default
    "默认",
    // status.mode.plan
    "规划",
    // status.mode.auto
    "自动",
    // status.mode.bypass
    "跳过确认",
    // status.msg_skills
    "- **消息数:** %d  ·  技能: %d  ·  代理: %d\n",
    // status.task
    "- **任务:** %s\n",
    // status.task_none
    "- **任务:** 无\n",
    // status.otel
    "- **OTel:** %s  ·  采集: %s\n",
    // status.credits
    "- **积分:** %.4f 已消耗  ·  %s 剩余\n",
    // status.credits_only
    "- **积分:** %.4f 已消耗\n",
    // credits.exhausted_hint
    "积分已耗尽，请前往购买: %s",
    // credits.exhausted_realtime
    "积分刚刚耗尽，请前往购买: %s",
    // status.context
    "- **上下文:** %s / %s  (%d%%)\n",
    // status.session_name
    "- **会话名称:** %s\n",
    // rename.generating
    "正在生成会话名称...\n",
    // rename.success
    "会话已重命名为: **%s**\n",
    // rename.failed
    "重命名失败: %v\n",
    // rename.generate_failed
    "无法生成会话名称。请使用 `/rename <名称>` 手动设置。\n",
    // btw.usage
    "用法：/btw <你的问题>",
    // btw.arg_hint
    "<问题>",
    // btw.busy
    "已有一个侧边问题在进行中，请等待完成或先关闭。",
    // btw.footer
    "↑/↓ 滚动 · Esc 关闭",
    // btw.footer.static
    "Esc 关闭",
    // btw.footer.answer_focus
    "↑/↓ 滚动回答 · Tab 切到 btw 历史 · Esc 关闭",
    // btw.footer.history_focus
    "↑/↓ 滚动历史 · Tab 切到回答 · Esc 关闭",
    // btw.footer.loading
    "Esc 关闭",
    // btw.footer.fork
    " · f 派生会话",
    // btw.footer.clear
    " · x 清空",
    // btw.answering
    "思考中",
    // btw.no_response
    "未收到回答。",
    // btw.error
    "侧边问题失败：%v",
    // update.failed
    "更新失败: %v",
    // update.success
    "已更新至 %s，请重启",
    // update.downloading
    "正在下载 %s...",
    // history.compacted
    "*上下文已压缩 (%d 条消息已汇总)*",
    // format.tokens
    "%d tokens",
    // format.tokens_k
    "%.1fk tokens",
    // bash.error_prefix
    "错误: %s\n",
    // bash.cancelled
    "命令已被用户取消。\n",
    // bash.timed_out
    "命令执行超时。\n",
    // main.login_error
    "登录错误: %v\n",
    // main.logout_error
    "登出错误: %v\n",
    // main.tracing_warning
    "警告: 链路追踪初始化失败: %v\n",
    // main.anthropic_key
    "错误: --anthropic 需要设置 ANTHROPIC_API_KEY 环境变量\n",
    // main.login_required
    "需要登录: %v\n",
    // main.resume_needs_id
    "错误: 非交互模式下 --resume 需要指定 session id\n",
    // main.worktree_setup_fail
    "工作树初始化失败: %v\n",
    // main.file_skipped
    "警告: 已跳过文件: %v\n",
    // main.model_not_served
    "你的 Anthropic 端点不提供模型 %v; 改用 %v\n",
    // main.reviewer_off
    "自动模式审查已关闭: 你的 Anthropic 端点不提供可用模型 (主模型 %v); 工具调用将交由你确认\n",
    // main.tui_error
    "错误: %v\n",
    // main.worktree_remove_fail
    "删除工作树失败: %v\n",
    // main.resume_worktree
    "\n要在工作树中恢复此会话:\n",
    // main.resume_worktree_cmd
    "  %s --worktree=%s --resume %s\n",
    // main.resume_worktree_only
    "  %s --worktree=%s\n",
    // main.resume_hint
    "\n要恢复此会话:\n  %s --resume %s\n",
    // main.update_version
    "当前版本: %s\n",
    // main.update_checking
    "检查更新中...",
    // main.update_check_fail
    "检查更新失败: %v\n",
    // main.update_up_to_date
    "已是最新版本。",
    // main.update_downloading
    "正在下载 %s...\n",
    // main.update_failed
    "更新失败: %v\n",
    // main.update_success
    "已更新至 %s。请重启 zedod。\n",
    // main.windows_no_bash
    "Windows 上的 Zedod Code 需要 git-bash (https://git-scm.com/downloads/win)。\n如果已安装但不在 PATH 中, 请将环境变量 ZEDOD_GIT_BASH_PATH 设置为 bash.exe 的路径, 例如: ZEDOD_GIT_BASH_PATH=C:\\Program Files\\Git\\bin\\bash.exe\n",
    // mcp.startup_skip_header
    "启动时有 %d 个 MCP server 未能加载：\n",
    // trust.files_header
    "\n%s 中的文件会让 zedod 在这里做超出你自己允许范围的事：\n",
    // trust.question
    "只信任你了解其内容的文件夹。\n信任此文件夹吗？[y/N] ",
    // trust.declined
    "未信任：本次会话不使用这些文件。\n",
    // trust.save_failed
    "警告：无法保存此回答：%v\n",
    // cmd.not_available
    "%s：暂不可用",
};

}  // namespace zedod::cli::i18n::tables
