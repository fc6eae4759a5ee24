// Pasted text into a text box, and the paste-burst detector.
//
// InsertPastedText is what a box does with one piece of pasted text: a path
// to an image file becomes an attachment, a blank paste asks for the
// clipboard's picture, a long text becomes a numbered placeholder, anything
// else is typed in. Every bracketed paste goes through it.
//
// PasteBurst recognises a paste that a terminal delivers as a fast stream of
// plain key presses (less than 60 ms apart), holds the characters back and
// hands them over as one paste when the stream pauses; for a short time
// after such a burst an Enter inserts a newline instead of submitting. It
// exists only in a box built with the paste-burst option; no box of this
// program sets it. Times are passed in, so tests need no sleeping.
//
// Called by EditorCore (editor_core.h) from the UI model's update step.
//
// THREAD-SAFETY: UI thread only. The flush tick is a toolkit timer whose
// message comes back to the UI thread; a generation number makes stale
// ticks harmless.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cli/tui/core/state.h"
#include "platform/termui/msg.h"
#include "platform/termui/textarea.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

struct ImageState;

// Quiet time that ends a burst or releases a held character.
inline constexpr std::chrono::milliseconds kPasteBurstIdle{60};
// The tick that checks for the end of a burst.
inline constexpr std::chrono::milliseconds kPasteBurstTick{65};
// How long an Enter after a burst of at least 3 characters inserts a newline.
inline constexpr std::chrono::milliseconds kPasteBurstEnterWindow{120};
// A paste is typed in directly up to this many lines and bytes.
inline constexpr int kPasteInlineMaxLines = 5;
inline constexpr size_t kPasteInlineMaxBytes = 200;

// The flush tick; `gen` is the burst generation it was armed for.
struct PasteBurstFlushMsg {
  uint64_t gen = 0;
};

enum class PasteBurstDecision {
  kCharPending = 1,  // the character is held back as the pending one
  kStarted = 2,      // a pending character existed: both now start a burst
  kAppended = 3,     // the character was added to the running burst
};

class PasteBurst {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  bool IsActive() const { return active_; }
  bool HasPending() const { return has_pending_; }
  bool IsBuffering() const { return active_ || has_pending_; }

  PasteBurstDecision OnPlainChar(char32_t r, TimePoint now);
  // Adds to a running burst; false (and nothing added) when none runs.
  bool AppendCharIfActive(char32_t r, TimePoint now);
  bool AppendNewlineIfActive(TimePoint now);

  struct Flushed {
    std::string text;  // UTF-8
    bool burst = false;
    bool flushed = false;
  };
  // A burst quiet for kPasteBurstIdle, else a pending character held that
  // long; nothing otherwise.
  Flushed FlushIfDue(TimePoint now);
  // Whatever is held (burst buffer, then the pending character), now.
  Flushed FlushBeforeModified(TimePoint now);
  // Inside the Enter window after a burst.
  bool NewlineShouldInsert(TimePoint now) const;
  void Reset();

 private:
  void FinishBurst(size_t length, TimePoint now);

  bool active_ = false;
  std::u32string buffer_;
  bool has_pending_ = false;
  char32_t pending_char_ = 0;
  TimePoint pending_at_{};
  TimePoint last_char_at_{};
  TimePoint burst_window_until_{};  // epoch: none
};

// What a box hands the paste paths: its widget, its registry (null: every
// paste is typed in whole), its images (null: images off), its wrap width
// and most lines (for the height fit) and the home folder for "~".
struct PasteTarget {
  termui::TextArea* textarea = nullptr;
  PastedTextState* pastes = nullptr;
  ImageState* images = nullptr;
  int wrap_width = 0;
  int max_lines = 0;
  std::string_view home;
};

// Inserts one piece of pasted text; returns the clipboard read for a blank
// paste, else an empty command. An image file pasted into a box with images
// off is typed in as text.
termui::Cmd InsertPastedText(const PasteTarget& target, std::string_view text);

// Display lines of `text` (logical lines wrapped at `wrap_width` as the
// text area wraps them; 1 for an empty text), clamped to 1..max_lines.
int EditorDisplayLines(std::string_view text, int wrap_width, int max_lines);

// Sets the widget's height to the display lines of its text at
// `wrap_width`, clamped to 1..max_lines, and lets its viewport follow.
void FitTextareaHeight(termui::TextArea& textarea, int wrap_width, int max_lines);

// Increments `*gen` and returns a kPasteBurstTick timer delivering
// PasteBurstFlushMsg with the new value.
termui::Cmd PasteBurstTickCmd(uint64_t* gen);

// The timer's flush: a burst due goes through InsertPastedText, a released
// character is typed in.
termui::Cmd FlushPasteBurst(const PasteTarget& target, PasteBurst* burst,
                            std::chrono::steady_clock::time_point now);

// A key through the detector: (command, handled). Not handled without a
// detector, for a non-key message and for a bracketed paste.
std::pair<termui::Cmd, bool> HandlePasteBurst(const PasteTarget& target, PasteBurst* burst,
                                              uint64_t* gen, const termui::Msg& msg,
                                              std::chrono::steady_clock::time_point now);

}  // namespace zedod::cli::tui::core
