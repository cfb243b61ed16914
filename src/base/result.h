#pragma once

#include <expected>

#include "base/error.h"

namespace inkrelay::base {

// A value or the error that prevented it.
template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace inkrelay::base
