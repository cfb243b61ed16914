#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace inkrelay::base {

struct Error::Node {
  std::string text;
  const Sentinel* sentinel = nullptr;
  std::optional<ApiError> api;
  int errnum = 0;
  std::shared_ptr<const Node> cause;
};

namespace {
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
  node->text = message;
  node->api = ApiError{status, std::move(code), std::move(message)};
  return Error(std::move(node));
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

bool Error::Is(const Sentinel& s) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sentinel == &s) return true;
  }
  return false;
}

const ApiError* Error::AsApi() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->api) return &*n->api;
  }
  return nullptr;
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
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  text += reason;
  auto node = std::make_shared<Error::Node>();
  node->errnum = err;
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
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->errnum != 0) return n->errnum;
  }
  return 0;
}

std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << (err ? err.text() : std::string("<ok>"));
}

void PrintTo(const Error& err, std::ostream* os) { *os << err; }

}  // namespace inkrelay::base
