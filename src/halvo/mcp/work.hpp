#pragma once
// What the work of one request has at hand on its thread: its call (origin,
// id, sink), its context, the Service bound to the configuration read once
// for it, its era, and what the server keeps across requests.

#include <memory>

#include "halvo/base/context.hpp"
#include "halvo/mcp/approval_lapses.hpp"
#include "halvo/mcp/calls.hpp"
#include "halvo/mcp/eras.hpp"
#include "halvo/mcp/host_requests.hpp"
#include "halvo/mcp/task_state.hpp"
#include "halvo/service.hpp"

namespace halvo::mcp {

// Process-wide and shared by every origin: the calls, the server's own
// requests to its peers, and the notes that only spare the service work.
struct Shared {
  CallTable& calls;
  HostRequests& asked;
  ApprovalNotes& notes;
  ConfirmResends& resends;
  ApprovalLapses& lapses;  // the approvals asked here, stopped when they lapse
  TaskTurns& turns;        // one answer at a time per task
};

struct Work {
  const std::shared_ptr<Call>& call;
  const Context& ctx;
  const Service& service;
  const Era& era;
  Shared& shared;
};

}  // namespace halvo::mcp
