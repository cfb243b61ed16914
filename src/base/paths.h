#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace inkrelay::base {

// Lexical path handling with Go's path/filepath semantics; links are never followed.

// filepath.Clean: "" -> ".", "a//b/../c/" -> "a/c", "/.." -> "/".
std::string CleanPath(std::string_view p);
// filepath.Rel: nullopt when target cannot be made relative to base (one
// absolute and one relative, or base has ".." elements left after cleaning).
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// filepath.Join: joins the non-empty elements with "/" and cleans.
std::string JoinPath(std::string_view a, std::string_view b);
// filepath.Dir and filepath.Base.
std::string DirPath(std::string_view p);
std::string BasePath(std::string_view p);

// True when child is parent itself or lies lexically below it. A child whose
// name merely begins with two dots ("..x") counts as contained.
bool pathContains(std::string_view parent, std::string_view child);
// pathContains either way round.
bool directoriesOverlap(std::string_view a, std::string_view b);

}  // namespace inkrelay::base
