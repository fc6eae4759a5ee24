// LLMSummarizer: the compactor's summary writer, backed by a streaming model.
//
// The front ends build one from the client of the session's model and hand it
// to the summarising compactor, which calls Summarize on the compacting turn's
// thread. It keeps no state between calls; SetLLM may come from another thread
// (a model switch) and takes effect from the next Summarize.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/seams.h"
#include "provider/provider.h"

namespace zedod::agent {

// "summarizer: streaming LLM required"
extern const base::Error kErrSummarizerNeedsStreaming;
// "summarizer: no text in LLM response"
extern const base::Error kErrSummarizerNoText;

class LLMSummarizer final : public Summarizer {
 public:
  // A limit from 1 to 19,999 is kept; anything else gives 20,000.
  LLMSummarizer(std::shared_ptr<provider::LLM> llm, std::string model, int64_t max_output_tokens);
  void SetLLM(std::shared_ptr<provider::LLM> llm, std::string model, int64_t max_output_tokens);

  // Asks for a detailed hand-off summary; up to three attempts, waiting 1 s
  // and then 2 s between them.
  base::Result<Summary> Summarize(const base::Context& ctx, const SummaryRequest& request) override;

  int64_t MaxOutputTokens() const {
    std::lock_guard lock(mu_);
    return max_output_tokens_;
  }
  std::string Model() const {
    std::lock_guard lock(mu_);
    return model_;
  }

  // Tests replace the wait between attempts.
  using SleepFn = std::function<base::Status(const base::Context&, std::chrono::nanoseconds)>;
  void SetSleepForTest(SleepFn sleep) { sleep_ = std::move(sleep); }

 private:
  mutable std::mutex mu_;  // guards llm_, model_ and max_output_tokens_
  std::shared_ptr<provider::LLM> llm_;
  std::string model_;
  int64_t max_output_tokens_ = 20000;
  SleepFn sleep_;
};

// The model's reply as summary text: the analysis and summary tags turned into
// headings, surrounding white space trimmed.
std::string FormatSummaryResponse(std::string_view raw);

}  // namespace zedod::agent
