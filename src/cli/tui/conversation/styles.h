// The shared styles of the conversation blocks, built once and never
// changed; safe to read from any thread. Blocks copy a style before adding a
// width.
#pragma once

#include "platform/termui/style.h"

namespace zedod::cli::tui::conversation {

struct Styles {
  platform::termui::Style process_title;
  platform::termui::Style process_command;
  platform::termui::Style muted;
  platform::termui::Style muted_italic;
  platform::termui::Style local_command;
  platform::termui::Style error;
  platform::termui::Style done_dot;
  platform::termui::Style failed_dot;  // a call that was denied or failed
  platform::termui::Style pending_dot;
  platform::termui::Style output;
  platform::termui::Style hint;
  platform::termui::Style spinner;
  platform::termui::Style progress_filled;
  platform::termui::Style task_text;
  platform::termui::Style task_done;
  platform::termui::Style progress_empty;
  platform::termui::Style indent;
  platform::termui::Style thinking;
  platform::termui::Style sub_agent;
  platform::termui::Style user_input;
  platform::termui::Style attachment;
};

const Styles& SharedStyles();

}  // namespace zedod::cli::tui::conversation
