// Naming a session: the conversation's user text and one side-model call.
#include "cli/tui/app/session_naming.h"

#include <re2/re2.h>

#include "base/text.h"
#include "cli/sidemodels/sidemodels.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/services.h"
#include "config/side_models.h"
#include "otelutil/trace.h"
#include "prompt/prompt.h"
#include "provider/aggregate.h"
#include "provider/model_config.h"

namespace zedod::cli::tui::app {

namespace {

constexpr size_t kNamingTextLimit = 1000;  // code points

// A span from an opening tag of the three to the nearest closing tag of any
// of them.
const RE2& NamingTagSpan() {
  static const RE2 re(R"(<(?:system-reminder|task-notification|local-command)>[\s\S]*?)"
                      R"(</(?:system-reminder|task-notification|local-command)>)");
  return re;
}

bool HasNamingTag(std::string_view text) {
  return text.find("<system-reminder>") != std::string_view::npos ||
         text.find("<task-notification>") != std::string_view::npos ||
         text.find("<local-command>") != std::string_view::npos;
}

// The last `limit` code points of `text` (a byte that is not a UTF-8
// continuation byte starts one).
std::string LastCodePoints(const std::string& text, size_t limit) {
  size_t count = 0;
  for (size_t i = text.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(text[i - 1]) & 0xc0) != 0x80 && ++count == limit) {
      return text.substr(i - 1);
    }
  }
  return text;
}

std::string NamingRoutedModel(std::string_view model) {
  if (const auto* cfg = provider::GetModelConfig(model);
      cfg != nullptr && !cfg->routes_to.empty()) {
    return cfg->routes_to;
  }
  return std::string(model);
}

}  // namespace

base::Result<std::string> CollectNamingText(const std::vector<message::Message>& messages) {
  std::string collected;
  for (const message::Message& m : messages) {
    if (m.role != message::kRoleUser) continue;
    for (const message::ContentBlock& block : m.content) {
      const auto* tb = std::get_if<message::TextBlock>(&block);
      if (tb == nullptr || !tb->reminder_source.empty()) continue;
      if (tb->text.starts_with("<command>")) continue;
      std::string text(base::TrimSpace(tb->text));
      if (text.empty()) continue;
      if (HasNamingTag(text)) {
        RE2::GlobalReplace(&text, NamingTagSpan(), "");
        text = std::string(base::TrimSpace(text));
        if (text.empty()) continue;
      }
      if (!collected.empty()) collected += '\n';
      collected += text;
    }
  }
  if (collected.empty()) {
    return base::Fail(base::Errorf("no user text found ({} messages)", messages.size()));
  }
  return LastCodePoints(collected, kNamingTextLimit);
}

base::Result<std::string> App::GenerateSessionName(std::string_view model) {
  std::vector<std::string> chain;
  if (!model.empty()) {
    chain.emplace_back(model);
  } else {
    chain = sidemodels::ReachableChain(
        config::ResolveChain(config::SideModelsOrNull(svc_->side_models), config::kRoleRename,
                             NamingRoutedModel(model_id_)),
        direct_anthropic_);
  }
  if (chain.empty()) return base::Fail(base::Error("no naming model served by this endpoint"));
  auto text = CollectNamingText(agent_->Messages());
  if (!text) return base::Fail(text.error());

  auto [limited, cancel] = base::WithTimeout(svc_->side_ctx, session_name_timeout_);
  std::string joined;
  for (const std::string& m : chain) {
    if (!joined.empty()) joined += ',';
    joined += m;
  }
  namespace trace = platform::trace;
  auto [span_ctx, span] = otelutil::StartClientSpan(
      limited, "zedod_agent_sdk", "generate_session_name",
      {trace::String("gen_ai.request.model", chain.empty() ? std::string() : chain.front()),
       trace::String("zedod.model_chain", joined)});
  struct EndSpan {
    std::shared_ptr<trace::Span> span;
    base::CancelFunc cancel;
    ~EndSpan() {
      span->End();
      cancel();
    }
  } end{span, cancel};

  provider::ChatParams params = provider::SessionRenameParams();
  params.system = {provider::SystemBlock{
      .text = ::zedod::prompt::Text(::zedod::prompt::kSessionNameInstruction)}};
  params.messages = std::vector<message::Message>{message::Message{
      .role = std::string(message::kRoleUser), .content = {message::TextBlock{*text}}}};
  auto reply = provider::ChatAggregatedWithFallback(span_ctx, *svc_->router, chain, params);
  if (!reply) return base::Fail(base::Wrap(reply.error(), "LLM call failed"));
  std::string name;
  for (const message::ContentBlock& block : reply->content) {
    if (const auto* tb = std::get_if<message::TextBlock>(&block)) name += tb->text;
  }
  name = std::string(base::TrimSpace(name));
  if (name.empty()) return base::Fail(base::Error("empty response"));
  span->SetAttributes({trace::String("session.name", name)});
  return name;
}

}  // namespace zedod::cli::tui::app
