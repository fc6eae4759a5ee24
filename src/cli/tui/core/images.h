// Images attached to a prompt: loading one from a typed, pasted or dragged
// path, reading the system clipboard's picture, and the two conversions the
// run control uses when the prompt is sent (content blocks, base names).
//
// Called by the update loop (a submitted text that names an image file), the
// prompt box's paste handling and the clipboard command, which runs on a
// toolkit worker and posts ClipboardImageMsg. Nothing here shows anything:
// every failure is an error value.
//
// THREAD-SAFETY: plain functions; any thread. TryLoadImage never blocks on a
// pipe or device: only regular files up to kMaxImageBytes are read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/tui/core/state.h"
#include "message/message.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

// The largest image accepted, from a path or from the clipboard (5 MiB).
inline constexpr size_t kMaxImageBytes = 5242880;

// The result of a clipboard read, posted to the update loop.
struct ClipboardImageMsg {
  std::optional<PendingImage> img;
  std::optional<base::Error> err;
};

// `text` trimmed, without one pair of surrounding matching quotes, with the
// escapes a terminal adds to a dragged path undone ("\ ", "\(", "\)"), and
// with a leading "~" or "~/" replaced by `home` when it is known.
std::string CleanPath(std::string_view text, std::string_view home);
// "image/png", "image/jpeg", "image/gif" or "image/webp" by the last path
// element's extension (any case); empty for anything else.
std::string DetectMediaType(std::string_view path);
// Whether `bytes` start, after byte-order marks and white space, with the
// version line of a Git LFS pointer file.
bool IsGitLFSPointer(std::string_view bytes);

// The image file named by `text` (cleaned first), its index left 0. Errors:
// "not an image path"; the file is not a regular file; it is larger than
// kMaxImageBytes ("image too large (N bytes, max M)"); it is an unfetched
// Git LFS pointer; the read's own error.
base::Result<PendingImage> TryLoadImage(std::string_view text, std::string_view home);

// A PNG file written by a clipboard tool, as the pending image "clipboard".
base::Result<PendingImage> ReadClipboardImageFile(const std::string& path);
// The clipboard's picture as PNG through `wl-paste` (Wayland) or `xclip`
// (X11), whichever is on the PATH and has a display, with a 3 s limit; the
// error "clipboard image unavailable" when neither can be used.
base::Result<PendingImage> TryLoadClipboardImage();
// TryLoadClipboardImage on a toolkit worker, posting ClipboardImageMsg.
platform::termui::Cmd ReadClipboardImageCmd();

// One image block per image, in order.
std::vector<message::ContentBlock> PendingImagesToBlocks(const std::vector<PendingImage>& images);
// The last path element of each image's path, in order.
std::vector<std::string> PendingImageNames(const std::vector<PendingImage>& images);

}  // namespace zedod::cli::tui::core
