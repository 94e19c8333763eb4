#pragma once
// Which forms of an answer a client's Accept headers let the MCP endpoint
// send: one application/json body, a text/event-stream, or both. Read
// leniently, since hosts differ in what they send: only what the header
// clearly rules out is ruled out.

#include <string_view>
#include <vector>

namespace halvo::mcp {

struct AnswerForms {
  bool json = true;    // application/json
  bool stream = true;  // text/event-stream
};

// From the values of every Accept header of a request, in the order received
// (several headers count as one list). Each value is a comma-separated list
// of media ranges (`type/subtype`, `type/*`, `*/*`) with parameters; names
// are compared without regard to case. A form is admitted when the most
// specific range that matches it has a weight other than zero (`q=0`, `q=0.0`
// and so on exclude it); parameters other than the weight do not narrow a
// range. With no header, or none holding a well-formed range, both forms are
// admitted, as if nothing had been said; a malformed element is skipped.
AnswerForms acceptedForms(const std::vector<std::string_view>& values);

}  // namespace halvo::mcp
