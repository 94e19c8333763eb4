/*
 * Turns result records into JSON text and hands that text to an output. The toJSON overloads fix
 * the key order and use small field helpers to decide whether an empty value is written or left
 * out. writeRunOutput chooses between one document and a closing stream line, and writeRunResult
 * adds a second attempt with a smaller record. A document is built whole in memory before
 * Output::write sees it, so running out of memory while building it leaves none of it written, and
 * the second attempt starts on an untouched output.
 */
#include "halvo/output.hpp"

#include <cerrno>
#include <new>

#include <poll.h>
#include <unistd.h>

namespace halvo {

namespace {
// The omit test comes before the key is written, since a key without a value would break the
// object.
void textField(json::Writer& w, std::string_view key, const std::string& v, bool omitEmpty) {
  if (omitEmpty && v.empty()) return;
  w.key(key);
  w.string(v);
}
void boolField(json::Writer& w, std::string_view key, bool v, bool omitEmpty) {
  if (omitEmpty && !v) return;
  w.key(key);
  w.boolean(v);
}
void objectField(json::Writer& w, std::string_view key, const json::Object& v) {
  if (v.empty()) return;
  w.key(key);
  w.value(json::Value(v));
}
// An empty list drops the key instead of giving [], so a reader has to take a missing key as an
// empty list.
template <class T>
void listField(json::Writer& w, std::string_view key, const std::vector<T>& v) {
  if (v.empty()) return;
  w.key(key);
  w.beginArray();
  for (const T& e : v) toJSON(w, e);
  w.endArray();
}
// Names for the last argument of textField and boolField, so a call shows whether an empty or
// false value drops its key.
constexpr bool kOmit = true;
constexpr bool kAlways = false;
}  // namespace

void toJSON(json::Writer& w, const DeviceSummary& v) {
  w.beginObject();
  textField(w, "deviceId", v.DeviceID, kAlways);
  textField(w, "deviceName", v.DeviceName, kOmit);
  boolField(w, "isOnline", v.IsOnline, kAlways);
  textField(w, "executionStatus", v.ExecutionStatus, kOmit);
  w.endObject();
}

void toJSON(json::Writer& w, const StatusOutput& v) {
  w.beginObject();
  boolField(w, "ok", v.OK, kAlways);
  textField(w, "app", v.App, kAlways);
  textField(w, "appPath", v.AppPath, kAlways);
  boolField(w, "appRunning", v.AppRunning, kAlways);
  boolField(w, "appExists", v.AppExists, kAlways);
  textField(w, "stateFile", v.StateFile, kOmit);
  textField(w, "stateSource", v.StateSource, kOmit);
  textField(w, "selectedAppConfig", v.SelectedAppConfig, kOmit);
  textField(w, "apiBaseURL", v.APIBaseURL, kAlways);
  textField(w, "wsURL", v.WSURL, kAlways);
  boolField(w, "tokenAvailable", v.TokenAvailable, kAlways);
  textField(w, "currentDeviceId", v.CurrentDeviceID, kOmit);
  textField(w, "preferredDeviceId", v.PreferredDeviceID, kOmit);
  listField(w, "onlineDevices", v.OnlineDevices);
  textField(w, "error", v.Error, kOmit);
  w.endObject();
}

// With OK true, no devices and no error, the object holds nothing but "ok": true.
void toJSON(json::Writer& w, const DevicesOutput& v) {
  w.beginObject();
  boolField(w, "ok", v.OK, kAlways);
  listField(w, "devices", v.Devices);
  textField(w, "error", v.Error, kOmit);
  w.endObject();
}

void toJSON(json::Writer& w, const RunOutput& v) {
  w.beginObject();
  boolField(w, "ok", v.OK, kAlways);
  textField(w, "goal", v.Goal, kOmit);
  textField(w, "taskId", v.TaskID, kOmit);
  textField(w, "historyId", v.HistoryID, kOmit);
  textField(w, "deviceId", v.DeviceID, kOmit);
  textField(w, "status", v.Status, kOmit);
  textField(w, "lastStatus", v.LastStatus, kOmit);
  objectField(w, "planUpdate", v.PlanUpdate);
  textField(w, "warning", v.Warning, kOmit);
  boolField(w, "timedOut", v.TimedOut, kOmit);
  textField(w, "error", v.Error, kOmit);
  w.endObject();
}

void toJSON(json::Writer& w, const StreamEvent& v) {
  w.beginObject();
  textField(w, "type", v.Type, kAlways);
  textField(w, "goal", v.Goal, kOmit);
  textField(w, "taskId", v.TaskID, kOmit);
  textField(w, "historyId", v.HistoryID, kOmit);
  textField(w, "deviceId", v.DeviceID, kOmit);
  textField(w, "status", v.Status, kOmit);
  textField(w, "message", v.Message, kOmit);
  objectField(w, "payload", v.Payload);
  // The result is nested as its own object with its own "ok" and ids, as in
  // {"type":"result","result":{"ok":true}}.
  if (v.Result) {
    w.key("result");
    toJSON(w, *v.Result);
  }
  w.endObject();
}

void toJSON(json::Writer& w, const json::Value& v) {
  w.value(v);
}

void FdOutput::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // The call was interrupted before a byte was taken, so the same data is offered again.
      if (errno == EINTR) continue;
      // A caller may hand us a non-blocking pipe: wait until it drains
      // rather than drop the rest of the document.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        // There is no time limit here. An interrupted poll also goes back to write, which reports
        // a full pipe again if nothing has drained.
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      // Another error ends the call with the rest unwritten and nothing reported to the caller.
      return;
    }
    // A short write takes only the front: with 10 bytes offered and 4 taken, the next round offers
    // the last 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeRunOutput(Output& out, const RunOutput& result, bool stream) {
  if (!stream) {
    writeJSON(out, result);
    return;
  }
  StreamEvent event;
  event.Type = "result";
  event.Result = result;
  writeJSONLine(out, event);
}

void shedPlanForMemory(RunOutput& result) {
  // The plan goes first, which frees its memory before the error text is assigned and the record
  // is written again. Being empty, it also drops its key.
  result.PlanUpdate = json::Object();
  result.OK = false;
  // A timeout's flag goes only with the timeout's own text.
  result.TimedOut = false;
  result.Error = "out of memory";
}

void writeRunResult(Output& out, RunOutput& result, bool stream) {
  try {
    writeRunOutput(out, result, stream);
    return;
  } catch (const std::bad_alloc&) {
  }
  // The second attempt stands outside the handler, so running out of memory again reaches the
  // caller. The caller's own record is changed too, not a copy.
  shedPlanForMemory(result);
  writeRunOutput(out, result, stream);
}

// The returned function holds out by reference, so out must outlive it.
ProgressFunc newProgressWriter(Output& out, bool enabled) {
  if (!enabled) return {};
  return [&out](const StreamEvent& event) { writeJSONLine(out, event); };
}

}  // namespace halvo
