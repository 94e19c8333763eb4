/*
 * Each record has a constant table pairing a JSON key with a function that returns a Slot for the
 * struct field. The envelope table reaches its payload through the dataSlot overload for T, and a
 * record's table may lead on to nested ones. ResponseDecoder passes chunks to one decode::Document
 * bound to the response held beside it, and finish() hands that response out. The whole-body
 * functions send their text through the same decoder as a single chunk.
 */
#include "halvo/api_records.hpp"

#include "halvo/decode.hpp"

namespace halvo {

namespace {

using decode::Field;
using decode::Slot;

// Handed to the decoder through kOptions. With got "number", path "id" and want "string" the text
// is: cannot decode number into "id" of type string.
Error wrongKind(std::string_view path, std::string_view want, std::string_view got) {
  return Error("cannot decode " + std::string(got) + " into \"" + std::string(path) + "\" of type " +
               std::string(want));
}

constexpr decode::Options kOptions{decode::Nulls::Keep, wrongKind};

// ------------------------------------------------------------ field tables

constexpr Field<User> kUserFields[] = {
    {"id", [](User& u) { return Slot::text(u.ID); }},
};

constexpr Field<DeviceSettings> kSettingsFields[] = {
    {"plan_confirmation", [](DeviceSettings& s) { return Slot::text(s.PlanConfirmation); }},
    {"use_plan", [](DeviceSettings& s) { return Slot::text(s.UsePlan); }},
};

constexpr Field<Device> kDeviceFields[] = {
    {"code", [](Device& d) { return Slot::text(d.Code); }},
    {"name", [](Device& d) { return Slot::text(d.Name); }},
    {"device_name", [](Device& d) { return Slot::text(d.DeviceName); }},
    {"is_online", [](Device& d) { return Slot::boolean(d.IsOnline); }},
    {"status", [](Device& d) { return Slot::text(d.Status); }},
    {"execution_status", [](Device& d) { return Slot::text(d.ExecutionStatus); }},
    {"settings", [](Device& d) { return Slot::record<kSettingsFields>(d.Settings); }},
};

constexpr Field<CreateTaskData> kCreateTaskFields[] = {
    {"id", [](CreateTaskData& d) { return Slot::text(d.ID); }},
    {"chat_history_id", [](CreateTaskData& d) { return Slot::text(d.ChatHistoryID); }},
};

Slot deviceSlot(Device& d) {
  return Slot::record<kDeviceFields>(d);
}

// A history entry is kept as received: a free-form object (or null).
Slot contentEntrySlot(json::Value& v) {
  return Slot::entry(v);
}

// Every reader of a history looks at its last entry only, and a long-running
// task's history grows without bound: the entries before it are read and
// dropped.
constexpr Field<History> kHistoryFields[] = {
    {"id", [](History& h) { return Slot::text(h.ID); }},
    {"content", [](History& h) { return Slot::lastOf<contentEntrySlot>(h.Content); }},
};

// The type of Response<T>::Data picks the overload, and with it the payload's table. A new T needs
// its own overload, placed above kEnvelopeFields so that the call there can find it.
Slot dataSlot(User& u) {
  return Slot::record<kUserFields>(u);
}
Slot dataSlot(std::vector<Device>& list) {
  return Slot::list<deviceSlot>(list);
}
Slot dataSlot(CreateTaskData& d) {
  return Slot::record<kCreateTaskFields>(d);
}
Slot dataSlot(History& h) {
  return Slot::record<kHistoryFields>(h);
}

template <class T>
constexpr Field<Response<T>> kEnvelopeFields[] = {
    {"message", [](Response<T>& r) { return Slot::text(r.Message); }},
    {"data", [](Response<T>& r) { return dataSlot(r.Data); }},
};

template <class T>
[[nodiscard]] Result<Response<T>> decodeWhole(std::string_view body) {
  ResponseDecoder<T> decoder;
  // A write error ends the decoding early. Without one, finish() must still be asked, since only
  // it knows that no more text follows.
  if (MaybeError err = decoder.write(body)) return std::unexpected(std::move(*err));
  return decoder.finish();
}

}  // namespace

// ------------------------------------------------------------ the decoder

template <class T>
struct ResponseDecoder<T>::State {
  // Must stay declared before document, whose initializer takes a slot on it: members are
  // constructed in declaration order.
  Response<T> response;
  decode::Document document{Slot::record<kEnvelopeFields<T>>(response), kOptions};
};

template <class T>
ResponseDecoder<T>::ResponseDecoder() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr cannot delete an incomplete type.
template <class T>
ResponseDecoder<T>::~ResponseDecoder() = default;
// Moving passes on only the pointer, so the response keeps its address and the document's slots
// stay valid. The moved-from decoder has no state and must not be written to or finished.
template <class T>
ResponseDecoder<T>::ResponseDecoder(ResponseDecoder&&) noexcept = default;
template <class T>
ResponseDecoder<T>& ResponseDecoder<T>::operator=(ResponseDecoder&&) noexcept = default;

template <class T>
MaybeError ResponseDecoder<T>::write(std::string_view chunk) {
  return state_->document.write(chunk);
}

template <class T>
Result<Response<T>> ResponseDecoder<T>::finish() {
  if (MaybeError err = state_->document.finish()) return std::unexpected(std::move(*err));
  // Moves the response out of the state, so a second call would not see the decoded values.
  return std::move(state_->response);
}

// The member bodies are visible only in this file, so a T without an instantiation here, and its
// extern declaration in the header, fails to link.
template class ResponseDecoder<User>;
template class ResponseDecoder<std::vector<Device>>;
template class ResponseDecoder<CreateTaskData>;
template class ResponseDecoder<History>;

Result<Response<User>> decodeUserResponse(std::string_view body) {
  return decodeWhole<User>(body);
}

Result<Response<std::vector<Device>>> decodeDevicesResponse(std::string_view body) {
  return decodeWhole<std::vector<Device>>(body);
}

Result<Response<CreateTaskData>> decodeCreateTaskResponse(std::string_view body) {
  return decodeWhole<CreateTaskData>(body);
}

Result<Response<History>> decodeHistoryResponse(std::string_view body) {
  return decodeWhole<History>(body);
}

}  // namespace halvo
