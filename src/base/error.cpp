/*
 * Builds errors as immutable chains of shared nodes: each constructor makes one new node whose
 * cause pointers reuse the nodes of the errors it was given, so wrapping never copies a chain. Is,
 * AsApi and ErrnoOf all search through Node::find, so the outermost matching node wins. A null
 * node means success, and every accessor checks for it first.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace inkrelay::base {

struct Error::Node {
  std::string text;
  const Sentinel* sentinel = nullptr;
  std::optional<ApiError> api;
  int errnum = 0;
  std::shared_ptr<const Node> cause;
  std::vector<std::shared_ptr<const Node>> moreCauses;  // after `cause`, from Join

  // The first node, depth first along the causes in order, that pred accepts.
  template <typename Pred>
  const Node* find(const Pred& pred) const {
    // Plain wrapping is followed by the loop; at the first node with moreCauses it recurses into
    // cause and then each extra cause in order and stops, because those recursions already cover
    // everything below. Example: Wrap over Join(a, b) tests the Wrap node, the Join node, then a's
    // chain, then b's.
    for (const Node* n = this; n != nullptr; n = n->cause.get()) {
      if (pred(*n)) return n;
      if (n->moreCauses.empty()) continue;
      if (const Node* hit = n->cause ? n->cause->find(pred) : nullptr) return hit;
      for (const auto& more : n->moreCauses) {
        if (const Node* hit = more->find(pred)) return hit;
      }
      return nullptr;
    }
    return nullptr;
  }
};

namespace {
// Returned by text() for success, so the reference it hands out stays valid.
const std::string kEmpty;
}

Error::Error(const Sentinel& s) {
  auto node = std::make_shared<Node>();
  node->text = std::string(s.text);
  node->sentinel = &s;
  node_ = std::move(node);
}

Error Error::Text(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view context, Error cause) {
  auto node = std::make_shared<Node>();
  node->text = std::string(context) + ": " + cause.text();
  node->cause = cause.node_;
  return Error(std::move(node));
}

Error Error::Detail(Error kind, std::string_view detail) {
  auto node = std::make_shared<Node>();
  node->text = kind.text() + ": " + std::string(detail);
  node->cause = kind.node_;
  return Error(std::move(node));
}

Error Error::Api(int status, std::string code, std::string message) {
  auto node = std::make_shared<Node>();
  // The text is the message alone; status and code show only through AsApi.
  node->text = message;
  node->api = ApiError{status, std::move(code), std::move(message)};
  return Error(std::move(node));
}

Error Error::Join(std::string text, std::initializer_list<Error> causes) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  // Empty causes are dropped; the first remaining one becomes cause, which Cause() returns, and
  // the rest go to moreCauses. With none left the result is still an error with only its own text.
  for (const Error& c : causes) {
    if (!c) continue;
    if (!node->cause) {
      node->cause = c.node_;
    } else {
      node->moreCauses.push_back(c.node_);
    }
  }
  return Error(std::move(node));
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

bool Error::Is(const Sentinel& s) const {
  // Identity is by address: another Sentinel with the same text never matches.
  return node_ && node_->find([&](const Node& n) { return n.sentinel == &s; });
}

const ApiError* Error::AsApi() const {
  const Node* n = node_ ? node_->find([](const Node& n) { return n.api.has_value(); }) : nullptr;
  // Points into the shared chain, valid while this Error or a copy holds it.
  return n ? &*n->api : nullptr;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

Error ErrnoError(std::string_view operation, std::string_view path, int err) {
  std::string text(operation);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  if (!text.empty()) text += ": ";
  // Lower-case like the platform's other error texts ("no such file or directory").
  std::string reason = std::strerror(err);
  // Only a lone leading capital is lowered; a reason starting with two capitals, as an acronym
  // would, is left as it is.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  text += reason;
  auto node = std::make_shared<Error::Node>();
  node->errnum = err;
  // The errno sits on the outer node for ErrnoOf; for ENOENT an extra cause node with the bare
  // reason carries kNotExist, so Is finds it while text() is unchanged.
  if (err == ENOENT) {
    // Keep the familiar text but make the error recognisable as "does not exist".
    auto cause = std::make_shared<Error::Node>();
    cause->text = reason;
    cause->sentinel = &kNotExist;
    node->cause = std::move(cause);
  }
  node->text = std::move(text);
  return Error(std::move(node));
}

Error ErrnoError(std::string_view operation, int err) { return ErrnoError(operation, {}, err); }

int ErrnoOf(const Error& err) {
  if (!err.node_) return 0;
  const Error::Node* n = err.node_->find([](const Error::Node& n) { return n.errnum != 0; });
  return n ? n->errnum : 0;
}

std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << (err ? err.text() : std::string("<ok>"));
}

void PrintTo(const Error& err, std::ostream* os) { *os << err; }

}  // namespace inkrelay::base
