#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace inkrelay::base {

// Parse's answer to -h or -help when the program defines neither: the usage
// listing has been printed and the program should exit with status 0.
inline constexpr Sentinel kHelpRequested{"flag: help requested"};

// A command-line flag parser with the conventions of Go's flag package, down
// to its messages and usage listing.
//
// Syntax: "-name" or "--name"; a value as "-name=value" or, except for bool
// flags, as the next argument; a bool flag is set by its bare name or takes
// "=true"/"=false" (also 1, t, T, TRUE, True and their false forms). Integers
// take Go literals (0x1f, 0o17, 017, 0b101, 1_000). Parsing stops before the
// first argument that is not a flag (and before a lone "-") and after "--".
//
// Each definition writes its default into the caller's variable at once;
// Parse overwrites the variables of the flags it meets. The variables must
// outlive the FlagSet's last Parse. Defining a name twice, or a name that
// begins with "-" or contains "=", is a bug in the program and aborts.
//
// Not thread-safe; a FlagSet is built and parsed by one thread.
class FlagSet {
 public:
  // program names the listing ("Usage of <program>:"); parse errors and the
  // listing are written to output, which must outlive the FlagSet.
  FlagSet(std::string program, std::ostream& output);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void StringVar(std::string* p, std::string_view name, std::string value, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
  // Values in the syntax of ParseDuration ("1h30m", "75s").
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage);

  // Parses the arguments that follow the program name. Returns success;
  // kHelpRequested after printing the listing (exit 0); or, for an unknown
  // flag or a bad value, the error whose text and the listing have already
  // been written to output (exit 2).
  Error Parse(std::span<const std::string> args);

  // The arguments a successful Parse left unread, from the first non-flag on.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <program>:" and one entry per flag, in the order of definition.
  void PrintUsage() const;

 private:
  struct Flag;
  Flag& define(std::string_view name, std::string_view usage);
  const Flag* find(std::string_view name) const;
  Error fail(std::string message) const;

  std::string program_;
  std::ostream& output_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace inkrelay::base
