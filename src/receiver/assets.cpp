#include "receiver/assets.h"

#include <cstddef>

namespace inkrelay::receiver {

// Defined by the source that the build generates from web/.
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

std::optional<std::string_view> EmbeddedAsset(std::string_view name) {
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (kEmbeddedFiles[i].name == name) return kEmbeddedFiles[i].bytes;
  }
  return std::nullopt;
}

}  // namespace inkrelay::receiver
