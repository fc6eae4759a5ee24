/*
 * Rewrites and compares paths purely as text. Clean is the foundation: JoinElements and Dir pass
 * their result through it, and Rel cleans both of its inputs so that it can compare them element
 * by element. Base, Ext and IsAbs work on the text as given.
 */
#include "base/path.h"

#include <algorithm>

namespace zedod::base::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[:dotdot] may hold leading ".." elements that a later ".." must not
  // remove.
  size_t dotdot = 0;
  // Counting the leading slash as protected keeps ".." from removing it, so "/../abc" gives
  // "/abc".
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;  // empty element
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;  // "." element
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;  // ".." element: remove the last element written, if any
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last element and drops that slash too: "abc/def" is
        // cut at 3, leaving "abc". In "/abc" the scan stops at dotdot, 1, so "/" remains.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing is left to remove, so the ".." is kept and dotdot moves past it; for "../.." it
        // goes from 2 to 5.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The separator goes before an element, not after it, which is why no trailing slash is
      // left.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinElements(std::span<const std::string_view> elements) {
  // Leading empty elements are skipped because joining "" and "b" would otherwise give "/b", a
  // rooted path. Later empty ones only double a slash, which Clean removes.
  const auto first =
      std::find_if(elements.begin(), elements.end(), [](std::string_view e) { return !e.empty(); });
  if (first == elements.end()) return "";
  std::string joined;
  for (auto it = first; it != elements.end(); ++it) {
    if (it != first) joined.push_back('/');
    joined += *it;
  }
  return Clean(joined);
}

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = Clean(base_path);
  const std::string targ = Clean(target_path);
  // The loop below relies on this return: equal paths would never reach a differing element.
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();

  const auto cannot = [&] {
    return Fail(Errorf("Rel: can't make {} relative to {}", target_path, base_path));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cannot();

  // Position base[b0:bi] and targ[t0:ti] at the first elements that differ.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Whole elements are compared, so "ab/cd" and "ab/cde" part at the second element, not after
    // "ab/cd".
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Checking one element is enough, since a cleaned path has ".." only at its front.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 == bl) return targ.substr(t0);

  // Elements of base remain: go up past each of them before going down.
  const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
  // There is one more element than there are slashes: from "a/b/c" to "a/c/d", "b/c" remains with
  // one slash, giving "../.." and then "/c/d".
  std::string rel = "..";
  for (std::ptrdiff_t i = 0; i < seps; ++i) rel += "/..";
  if (t0 != tl) {
    rel.push_back('/');
    rel += std::string_view(targ).substr(t0);
  }
  return rel;
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  // The empty input has already returned, so an empty rest here means that `p` held only slashes.
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Dir(std::string_view p) {
  const size_t slash = p.rfind('/');
  // The slash is kept in the cut so that "/foo" gives "/" and not an empty text, which Clean would
  // turn into ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string Ext(std::string_view p) {
  // Stopping at the slash keeps a dot in a folder name out: "a.dir/b" has no extension.
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return p.starts_with('/'); }

}  // namespace zedod::base::path
