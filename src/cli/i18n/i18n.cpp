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
