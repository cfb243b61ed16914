#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace inkrelay::base {

// A fixed error that callers recognise after wrapping. Identity is the object's
// address, so declare each one once, `inline constexpr`, in its module's header.
struct Sentinel {
  std::string_view text;
};

// The HTTP answer an error carries to the browser: status, stable machine code
// and the Chinese message for the user.
struct ApiError {
  int Status = 0;
  std::string Code;
  std::string Message;
};

class Error;
Error ErrnoError(std::string_view operation, std::string_view path, int err);
int ErrnoOf(const Error& err);

// An error value; the default-constructed one means success. Copies are cheap
// and share the immutable chain. Thread-safe for concurrent reads.
class Error {
 public:
  Error() = default;
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor): sentinels read as errors.

  // A one-off error with this text.
  static Error Text(std::string text);
  // "context: cause"; Is and AsApi see through it to the cause.
  static Error Wrap(std::string_view context, Error cause);
  // "kind: detail" that still Is(kind) for the sentinels of `kind`.
  static Error Detail(Error kind, std::string_view detail);
  // An error whose text is the message and that carries an HTTP answer.
  static Error Api(int status, std::string code, std::string message);
  // An error with a text of its own over several causes, empty ones left out:
  // Is, AsApi and ErrnoOf search each cause in turn; Cause is the first.
  static Error Join(std::string text, std::initializer_list<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  // The full text; empty for success.
  const std::string& text() const;
  // True when this error or any error it wraps is the sentinel.
  bool Is(const Sentinel& s) const;
  // The first HTTP answer found along the cause chain.
  const ApiError* AsApi() const;
  // The wrapped cause, or success when there is none.
  Error Cause() const;

 private:
  struct Node;
  friend Error ErrnoError(std::string_view operation, std::string_view path, int err);
  friend int ErrnoOf(const Error& err);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Errors from errno: "<operation> <path>: <strerror>" (just the reason when both
// are empty); ENOENT also carries kNotExist.
inline constexpr Sentinel kNotExist{"file does not exist"};
Error ErrnoError(std::string_view operation, std::string_view path, int err);
Error ErrnoError(std::string_view operation, int err);
// The errno an ErrnoError was built from, or 0.
int ErrnoOf(const Error& err);

std::ostream& operator<<(std::ostream& os, const Error& err);
// GoogleTest prints errors by their text.
void PrintTo(const Error& err, std::ostream* os);

}  // namespace inkrelay::base
