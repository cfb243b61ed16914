/*
 * Implements the flag parser: each definition appends a Flag that points at the caller's variable
 * through a variant and records its default as text. Parse walks the arguments, looks flags up by
 * name and hands the value text to Flag::set, which parses it by kind; integers go through
 * parseUint, with parseInt adding the sign and signed range. Failures go through fail, which
 * prints the message and the usage listing before returning the error.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/time_text.h"
#include "base/text.h"

namespace inkrelay::base {
namespace {

// Why a value was refused; the texts are part of the parser's messages.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Setting bit 0x20 folds ASCII capitals to lower case and leaves digits and lower-case letters
// alone; other characters may change but are only compared with letter ranges afterwards.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoreOK(std::string_view s) {
  // Tracks the last character class: an underscore must follow a digit or base prefix and be
  // followed by a digit, and the text may not end on one. Example: "1_000" and "0x_ff" pass; "_1",
  // "1__0" and "1_" fail.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct ParsedUint {
  uint64_t value = 0;
  std::string_view error;  // empty, kParseError or kRangeError
};

// An unsigned Go integer literal: decimal, 0x hex, 0o or leading-0 octal,
// 0b binary, with underscores between digits.
ParsedUint parseUint(std::string_view s) {
  if (s.empty()) return {0, kParseError};
  const std::string_view whole = s;
  unsigned base = 10;
  // A base prefix needs at least one character after it; otherwise a leading 0 means octal from
  // the next character, so "0" gives 0 while "0x" and "08" fail the digit check.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = UINT64_MAX;
  // n >= cutoff means n * base would pass UINT64_MAX; the addition is checked by wraparound below.
  // Example, base 10: cutoff is 1844674407370955162, so n = 1844674407370955161 still multiplies
  // to 18446744073709551610, and adding 6 would wrap, caught by next < n.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return {0, kParseError};
    }
    if (digit >= base) return {0, kParseError};
    // A range error stops the scan at once, so later bad characters or underscores are never
    // checked.
    if (n >= cutoff) return {kMax, kRangeError};
    n *= base;
    const uint64_t next = n + digit;
    if (next < n) return {kMax, kRangeError};
    n = next;
  }
  if (underscores && !underscoreOK(whole)) return {0, kParseError};
  return {n, {}};
}

struct ParsedInt {
  int64_t value = 0;
  std::string_view error;
};

ParsedInt parseInt(std::string_view s) {
  if (s.empty()) return {0, kParseError};
  bool neg = false;
  // Only one sign is taken; "+-5" leaves "-5", which parseUint refuses, and a lone sign leaves an
  // empty text, also a parse error.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only parse errors return here: a range error arrives as UINT64_MAX, which the checks below
  // turn into the signed limit for the sign.
  const ParsedUint u = parseUint(s);
  if (u.error == kParseError) return {0, kParseError};
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && u.value >= kCutoff) return {INT64_MAX, kRangeError};
  // The negative side allows exactly 2^63: 0 - 2^63 in uint64_t is 2^63, which converts to
  // INT64_MIN. Example: "-9223372036854775808" parses, while "9223372036854775808" gives INT64_MAX
  // with a range error.
  if (neg && u.value > kCutoff) return {INT64_MIN, kRangeError};
  return {neg ? static_cast<int64_t>(0 - u.value) : static_cast<int64_t>(u.value), {}};
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) return false;
  }
  return std::nullopt;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string_view::npos;
       start = pos + from.size()) {
    out.append(s.substr(start, pos - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

struct FlagSet::Flag {
  // The type words and zero texts below follow the order of these alternatives.
  using Target = std::variant<std::string*, bool*, int64_t*, uint64_t*, std::chrono::nanoseconds*>;

  std::string name;
  std::string usage;
  Target target;
  std::string defaultText;  // the default as the listing prints it

  bool isBool() const { return std::holds_alternative<bool*>(target); }

  // Stores the value, or returns why it was refused.
  std::string_view set(std::string_view value) const {
    // Each branch parses before writing, so a refused value leaves the caller's variable
    // unchanged; a string is never refused.
    if (auto* p = std::get_if<std::string*>(&target)) {
      **p = std::string(value);
    } else if (auto* p = std::get_if<bool*>(&target)) {
      const auto b = parseBool(value);
      if (!b) return kParseError;
      **p = *b;
    } else if (auto* p = std::get_if<int64_t*>(&target)) {
      const ParsedInt n = parseInt(value);
      if (!n.error.empty()) return n.error;
      **p = n.value;
    } else if (auto* p = std::get_if<uint64_t*>(&target)) {
      const ParsedUint n = parseUint(value);
      if (!n.error.empty()) return n.error;
      **p = n.value;
    } else if (auto* p = std::get_if<std::chrono::nanoseconds*>(&target)) {
      const auto d = ParseDuration(value);
      if (!d) return kParseError;
      **p = *d;
    }
    return {};
  }

  // The type word of the listing: a `quoted` word of the help text, else the
  // kind ("string", "int", "uint", "duration"; none for bools). The help text
  // loses the back quotes.
  std::pair<std::string, std::string> unquoteUsage() const {
    // Only the first pair of back quotes counts; a lone back quote leaves the help as it is and
    // the kind's word is used. Example: "listen `addr`" gives the word "addr" and the help "listen
    // addr".
    const size_t open = usage.find('`');
    if (open != std::string::npos) {
      const size_t close = usage.find('`', open + 1);
      if (close != std::string::npos) {
        std::string word = usage.substr(open + 1, close - open - 1);
        return {word, usage.substr(0, open) + word + usage.substr(close + 1)};
      }
    }
    static constexpr const char* kTypeWords[] = {"string", "", "int", "uint", "duration"};
    return {kTypeWords[target.index()], usage};
  }

  bool defaultIsZero() const {
    static constexpr const char* kZeroTexts[] = {"", "false", "0", "0", "0s"};
    // Compares the recorded default text, so an int defaulting to 0 or a bool defaulting to false
    // prints no default.
    return defaultText == kZeroTexts[target.index()];
  }
};

FlagSet::FlagSet(std::string program, std::ostream& output)
    : program_(std::move(program)), output_(output) {}

FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::define(std::string_view name, std::string_view usage) {
  std::string problem;
  if (name.starts_with('-')) {
    problem = fmt::format("flag {} begins with -", Quote(name));
  } else if (name.find('=') != std::string_view::npos) {
    problem = fmt::format("flag {} contains =", Quote(name));
  } else if (find(name) != nullptr) {
    problem = fmt::format("{} flag redefined: {}", program_, name);
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  // emplace_back may reallocate, so the returned reference is valid only until the next
  // definition; each Var method uses it at once.
  Flag& flag = flags_.emplace_back();
  flag.name = std::string(name);
  flag.usage = std::string(usage);
  return flag;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string value,
                        std::string_view usage) {
  Flag& flag = define(name, usage);
  flag.target = p;
  flag.defaultText = value;
  *p = std::move(value);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  Flag& flag = define(name, usage);
  flag.target = p;
  flag.defaultText = value ? "true" : "false";
  *p = value;
}

void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  Flag& flag = define(name, usage);
  flag.target = p;
  flag.defaultText = std::to_string(value);
  *p = value;
}

void FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t value,
                        std::string_view usage) {
  Flag& flag = define(name, usage);
  flag.target = p;
  flag.defaultText = std::to_string(value);
  *p = value;
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds value, std::string_view usage) {
  Flag& flag = define(name, usage);
  flag.target = p;
  flag.defaultText = FormatDuration(value);
  *p = value;
}

// Writes the message and the listing to output_ and returns the same text as the error.
Error FlagSet::fail(std::string message) const {
  output_ << message << '\n';
  PrintUsage();
  return Error::Text(std::move(message));
}

Error FlagSet::Parse(std::span<const std::string> args) {
  // Works on a copy so the consumed prefix can be erased on success; after a failure args_ still
  // holds every argument.
  args_.assign(args.begin(), args.end());
  size_t next = 0;
  while (next < args_.size()) {
    const std::string_view arg = args_[next];
    // Anything under two characters or without a leading dash, including a lone "-", ends the
    // flags and stays in Args().
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++next;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    ++next;

    std::optional<std::string_view> value;
    // Split at the first '=', so "-k=a=b" gives k the value "a=b" and "-n=" gives an empty value.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        PrintUsage();
        return kHelpRequested;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }

    // A bool flag never takes the next argument: "-v false" sets v to true and leaves "false" as
    // the first non-flag.
    if (flag->isBool()) {
      if (value) {
        if (auto why = flag->set(*value); !why.empty()) {
          return fail(
              fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name, why));
        }
      } else {
        flag->set("true");
      }
      continue;
    }
    std::string_view text;
    if (value) {
      text = *value;
    } else if (next < args_.size()) {
      // Taken whatever it looks like, even when it begins with a dash.
      text = args_[next++];  // the value is the next argument
    } else {
      return fail(fmt::format("flag needs an argument: -{}", name));
    }
    if (auto why = flag->set(text); !why.empty()) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(text), name, why));
    }
  }
  // Example: with bool -v and int -n, {"-v", "-n", "5", "f"} stops at "f" with next = 3, leaving
  // Args() = {"f"}.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next));
  return {};
}

void FlagSet::PrintUsage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag& flag : flags_) {
    std::string line = "  -" + flag.name;
    auto [typeWord, usage] = flag.unquoteUsage();
    // The type word is added before the length test below, so "  -x int" is too long and its help
    // moves to the next line; only "  -x", four characters, stays on one.
    if (!typeWord.empty()) line += " " + typeWord;
    // A one-letter flag without a type word keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Continuation lines of the help get the same four-space-and-tab indent.
    line += replaceAll(usage, "\n", "\n    \t");
    if (!flag.defaultIsZero()) {
      const bool isString = std::holds_alternative<std::string*>(flag.target);
      line += fmt::format(" (default {})", isString ? Quote(flag.defaultText) : flag.defaultText);
    }
    out += line + "\n";
  }
  output_ << out;
}

}  // namespace inkrelay::base
