// A component inside a panel that can take the keyboard focus (a text
// input), as the input block draws it. Panels keep their components in a
// focus ring and route keys to the focused one.
//
// UI thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/termui/msg.h"

namespace zedod::cli::tui::panel {

class FocusableComponent {
 public:
  virtual ~FocusableComponent() = default;
  virtual void Blur() = 0;
  // Rows the component wants at `width` columns.
  virtual int DesiredHeight(int width) = 0;
  virtual void Focus() = 0;
  virtual bool Focused() const = 0;
  // Unique within its panel.
  virtual std::string ID() const = 0;
  virtual std::vector<std::string> Lines(int width) = 0;
  virtual platform::termui::Cmd Update(const platform::termui::Msg& msg) = 0;
  // The line listing pending pictures, drawn above the text; empty when
  // the component holds none.
  virtual std::string PendingImagesLine() const { return {}; }
};

}  // namespace zedod::cli::tui::panel
