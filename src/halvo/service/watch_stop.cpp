#include "halvo/base/text.hpp"
#include "halvo/service.hpp"

namespace halvo {

RunOutput Service::Watch(const Context& ctx, WatchRequest req) const {
  (void)ctx;
  RunOutput out;
  out.HistoryID = trimSpace(req.HistoryID);
  if (out.HistoryID.empty()) {
    out.Error = "history id is required";
    return out;
  }
  out.Error = "not implemented";
  return out;
}

RunOutput Service::Stop(const Context& ctx, StopRequest req) const {
  (void)ctx;
  RunOutput out;
  out.TaskID = trimSpace(req.TaskID);
  out.HistoryID = trimSpace(req.HistoryID);
  if (out.HistoryID.empty()) {
    out.Error = "history id is required";
    return out;
  }
  out.Error = "not implemented";
  return out;
}

}  // namespace halvo
