/*
 * Tests FlagSet parsing, errors, help and usage text against a fixed set of one flag of each kind.
 * Parse builds a fresh FlagSet writing to a string stream, parses the arguments, and returns the
 * bound values, the error, the arguments left over and everything printed. Expected values come
 * from With, which changes kDefaults only where a case differs. The tests cover accepted syntax,
 * where parsing stops, error text followed by usage, help requests, usage layout, and the process
 * dying on a bad definition.
 */
#include "base/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace inkrelay::base {
namespace {

using namespace std::chrono_literals;

// Holds one field per flag Parse defines; the defaulted == lets one EXPECT_EQ compare a whole
// parse.
struct Values {
  std::string listen;
  bool version = false;
  bool quiet = false;
  int64_t maxBytes = 0;
  uint64_t minFreeBytes = 0;
  std::chrono::nanoseconds ttl{};
  bool operator==(const Values&) const = default;
};

// Found by googletest through argument-dependent lookup, so failures print each field instead of
// raw bytes.
void PrintTo(const Values& v, std::ostream* os) {
  *os << "{listen=" << v.listen << " version=" << v.version << " q=" << v.quiet
      << " max-bytes=" << v.maxBytes << " min-free-bytes=" << v.minFreeBytes
      << " ttl=" << v.ttl.count() << "ns}";
}

// Must match the defaults passed in Parse, in Values' field order, or every case that expects
// untouched fields fails.
const Values kDefaults{"0.0.0.0:8181", false, true, 524288000, 67108864, 1h};

// The usage Parse's flag set prints, in registration order: the one-letter bool q keeps its help
// on the same line after a tab, and a false default is not shown.
constexpr std::string_view kUsage =
    "Usage of inkrelayd:\n"
    "  -listen string\n"
    "    \tHTTP listen address (default \"0.0.0.0:8181\")\n"
    "  -version\n"
    "    \tprint version and exit\n"
    "  -q\tquiet output (default true)\n"
    "  -max-bytes int\n"
    "    \tmaximum bytes per file (default 524288000)\n"
    "  -min-free-bytes uint\n"
    "    \tminimum free bytes retained after a known-length upload (default 67108864)\n"
    "  -ttl duration\n"
    "    \tsession lifetime (default 1h0m0s)\n";

// A parse of args against a small set of flags of each kind.
struct Parsed {
  Values values;
  Error err;
  std::vector<std::string> rest;
  std::string output;
};

// A new FlagSet per call keeps values and output from leaking between cases; Args is read only
// after Parse has run.
Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  std::ostringstream output;
  FlagSet flags("inkrelayd", output);
  flags.StringVar(&p.values.listen, "listen", "0.0.0.0:8181", "HTTP listen address");
  flags.BoolVar(&p.values.version, "version", false, "print version and exit");
  flags.BoolVar(&p.values.quiet, "q", true, "quiet output");
  flags.Int64Var(&p.values.maxBytes, "max-bytes", 524288000, "maximum bytes per file");
  flags.Uint64Var(&p.values.minFreeBytes, "min-free-bytes", 67108864,
                  "minimum free bytes retained after a known-length upload");
  flags.DurationVar(&p.values.ttl, "ttl", 1h, "session lifetime");
  p.err = flags.Parse(args);
  p.rest = flags.Args();
  p.output = output.str();
  return p;
}

// Copies kDefaults before applying change, so a case names only the fields it expects to differ.
Values With(auto change) {
  Values v = kDefaults;
  change(v);
  return v;
}

