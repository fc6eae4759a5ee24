// The one form in which a file name is shown to the model, and the way back.
// A path is shown as it is unless it holds a control character (a byte below
// 0x20, DEL, or U+0080 to U+009F), bytes that are not UTF-8, or a double quote
// at its start or just after a "/": such a path would be misread (a newline
// splits a listing, an invalid byte turns into U+FFFD on the way to the model,
// a crafted name can look like another path). Then it is shown whole in double
// quotes with C escapes: \" \\ \t \n \r, and \xHH for any other byte of a
// control character or of an invalid sequence ("new\nline.txt",
// "bad\xffname.txt"). Every other path, a backslash in it included, keeps its
// bytes, and no two paths are shown alike.
//
// The file tools read a path the model gives through PathFromShown, so the
// model can hand back what it was shown, alone or after the folder it joined
// it to. Pure functions; any thread. Used by the search tools (showing) and by
// the file tools and checkpoints (reading back).
#pragma once

#include <string>
#include <string_view>

namespace zedod::base {

// `path` as the model is shown it.
std::string ShowPath(std::string_view path);

// The path that `text` names: when `text`, or its part after some "/", is the
// quoted form exactly as ShowPath writes it (no other escapes, no needless
// quoting, no NUL), the text before that part followed by the unquoted path;
// otherwise `text` itself. A name whose own bytes read like a quoted form is
// shown quoted once more, so it is reached through that form.
std::string PathFromShown(std::string_view text);

}  // namespace zedod::base
