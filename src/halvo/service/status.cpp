#include "halvo/runtime.hpp"

namespace halvo {

StatusOutput Service::Status(const Context& ctx) const {
  (void)ctx;
  StatusOutput out;
  out.Error = "not implemented";
  return out;
}

DevicesOutput Service::Devices(const Context& ctx) const {
  (void)ctx;
  DevicesOutput out;
  out.Error = "not implemented";
  return out;
}

}  // namespace halvo
