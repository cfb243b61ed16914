/*
 * Lexical path operations on '/'-separated strings, with no file system access. CleanPath
 * normalises a path, and RelPath, JoinPath and DirPath pass their inputs or results through it.
 * pathContains builds on RelPath, and directoriesOverlap checks containment in both directions.
 */
#include "base/paths.h"

#include <algorithm>

namespace inkrelay::base {

// Example: "a/./b/../../.." gives ".." and "/../a" gives "/a"; empty input gives ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // r reads p; dotdot marks where ".." may no longer back up past.
  size_t r = 0;
  // Past this output position only ".." elements remain, or the root slash, which a later ".."
  // must not remove.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Backs up to the previous slash but not below dotdot: "a/b" becomes "a" and "a" becomes "".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A slash goes before every element except the first.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

// Returns nullopt when only one path is rooted, or when the answer would need to climb out of a
// ".." in base. Example: base "a/b", target "a/c/d": "a" matches, "b" and "c" differ, one ".." for
// "b", then "c/d" gives "../c/d".
std::optional<std::string> RelPath(std::string_view basePath, std::string_view targetPath) {
  const std::string base0 = CleanPath(basePath);
  const std::string targ = CleanPath(targetPath);
  if (base0 == targ) return ".";
  // A base of "." is treated as empty so no element of it has to be matched.
  const std::string base = base0 == "." ? std::string() : base0;
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targRooted = !targ.empty() && targ[0] == '/';
  if (baseRooted != targRooted) return std::nullopt;

  // Walk both to their first differing element: base[b0, bi) and targ[t0, ti).
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Cannot loop forever: equal cleaned paths returned above, so some element differs.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing out of a ".." in base would need to know what lies above it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  // Each remaining base element becomes one "..", and their count is the remaining slashes plus
  // one.
  if (b0 != bl) {
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    std::string rel = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) rel += "/..";
    if (t0 != tl) {
      rel += '/';
      rel += std::string_view(targ).substr(t0);
    }
    return rel;
  }
  // base is fully matched, so what is left of the target is the answer.
  return targ.substr(t0);
}

// An empty operand is ignored, and two empty ones give "" rather than ".".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirPath(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The trailing slash is kept so a parent of "/" cleans to "/" rather than "."; "a/b" gives "a".
  return CleanPath(p.substr(0, slash + 1));
}

// Trailing slashes are ignored, and a path of only slashes gives "/".
std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// True when child equals parent or lies below it. Testing for "../" rather than ".." alone still
// counts an element like "..x" as inside.
bool pathContains(std::string_view parent, std::string_view child) {
  const std::optional<std::string> rel = RelPath(CleanPath(parent), CleanPath(child));
  if (!rel) return false;
  if (*rel == ".") return true;
  if (*rel == ".." || rel->starts_with("../") || rel->starts_with("/")) return false;
  return true;
}

// Equal paths count as overlapping.
bool directoriesOverlap(std::string_view a, std::string_view b) {
  return pathContains(a, b) || pathContains(b, a);
}

}  // namespace inkrelay::base