TEST(FlagSetTest, ParsesEverySyntaxForm) {
  struct Case {
    std::vector<std::string> args;
    Values want;
  };
  // Examples: "-listen -version" binds the text "-version" because a string flag takes the next
  // argument whatever it looks like; "017" is octal, giving 15; "+0x1F" gives 31; "-1_000" allows
  // underscores between digits; with two -ttl the later 250ms wins.
  const Case cases[] = {
      {{}, kDefaults},
      {{"-listen", "127.0.0.1:1"}, With([](Values& v) { v.listen = "127.0.0.1:1"; })},
      {{"--listen=127.0.0.1:2"}, With([](Values& v) { v.listen = "127.0.0.1:2"; })},
      {{"-listen="}, With([](Values& v) { v.listen = ""; })},
      {{"-listen=a=b"}, With([](Values& v) { v.listen = "a=b"; })},
      {{"-listen", "-version"}, With([](Values& v) { v.listen = "-version"; })},
      {{"-version"}, With([](Values& v) { v.version = true; })},
      {{"--version=T"}, With([](Values& v) { v.version = true; })},
      {{"-version=1", "-q=FALSE"}, With([](Values& v) { v.version = true, v.quiet = false; })},
      {{"-q=f"}, With([](Values& v) { v.quiet = false; })},
      {{"-max-bytes", "-5"}, With([](Values& v) { v.maxBytes = -5; })},
      {{"-max-bytes=+0x1F"}, With([](Values& v) { v.maxBytes = 31; })},
      {{"-max-bytes=017"}, With([](Values& v) { v.maxBytes = 15; })},
      {{"-max-bytes=0o17"}, With([](Values& v) { v.maxBytes = 15; })},
      {{"-max-bytes=0b101"}, With([](Values& v) { v.maxBytes = 5; })},
      {{"-max-bytes=-1_000"}, With([](Values& v) { v.maxBytes = -1000; })},
      {{"-max-bytes=0"}, With([](Values& v) { v.maxBytes = 0; })},
      {{"-max-bytes=-9223372036854775808"}, With([](Values& v) { v.maxBytes = INT64_MIN; })},
      {{"-min-free-bytes=18446744073709551615"},
       With([](Values& v) { v.minFreeBytes = UINT64_MAX; })},
      {{"-ttl", "1h30m"}, With([](Values& v) { v.ttl = 90min; })},
      {{"-ttl=0"}, With([](Values& v) { v.ttl = 0s; })},
      {{"-ttl=1s", "--ttl=250ms"}, With([](Values& v) { v.ttl = 250ms; })},
  };
  // Every case here must parse without error, consume all arguments and print nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Parsed p = Parse(c.args);
    ASSERT_FALSE(p.err) << p.err;
    EXPECT_EQ(p.values, c.want);
    EXPECT_EQ(p.rest, std::vector<std::string>{});
    EXPECT_EQ(p.output, "");
  }
}

// Parsing stops at the first argument that is not a flag, at "-" or "", and at "--", which alone
// is consumed; a second "--" is left as an ordinary argument.
TEST(FlagSetTest, StopsAtTheFirstNonFlag) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"run", "-version"}, {"run", "-version"}},
      {{"-version", "false"}, {"false"}},  // a bool never takes the next argument
      {{"-version", "-", "-q=false"}, {"-", "-q=false"}},
      {{"-version", "", "-q=false"}, {"", "-q=false"}},
      {{"-version", "--", "-q=false"}, {"-q=false"}},
      {{"-version", "--", "--"}, {"--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Parsed p = Parse(c.args);
    ASSERT_FALSE(p.err) << p.err;
    // version is set only when the first argument is "-version"; with "run" first nothing is
    // parsed.
    EXPECT_EQ(p.values, With([&](Values& v) { v.version = c.args[0] == "-version"; }));
    EXPECT_EQ(p.rest, c.rest);
  }
}

