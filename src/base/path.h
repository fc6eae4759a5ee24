// Lexical operations on slash-separated paths with Go's path/filepath rules on
// Unix. Nothing here touches the file system.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::base::path {

// The shortest path equivalent to `p`: repeated slashes become one, "."
// elements go, ".." elements go with the element before them, ".." at the
// start of a rooted path goes; an empty result is ".". A trailing slash
// remains only on "/".
std::string Clean(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinElements(std::span<const std::string_view> elements);

template <class... Elements>
std::string Join(const Elements&... elements) {
  const std::string_view views[] = {std::string_view(elements)...};
  return JoinElements(views);
}

// A relative path that, joined to `base`, is lexically equal to `target`.
// Fails with "Rel: can't make <target> relative to <base>" when one is
// absolute and the other not, or when it would need to know the name of a
// directory that `base` reaches through "..".
Result<std::string> Rel(std::string_view base, std::string_view target);

// The last element, after trailing slashes are removed; "." for "", "/" for a
// path of only slashes.
std::string Base(std::string_view p);

// All but the last element, cleaned; "." when there is no slash.
std::string Dir(std::string_view p);

// The extension: the suffix from the last "." in the last element; "" when
// the last element has no dot.
std::string Ext(std::string_view p);

// Whether `p` starts with "/".
bool IsAbs(std::string_view p);

}  // namespace zedod::base::path
