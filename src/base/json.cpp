#include "base/json.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"

namespace inkrelay::base {

namespace {

// Deep enough for any document we read, shallow enough that printing or
// freeing a hostile value cannot exhaust the stack.
constexpr size_t kMaxDepth = 10000;

// Builds the value while refusing what nlohmann would let through: a member
// name repeated within one object, and nesting beyond kMaxDepth.
class StrictBuilder final : public nlohmann::json_sax<OrderedJson> {
 public:
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }  // the text parser never produces it

  bool start_object(std::size_t) override { return open(OrderedJson::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(OrderedJson::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (stack_.back()->contains(k)) {
      failure_ = Error::Text("duplicate JSON member " + Quote(k));
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // The parser checks for trailing input only once a whole value is built.
    failure_ = Error::Text(done_ ? "trailing data after JSON value" : "invalid JSON");
    return false;
  }

  OrderedJson take() { return std::move(root_); }
  Error failure() const { return failure_ ? failure_ : Error::Text("invalid JSON"); }

 private:
  // Places v where the parser is and returns where it now lives.
  OrderedJson* place(OrderedJson&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    OrderedJson& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    return &(parent[key_] = std::move(v));
  }

  bool put(OrderedJson&& v) {
    place(std::move(v));
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool open(OrderedJson&& container) {
    if (stack_.size() >= kMaxDepth) {
      failure_ = Error::Text("JSON nested too deeply");
      return false;
    }
    // Parents are not touched while a child is open, so the pointer stays valid.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  OrderedJson root_;
  std::vector<OrderedJson*> stack_;
  std::string key_;
  bool done_ = false;
  Error failure_;
};

template <typename J>
std::string dump(const J& v, int indent) {
  // Replacing invalid UTF-8 with U+FFFD instead of throwing keeps this total.
  return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Result<OrderedJson> ParseStrictJSON(std::string_view text) {
  // nlohmann skips a leading byte-order mark; a JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail(Error::Text("invalid JSON"));
  // nlohmann's lexer takes a NUL byte for the end of input. No JSON text holds
  // one (inside a string it must be escaped), so parse what comes before it and
  // treat the NUL as data the value does not account for.
  const size_t nul = text.find('\0');
  StrictBuilder builder;
  if (!OrderedJson::sax_parse(text.substr(0, nul), &builder)) return Fail(builder.failure());
  if (nul != std::string_view::npos) return Fail(Error::Text("trailing data after JSON value"));
  return builder.take();
}

Error RequireKnownMembers(const OrderedJson& v, std::initializer_list<std::string_view> allowed) {
  if (!v.is_object()) return Error::Text("JSON value is not an object");
  for (const auto& [name, member] : v.items()) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return Error::Text("unknown JSON member " + Quote(name));
    }
  }
  return {};
}

std::string CompactJSON(const OrderedJson& v) { return dump(v, -1); }
std::string CompactJSON(const Json& v) { return dump(v, -1); }
std::string IndentedJSON(const OrderedJson& v) { return dump(v, 2); }

}  // namespace inkrelay::base
