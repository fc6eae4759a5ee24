// The agent tool "weixin_reply": the model answers a WeChat user through it.
// A call checks that the user is allowlisted, cuts the text into pieces the
// service accepts (at most 2,000 bytes, or access.json's textChunkLimit when
// it is smaller) and sends them in order; the first failure ends the call.
//
// Registered with the agent by the session that connects the channel; runs on
// the agent's tool thread beside the poller, sharing its Client. Calls may
// not run in parallel (the pieces of two replies would interleave).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "cli/remotecontrol/wechat/client.h"
#include "tool/tool.h"

namespace zedod::cli::remotecontrol::wechat {

inline constexpr std::string_view kReplyToolName = "weixin_reply";
inline constexpr int64_t kMaxPiece = 2000;

class ReplyTool final : public tool::Tool {
 public:
  ReplyTool(std::shared_ptr<const Client> client, std::string state_dir,
            const base::Clock& clock = base::SystemClock());

  tool::Definition Definition() const override;
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;

 private:
  std::shared_ptr<const Client> client_;
  std::string state_dir_;
  const base::Clock& clock_;
};

// `text` in pieces of at most `limit` bytes (0, negative or above 2,000 mean
// 2,000), cut preferably at a blank line, then a line end, then a space; a
// cut at the limit itself never falls inside a UTF-8 character.
std::vector<std::string> Chunk(std::string_view text, int64_t limit);

}  // namespace zedod::cli::remotecontrol::wechat
