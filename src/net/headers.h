#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace inkrelay::net {

// "content-type" → "Content-Type": the first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a character that is
// not allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct HeaderField {
  std::string Name;  // canonical form
  std::string Value;
};

// HTTP header fields: names match case-insensitively, a name may repeat and
// fields keep their order. Not thread-safe.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<HeaderField>& Fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

// ASCII case-insensitive equality, for header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace inkrelay::net
