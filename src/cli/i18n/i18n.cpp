#include "cli/i18n/i18n.h"

#include <array>
#include <atomic>

namespace zedod::cli::i18n {
namespace {

struct Entry {
  std::string_view key;
  std::string_view en;
  std::string_view zh;
};

// The command line's keys, English and Simplified Chinese.
constexpr std::array kCatalogue = {
    Entry{"main.login_error", "Login error: %v\n", "登录错误: %v\n"},
    Entry{"main.logout_error", "Logout error: %v\n", "登出错误: %v\n"},
    Entry{"main.tracing_warning", "Warning: tracing init failed: %v\n",
          "警告: 链路追踪初始化失败: %v\n"},
    Entry{"main.anthropic_key",
          "Error: --anthropic requires ANTHROPIC_API_KEY environment variable\n",
          "错误: --anthropic 需要设置 ANTHROPIC_API_KEY 环境变量\n"},
    Entry{"main.login_required", "Login required: %v\n", "需要登录: %v\n"},
    Entry{"main.resume_needs_id", "Error: --resume requires a session id in non-interactive mode\n",
          "错误: 非交互模式下 --resume 需要指定 session id\n"},
    Entry{"main.worktree_setup_fail", "Worktree setup failed: %v\n", "工作树初始化失败: %v\n"},
    Entry{"main.tui_error", "Error: %v\n", "错误: %v\n"},
    Entry{"main.worktree_remove_fail", "Failed to remove worktree: %v\n", "删除工作树失败: %v\n"},
    Entry{"main.resume_worktree", "\nTo resume this session in the worktree:\n",
          "\n要在工作树中恢复此会话:\n"},
    Entry{"main.resume_worktree_cmd", "  %s --worktree=%s --resume %s\n",
          "  %s --worktree=%s --resume %s\n"},
    Entry{"main.resume_worktree_only", "  %s --worktree=%s\n", "  %s --worktree=%s\n"},
    Entry{"main.resume_hint", "\nTo resume this session:\n  %s --resume %s\n",
          "\n要恢复此会话:\n  %s --resume %s\n"},
    // The interactive UI's chrome.
    Entry{"header.title", "Zedod Code", "Zedod Code"},
    Entry{"status.context_pct", "%d%% of %s", "%d%% / %s"},
    Entry{"model.effort_always_on", "always on", "始终开启"},
    Entry{"status.ctrlc_hint", "press ctrl+c again to exit", "再按一次 ctrl+c 退出"},
    Entry{"status.plan_mode", "⏸ plan mode", "⏸ 计划模式"},
    Entry{"status.auto_mode", "✦ auto mode", "✦ 自动模式"},
    Entry{"status.bypass", "⚡ bypass", "⚡ 跳过"},
    Entry{"status.default", "ℹ manual approve", "ℹ 手动批准"},
    Entry{"status.bypass_mode", "⚡ bypass permissions", "⚡ 跳过权限"},
    Entry{"status.default_mode", "ℹ manual approve", "ℹ 手动批准"},
    Entry{"status.plan_hint", "⏸ plan mode (shift+tab to cycle)",
          "⏸ 计划模式 (shift+tab 切换)"},
    Entry{"status.auto_hint", "✦ auto mode (shift+tab to cycle)", "✦ 自动模式 (shift+tab 切换)"},
    Entry{"status.bypass_hint", "⚡ bypass permissions (shift+tab to cycle)",
          "⚡ 跳过权限 (shift+tab 切换)"},
    Entry{"status.default_hint", "ℹ manual approve (shift+tab to cycle)",
          "ℹ 手动批准 (shift+tab 切换)"},
    Entry{"status.cache", "cache: %.1f%% (turn) / %.1f%% (session)",
          "缓存: %.1f%% (本轮) / %.1f%% (会话)"},
    Entry{"view.initializing", "Initializing...", "初始化中..."},
    Entry{"view.image_label", "[Image #%d: %s]", "[图片 #%d: %s]"},
    Entry{"view.image_select", "(↑ to select)", "(↑ 选择)"},
    Entry{"view.image_delete", "(Delete to remove)", "(Delete 删除)"},
    Entry{"view.lines_above", "… %d more lines above", "… 上方还有 %d 行"},
    Entry{"interject.queued_prefix", "→ queued", "→ 已排队"},
    Entry{"interject.image_indicator", "[Image: %s]", "[图片: %s]"},
    Entry{"interject.rejected_prefix", "✗ not delivered", "✗ 未送达"},
    Entry{"indicator.thinking", "thinking", "思考中"},
    Entry{"indicator.planning", "planning", "规划中"},
    Entry{"indicator.idle", "awaiting input", "等待输入"},
};

// 0: English, 1: Chinese.
std::atomic<int> current{0};

std::string Format(std::string_view text, std::initializer_list<std::string_view> args) {
  if (args.size() == 0) return std::string(text);
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    char verb = text[++i];
    // A precision ("%.1f") is the caller's: the argument comes formatted.
    while ((verb == '.' || (verb >= '0' && verb <= '9')) && i + 1 < text.size()) verb = text[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next != args.end()) {
      out.append(*next++);
    } else {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
    }
  }
  return out;
}

}  // namespace

bool IsSupported(std::string_view language) { return language == "en" || language == "zh"; }

void Set(std::string_view language) {
  if (IsSupported(language)) current.store(language == "zh" ? 1 : 0);
}

std::string_view Current() { return current.load() == 1 ? "zh" : "en"; }

std::string T(std::string_view key, std::initializer_list<std::string_view> args) {
  for (const auto& e : kCatalogue) {
    if (e.key != key) continue;
    std::string_view text = current.load() == 1 && !e.zh.empty() ? e.zh : e.en;
    return Format(text, args);
  }
  return Format(key, args);
}

}  // namespace zedod::cli::i18n
