// Text put into an HTML page (the pages the local sign-in callbacks answer
// the browser with). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zedod::base {

// `s` as the text or an attribute value of an HTML page, as Go's
// template.HTMLEscapeString writes it: & ' < > " become &amp; &#39; &lt; &gt;
// &#34;, a NUL byte becomes U+FFFD, and every other byte (invalid UTF-8
// included) stays as it is.
std::string EscapeHTML(std::string_view s);

}  // namespace zedod::base
