#pragma once
// Configuration resolution: the one ResolvedConfig an operation works with,
// from the built-in defaults, the best desktop state file and the environment.
// Resolved afresh by every operation.

#include <utility>

#include "halvo/base/error.hpp"
#include "halvo/resolved_config.hpp"
#include "halvo/runtime.hpp"

namespace halvo {

// Defaults, then the first state file with a token of its own (else the first
// that loads), then HALVO_TOKEN, HALVO_API_HOST, HALVO_WS_URL and
// HALVO_DEVICE_ID. Fails only when the candidate list does; the record then
// still carries the built-in defaults, without any environment applied.
[[nodiscard]] std::pair<ResolvedConfig, MaybeError> resolveConfig(const Runtime& rt);

}  // namespace halvo
