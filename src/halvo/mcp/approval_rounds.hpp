#pragma once
// A plan the person in front of the host must approve, asked for the two ways
// a plain call can: at the stateless revision in rounds (the answer carries
// the elicitation and a signed state; the next call brings the answer and the
// state back), and on a legacy peer by a request of the server's own
// (elicitation/create) whose answer the call waits for.

#include "halvo/mcp/outcome.hpp"
#include "halvo/mcp/tool_calls.hpp"
#include "halvo/mcp/work.hpp"
#include "halvo/service.hpp"

namespace halvo::mcp {

// A run whose plan needs approval, at the stateless revision. Nothing is kept
// between rounds but what the signed state says.
Outcome approvalRounds(const Work& work, const CallParams& params);

// Asks the legacy peer of the call and waits for its answer, or for `ctx` to
// end (Pending then).
PlanVerdict askHost(const Work& work, const Context& ctx, const PlanToApprove& plan);

}  // namespace halvo::mcp
