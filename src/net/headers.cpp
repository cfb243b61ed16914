/*
 * Stores HTTP header fields as an ordered vector of name and value pairs. Add stores the canonical
 * form of the name, and Get, Values, Has and Del compare names with EqualFold, so a field can be
 * found by any case of its name. Set is Del followed by Add, so the replaced field moves to the
 * end of the order.
 */
#include "net/headers.h"

#include <algorithm>
#include <cstring>

namespace inkrelay::net {

namespace {

// ASCII only: bytes from 0x80 up and all non-letters pass through unchanged, with no dependence on
// locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// A header-name character is printable ASCII other than space, DEL and the separators listed.
bool isTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// For example, "x-FOO-bar" becomes "X-Foo-Bar", while "content type" contains a space and is
// returned as given.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(),
                   [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return out;
  }
  bool start = true;
  for (char& c : out) {
    c = start ? upper(c) : lower(c);
    // Each character after a hyphen starts a new word, so "--a" becomes "--A".
    start = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.Name, name)) return f.Value;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.Name, name)) out.push_back(f.Value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& f) { return EqualFold(f.Name, name); });
}

// Because of Del then Add, Set("A", …) on fields A, B, A leaves B, A.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return EqualFold(f.Name, name); });
}

}  // namespace inkrelay::net
