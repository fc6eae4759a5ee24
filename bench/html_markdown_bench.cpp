// HTML-to-Markdown throughput: a large article-like page (headings,
// paragraphs with links and emphasis, lists, tables, code, scripts and
// styles) converted as WebFetch converts a fetched page, printed in MB/s
// beside the goal. The goal: the largest page WebFetch downloads (10 MiB)
// converted within 5 seconds. Nearly all of the time is gumbo's parse.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "tool/coretool/html_markdown.h"
#include "smoke.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ArticlePage(size_t target_bytes) {
  std::string page =
      "<!DOCTYPE html><html><head><title>Benchmark article</title>"
      "<style>body{font-family:sans-serif}</style><script>var x = 1;</script></head><body>";
  for (int section = 0; page.size() < target_bytes; ++section) {
    const std::string n = std::to_string(section);
    page += "<h2>Section " + n + "</h2>";
    page += "<div class=\"content\"><p>This is paragraph " + n +
            " with <a href=\"https://example.com/page/" + n +
            "\">a link</a>, some <strong>bold</strong> and <em>emphasised</em> words, "
            "&amp; entities like &lt;tags&gt; and &nbsp;spaces.</p>";
    page +=
        "<ul><li>First point</li><li>Second point with <code>code()</code></li>"
        "<li>Third<ol><li>nested one</li><li>nested two</li></ol></li></ul>";
    page += "<table><tr><th>Key</th><th>Value</th></tr><tr><td>alpha</td><td>" + n +
            "</td></tr><tr><td>beta</td><td>2</td></tr></table>";
    page += "<pre><code>for (int i = 0; i &lt; n; ++i) {\n  run(i);\n}\n</code></pre>";
    page += "<blockquote>A quoted remark.</blockquote><script>track(" + n + ");</script></div>";
  }
  page += "</body></html>";
  return page;
}

}  // namespace

int main() {
  for (size_t mib : {1, 10}) {
    const std::string page = ArticlePage(zedod::bench::SmokeOr(mib << 20, mib << 12));
    double best = 1e300;
    size_t out_bytes = 0;
    for (int run = 0; run < zedod::bench::SmokeOr(5, 1); ++run) {
      const auto start = Clock::now();
      out_bytes = zedod::tool::coretool::HtmlToMarkdown(page).size();
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double mb = static_cast<double>(page.size()) / 1e6;
    std::printf(
        "HTML to Markdown, %zu MiB page: %8.1f MB/s (%.0f ms)   goal >= 2 MB/s   (%zu bytes "
        "out)\n",
        mib, mb / best, best * 1e3, out_bytes);
  }
  return 0;
}
