// Any bytes from the terminal: the input decoder must not crash, must give
// keys whose runes are all Unicode scalar values, must release held input
// once its wait is over, and must decode the same bytes read in two pieces
// into the same text as read at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/input.h"
#include "platform/termui/keys.h"

namespace {

using zedod::platform::termui::InputDecoder;
using zedod::platform::termui::KeyMsg;
using zedod::platform::termui::Msg;

void CheckRunes(const std::vector<Msg>& msgs) {
  for (const Msg& m : msgs) {
    const KeyMsg* k = m.As<KeyMsg>();
    if (k == nullptr) continue;
    for (char32_t r : k->runes) {
      if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) std::abort();
    }
  }
}

// The keys as one text: typed characters run together, so the same typing
// read in one or in several pieces gives the same text.
std::string Typed(const std::vector<Msg>& msgs) {
  std::string text;
  for (const Msg& m : msgs) {
    if (const KeyMsg* k = m.As<KeyMsg>()) {
      using zedod::platform::termui::KeyType;
      if ((k->type == KeyType::kRunes || k->type == KeyType::kSpace) && !k->alt && !k->paste) {
        text += k->Text();
      } else {
        text += "<" + k->String() + (k->paste ? "|" + k->Text() : "") + ">";
      }
    } else if (const auto* csi = m.As<zedod::platform::termui::UnknownCsiMsg>()) {
      text += "<csi|" + csi->bytes + ">";
    } else {
      text += "<?>";
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto later = t0 + std::chrono::seconds(10);

  InputDecoder whole;
  std::vector<Msg> out;
  whole.Feed(input, t0, out);
  whole.Flush(later, out);
  CheckRunes(out);
  if (auto wait = whole.Wait(later); wait && wait->count() > 0) std::abort();

  // The same bytes in two reads a moment apart (well inside the escape wait).
  InputDecoder split;
  std::vector<Msg> parts;
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  split.Feed(input.substr(0, cut), t0, parts);
  split.Feed(input.substr(cut), t0 + std::chrono::milliseconds(1), parts);
  split.Flush(later, parts);
  CheckRunes(parts);
  if (auto wait = split.Wait(later); wait && wait->count() > 0) std::abort();
  // Several lines in one read are an unbracketed paste, so how lines arrive
  // matters; without line breaks the pieces must not.
  const bool lines = input.find_first_of("\r\n") != std::string_view::npos;
  if (!lines && Typed(parts) != Typed(out)) std::abort();
  return 0;
}
