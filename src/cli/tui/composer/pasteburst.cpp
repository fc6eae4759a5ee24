/*
 * Holds back fast key presses until they can be told apart from ordinary typing. A first character
 * waits as pending, a second turns both into a burst, and later ones join its buffer. Only
 * FlushIfDue measures the quiet time, so a caller runs it before feeding in a key; otherwise a
 * slow second character would still start a burst. Both flush methods hand the held text over as
 * UTF-8.
 */
#include "cli/tui/composer/pasteburst.h"

#include "base/utf8.h"

namespace zedod::cli::tui::core {

namespace {
std::string PasteBurstUtf8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}
}  // namespace

PasteBurstDecision PasteBurst::OnPlainChar(char32_t r, TimePoint now) {
  if (active_) {
    buffer_.push_back(r);
    last_char_at_ = now;
    return PasteBurstDecision::kAppended;
  }
  if (has_pending_) {
    active_ = true;
    buffer_.clear();
    buffer_.push_back(pending_char_);
    buffer_.push_back(r);
    has_pending_ = false;
    pending_char_ = 0;
    last_char_at_ = now;
    return PasteBurstDecision::kStarted;
  }
  has_pending_ = true;
  pending_char_ = r;
  pending_at_ = now;
  last_char_at_ = now;
  return PasteBurstDecision::kCharPending;
}

bool PasteBurst::AppendCharIfActive(char32_t r, TimePoint now) {
  if (!active_) return false;
  buffer_.push_back(r);
  last_char_at_ = now;
  return true;
}

bool PasteBurst::AppendNewlineIfActive(TimePoint now) { return AppendCharIfActive(U'\n', now); }

// The length counts code points, not bytes. A shorter burst leaves an Enter window that is already
// open as it was.
void PasteBurst::FinishBurst(size_t length, TimePoint now) {
  if (length >= 3) burst_window_until_ = now + kPasteBurstEnterWindow;
}

PasteBurst::Flushed PasteBurst::FlushIfDue(TimePoint now) {
  if (active_ && now - last_char_at_ >= kPasteBurstIdle) {
    Flushed out{PasteBurstUtf8(buffer_), true, true};
    // The length must be taken before the buffer is cleared.
    FinishBurst(buffer_.size(), now);
    buffer_.clear();
    active_ = false;
    return out;
  }
  if (!active_ && has_pending_ && now - pending_at_ >= kPasteBurstIdle) {
    Flushed out{PasteBurstUtf8(std::u32string_view(&pending_char_, 1)), false, true};
    has_pending_ = false;
    pending_char_ = 0;
    return out;
  }
  return {};
}

PasteBurst::Flushed PasteBurst::FlushBeforeModified(TimePoint now) {
  if (!IsBuffering()) return {};
  std::u32string held;
  const bool burst = active_;
  if (active_) held = std::move(buffer_);
  if (has_pending_) held.push_back(pending_char_);
  if (burst) FinishBurst(held.size(), now);
  buffer_.clear();
  active_ = false;
  has_pending_ = false;
  pending_char_ = 0;
  return {PasteBurstUtf8(held), burst, true};
}

// The end is exclusive: after a flush at 65 ms the window is open at 184 ms and closed at 185 ms.
bool PasteBurst::NewlineShouldInsert(TimePoint now) const {
  return burst_window_until_ != TimePoint{} && now < burst_window_until_;
}

void PasteBurst::Reset() {
  active_ = false;
  buffer_.clear();
  has_pending_ = false;
  pending_char_ = 0;
  burst_window_until_ = {};
}

}  // namespace zedod::cli::tui::core
