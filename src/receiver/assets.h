#pragma once

#include <optional>
#include <string_view>

namespace inkrelay::receiver {

// The browser client's files, built into the executable from web/: a
// read-only tree addressed by the path inside that directory ("index.html").
// nullopt when no such file was embedded.
std::optional<std::string_view> EmbeddedAsset(std::string_view name);

}  // namespace inkrelay::receiver