// Each failure prints its message, a newline and then the whole usage, and is not reported as a
// help request.
TEST(FlagSetTest, ErrorsPrintTheMessageThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string_view want;
  };
  // Syntax errors give "parse error" and overflow gives "value out of range": "08" is refused as
  // octal, "1__0" and "_1" because an underscore must sit between digits, and 9223372036854775808
  // is one past the largest int64.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1", "-version"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-version", "--ttl"}, "flag needs an argument: -ttl"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-version=x"}, R"(invalid boolean value "x" for -version: parse error)"},
      {{"-q=yes"}, R"(invalid boolean value "yes" for -q: parse error)"},
      {{"-version="}, R"(invalid boolean value "" for -version: parse error)"},
      {{"-max-bytes", "abc"}, R"(invalid value "abc" for flag -max-bytes: parse error)"},
      {{"-max-bytes="}, R"(invalid value "" for flag -max-bytes: parse error)"},
      {{"-max-bytes=08"}, R"(invalid value "08" for flag -max-bytes: parse error)"},
      {{"-max-bytes=1__0"}, R"(invalid value "1__0" for flag -max-bytes: parse error)"},
      {{"-max-bytes=_1"}, R"(invalid value "_1" for flag -max-bytes: parse error)"},
      {{"-max-bytes=1.5"}, R"(invalid value "1.5" for flag -max-bytes: parse error)"},
      {{"-max-bytes=5\n"}, R"(invalid value "5\n" for flag -max-bytes: parse error)"},
      {{"-max-bytes=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -max-bytes: value out of range)"},
      {{"-max-bytes=-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -max-bytes: value out of range)"},
      {{"-min-free-bytes=-1"}, R"(invalid value "-1" for flag -min-free-bytes: parse error)"},
      {{"-min-free-bytes=18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -min-free-bytes: value out of range)"},
      {{"-ttl=5"}, R"(invalid value "5" for flag -ttl: parse error)"},
      {{"-ttl", "1d"}, R"(invalid value "1d" for flag -ttl: parse error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Parsed p = Parse(c.args);
    ASSERT_TRUE(p.err);
    // Keeps real errors apart from help, which callers handle differently.
    EXPECT_FALSE(p.err.Is(kHelpRequested));
    EXPECT_EQ(p.err.text(), c.want);
    EXPECT_EQ(p.output, std::string(c.want) + "\n" + std::string(kUsage));
  }
}

// Each spelling, including the bool form "--h=1", stops parsing with kHelpRequested and prints the
// usage with no message, though the arguments after it would be valid.
TEST(FlagSetTest, HelpPrintsOnlyTheUsage) {
  for (const char* arg : {"-h", "-help", "--help", "--h=1"}) {
    SCOPED_TRACE(arg);
    const Parsed p = Parse({"-version", arg, "-q=false"});
    EXPECT_TRUE(p.err.Is(kHelpRequested));
    EXPECT_EQ(p.output, kUsage);
  }

  // A program that defines h itself gets an ordinary flag.
  std::ostringstream output;
  // Once h is defined, "-h" sets that bool and returns no error, while "-help" still asks for
  // help.
  FlagSet flags("prog", output);
  bool h = false;
  flags.BoolVar(&h, "h", false, "hosts");
  EXPECT_FALSE(flags.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(h);
  EXPECT_TRUE(flags.Parse(std::vector<std::string>{"-help"}).Is(kHelpRequested));
}

// Program name is printed as given. A backquoted word in the help becomes the type name with its
// quotes removed; one-letter bools share the line with their help; each help line starts with four
// spaces and a tab. Defaults are shown with escapes and quotes for strings and like "5s" for
// durations, while zero values are left out.
TEST(FlagSetTest, UsageListsTypesHelpAndNonZeroDefaults) {
  std::ostringstream output;
  FlagSet flags("/mnt/onboard/.adds/inkrelay/bin/inkrelayd", output);
  std::string s1, s2, s3;
  bool b1 = false, b2 = false;
  int64_t i1 = 0;
  uint64_t u1 = 0;
  std::chrono::nanoseconds d1{}, d2{};
  flags.StringVar(&s1, "pairing-endpoint", "", "optional HTTPS pairing service");
  flags.StringVar(&s2, "o", "", "write the image to `file`");
  flags.StringVar(&s3, "name", "书 \"x\"\n", "display name");
  flags.BoolVar(&b1, "x", false, "one letter");
  flags.BoolVar(&b2, "color", true, "first line\nsecond `when`");
  flags.Int64Var(&i1, "offset", -1, "signed");
  flags.Uint64Var(&u1, "count", 0, "unsigned");
  flags.DurationVar(&d1, "completion-grace", 5s, "delay before shutdown after a completed batch");
  flags.DurationVar(&d2, "network-wait", 0s, "maximum time to wait");
  flags.PrintUsage();
  EXPECT_EQ(output.str(),
            "Usage of /mnt/onboard/.adds/inkrelay/bin/inkrelayd:\n"
            "  -pairing-endpoint string\n"
            "    \toptional HTTPS pairing service\n"
            "  -o file\n"
            "    \twrite the image to file\n"
            "  -name string\n"
            "    \tdisplay name (default \"书 \\\"x\\\"\\n\")\n"
            "  -x\tone letter\n"
            "  -color when\n"
            "    \tfirst line\n"
            "    \tsecond when (default true)\n"
            "  -offset int\n"
            "    \tsigned (default -1)\n"
            "  -count uint\n"
            "    \tunsigned\n"
            "  -completion-grace duration\n"
            "    \tdelay before shutdown after a completed batch (default 5s)\n"
            "  -network-wait duration\n"
            "    \tmaximum time to wait\n");
}

// Redefining a name kills the process with a message naming the program, and so does a name
// starting with "-".
TEST(FlagSetDeathTest, RedefinitionIsABug) {
  std::ostringstream output;
  FlagSet flags("prog", output);
  bool b = false;
  flags.BoolVar(&b, "version", false, "");
  EXPECT_DEATH(flags.BoolVar(&b, "version", false, ""), "prog flag redefined: version");
  EXPECT_DEATH(flags.BoolVar(&b, "-v", false, ""), "flag \"-v\" begins with -");
}

}  // namespace
}  // namespace inkrelay::base
