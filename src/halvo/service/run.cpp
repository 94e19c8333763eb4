#include "halvo/service/run.hpp"

#include "halvo/base/text.hpp"
#include "halvo/service.hpp"

namespace halvo {

Result<std::string> normalizeMode(std::string_view raw) {
  std::string mode = toLower(trimView(raw));
  if (mode.empty()) return std::string("ultra");
  if (mode == "quick") return std::string("execute");
  if (mode == "ultra" || mode == "execute" || mode == "process") return mode;
  return std::unexpected(Error("mode must be one of: quick, execute, process, ultra"));
}

RunOutput Service::Run(const Context& ctx, RunRequest req) const {
  (void)ctx;
  RunOutput out;
  out.Goal = trimSpace(req.Goal);
  if (out.Goal.empty()) {
    out.Error = "goal is required";
    return out;
  }
  auto mode = normalizeMode(req.Mode);
  if (!mode) {
    out.Error = mode.error().message();
    return out;
  }
  out.Error = "not implemented";
  return out;
}

}  // namespace halvo
