#pragma once

#include <string>
#include <string_view>

#include "halvo/base/error.hpp"

namespace halvo {

// Trimmed and lower-cased; empty becomes "ultra", "quick" becomes "execute";
// "ultra", "execute" and "process" stay; anything else is an error.
[[nodiscard]] Result<std::string> normalizeMode(std::string_view raw);

}  // namespace halvo
