// Boost's assertions, in builds that keep assertions (NDEBUG builds compile
// them out). The build routes them here so that one known-false assertion of
// the HTTP parser in the Boost we build against does not stop the process.
#include <boost/version.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Boost before 1.86 asserts that a last-chunk line ("0\r\n") is followed by
// two more bytes when the parser resumes, yet a peer may send just one; the
// code after the assertion waits for the rest correctly, and 1.86 relaxes
// the assertion to match.
bool KnownFalse(std::string_view expr, std::string_view function, std::string_view file) {
#if BOOST_VERSION < 108600
  return expr == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp") &&
         function.find("::parse_chunk_header(") != std::string_view::npos;
#else
  (void)expr, (void)function, (void)file;
  return false;
#endif
}

}  // namespace

namespace boost {

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file,
                          long line) {
  if (KnownFalse(expr, function, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s.\n", file, line, function, expr,
               msg != nullptr ? ": " : "", msg != nullptr ? msg : "");
  std::abort();
}

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
