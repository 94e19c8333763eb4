#pragma once
// The service's REST records, and their decoding from an answer's body in
// the envelope {"message", "data"}. The body is decoded as it arrives, chunk
// by chunk, keeping only what the records read.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/base/error.hpp"
#include "halvo/jsonio.hpp"

namespace halvo {

template <class T>
struct Response {
  std::string Message;  // decoded, never consulted
  T Data{};
};

struct User {
  std::string ID;
};

struct DeviceSettings {
  std::string PlanConfirmation;
  std::string UsePlan;
  bool operator==(const DeviceSettings&) const = default;
};

struct Device {
  std::string Code;
  std::string Name;
  std::string DeviceName;
  bool IsOnline = false;
  std::string Status;
  std::string ExecutionStatus;
  DeviceSettings Settings;
  bool operator==(const Device&) const = default;
};

struct CreateTaskRequest {
  std::string Command;
  std::string DeviceID;
  bool EnablePlan = false;
  std::string Mode;
  std::string Source;
};

struct CreateTaskData {
  std::string ID;
  std::string ChatHistoryID;
};

struct History {
  std::string ID;
  // The last entry of the history as decoded from an answer (an object, or
  // null), the only one its readers look at; empty when the history has
  // none. The entries before it are read and dropped, so memory does not
  // grow with their number.
  std::vector<json::Value> Content;
};

// Decodes one answer's body into its envelope as the body arrives. Keys match
// their fields exactly or else in any letter case and apply in document
// order; unknown keys are skipped whatever they hold; a null leaves a field
// as it is (and empties a list); a value of the wrong kind, malformed JSON,
// an empty body and text after the value fail. Defined for T = User,
// std::vector<Device>, CreateTaskData and History.
template <class T>
class ResponseDecoder {
 public:
  ResponseDecoder();
  ~ResponseDecoder();
  ResponseDecoder(ResponseDecoder&&) noexcept;
  ResponseDecoder& operator=(ResponseDecoder&&) noexcept;

  // A chunk of the body. An error means the body is already known to be bad;
  // from then on every write returns it at once, without reading.
  [[nodiscard]] MaybeError write(std::string_view chunk);
  // The end of the body: the envelope, or the body's error. Call once.
  [[nodiscard]] Result<Response<T>> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

extern template class ResponseDecoder<User>;
extern template class ResponseDecoder<std::vector<Device>>;
extern template class ResponseDecoder<CreateTaskData>;
extern template class ResponseDecoder<History>;

// A whole body at once.
[[nodiscard]] Result<Response<User>> decodeUserResponse(std::string_view body);
[[nodiscard]] Result<Response<std::vector<Device>>> decodeDevicesResponse(std::string_view body);
[[nodiscard]] Result<Response<CreateTaskData>> decodeCreateTaskResponse(std::string_view body);
[[nodiscard]] Result<Response<History>> decodeHistoryResponse(std::string_view body);

}  // namespace halvo
