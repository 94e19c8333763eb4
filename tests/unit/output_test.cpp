// The output records with their key order and omit rules, the result line of
// a stream, the progress writer, and the one-write-per-document rule.

#include "halvo/output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace halvo {
namespace {

// Keeps every write apart, so tests can see that a document left in one.
class RecordingOutput : public Output {
 public:
  // Makes an owned copy of the bytes, since the view may point into a buffer that is gone once the
  // call returns. One call adds one element, so the vector's size is the number of writes.
  void write(std::string_view data) override { writes.emplace_back(data); }
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
};

// The text writeJSON produces for a record. The count check in here applies the one-write rule to
// every test that uses this helper; being an EXPECT, it reports a split document and still returns
// the joined text for the caller's own comparison.
template <class T>
std::string indented(const T& v) {
  RecordingOutput out;
  writeJSON(out, v);
  EXPECT_EQ(out.writes.size(), 1u);
  return out.all();
}

// The same for writeJSONLine. The closing newline is part of the returned text, so expected
// strings must end with it.
template <class T>
std::string line(const T& v) {
  RecordingOutput out;
  writeJSONLine(out, v);
  EXPECT_EQ(out.writes.size(), 1u);
  return out.all();
}

TEST(OutputStatus, EmptyRecordStillWritesTheAlwaysFields) {
  // Fields missing from this text, such as stateFile and onlineDevices, are the ones left out when
  // empty. The booleans and the app and URL strings are written even as false or "".
  EXPECT_EQ(indented(StatusOutput{}),
            "{\n"
            "  \"ok\": false,\n"
            "  \"app\": \"\",\n"
            "  \"appPath\": \"\",\n"
            "  \"appRunning\": false,\n"
            "  \"appExists\": false,\n"
            "  \"apiBaseURL\": \"\",\n"
            "  \"wsURL\": \"\",\n"
            "  \"tokenAvailable\": false\n"
            "}\n");
}

TEST(OutputStatus, FullRecordInFieldOrder) {
  StatusOutput s;
  s.OK = true;
  s.App = "Halvo";
  s.AppPath = "/opt/halvo";
  s.AppRunning = true;
  s.AppExists = true;
  s.StateFile = "/home/u/.local/share/halvo/user_info_v4.json";
  s.StateSource = "default";
  s.SelectedAppConfig = "prod";
  s.APIBaseURL = "https://api.example.test";
  s.WSURL = "wss://api.example.test/api/v1/ws/global";
  s.TokenAvailable = true;
  s.CurrentDeviceID = "dev-1";
  s.PreferredDeviceID = "dev-2";
  // The first device has no name and no status, so both keys drop out of its object; the second
  // shows them. isOnline is written either way.
  s.OnlineDevices = {{"dev-1", "", true, ""}, {"dev-2", "Desk", false, "idle"}};
  EXPECT_EQ(line(s), R"({"ok":true,"app":"Halvo","appPath":"/opt/halvo","appRunning":true,"appExists":true,)"
                     R"("stateFile":"/home/u/.local/share/halvo/user_info_v4.json","stateSource":"default",)"
                     R"("selectedAppConfig":"prod","apiBaseURL":"https://api.example.test",)"
                     R"("wsURL":"wss://api.example.test/api/v1/ws/global","tokenAvailable":true,)"
                     R"("currentDeviceId":"dev-1","preferredDeviceId":"dev-2","onlineDevices":[)"
                     R"({"deviceId":"dev-1","isOnline":true},)"
                     R"({"deviceId":"dev-2","deviceName":"Desk","isOnline":false,"executionStatus":"idle"}]})"
                     "\n");
}

TEST(OutputDevices, NoDevicesMeansNoDevicesKey) {
  DevicesOutput d;
  d.OK = true;
  EXPECT_EQ(indented(d), "{\n  \"ok\": true\n}\n");
  d.Devices = {{"", "", false, ""}};  // an empty id is still written
  EXPECT_EQ(indented(d),
            "{\n"
            "  \"ok\": true,\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"deviceId\": \"\",\n"
            "      \"isOnline\": false\n"
            "    }\n"
            "  ]\n"
            "}\n");
  DevicesOutput failed;
  failed.Error = "boom";
  EXPECT_EQ(line(failed), "{\"ok\":false,\"error\":\"boom\"}\n");
}

TEST(OutputRun, OmitsEveryEmptyFieldButOk) {
  EXPECT_EQ(line(RunOutput{}), "{\"ok\":false}\n");

  RunOutput r;
  r.OK = false;
  r.Goal = "open <mail> & reply";
  r.TaskID = "t1";
  r.HistoryID = "h1";
  r.DeviceID = "d1";
  r.Status = "failed";
  r.LastStatus = "failed";
  // Pushed as z then a, but expected as a then z: the object's keys come out sorted, while the
  // record's own fields keep their fixed order. The goal above also shows that <, > and & are
  // written as they are.
  r.PlanUpdate.push("z", json::Value(json::Object{{"count", 3}}));
  r.PlanUpdate.push("a", "first");
  r.Warning = "w";
  r.TimedOut = true;
  r.Error = "task ended with status: failed";
  EXPECT_EQ(indented(r),
            "{\n"
            "  \"ok\": false,\n"
            "  \"goal\": \"open <mail> & reply\",\n"
            "  \"taskId\": \"t1\",\n"
            "  \"historyId\": \"h1\",\n"
            "  \"deviceId\": \"d1\",\n"
            "  \"status\": \"failed\",\n"
            "  \"lastStatus\": \"failed\",\n"
            "  \"planUpdate\": {\n"
            "    \"a\": \"first\",\n"
            "    \"z\": {\n"
            "      \"count\": 3\n"
            "    }\n"
            "  },\n"
            "  \"warning\": \"w\",\n"
            "  \"timedOut\": true,\n"
            "  \"error\": \"task ended with status: failed\"\n"
            "}\n");

  // Only the flag changes, so the key must disappear rather than be written as false.
  r.TimedOut = false;
  EXPECT_EQ(line(r).find("timedOut"), std::string::npos);
}

TEST(OutputStream, EventsCarryOnlyTheirNonEmptyFields) {
  StreamEvent watchStatus;
  watchStatus.Type = "history_status";
  watchStatus.HistoryID = "h1";
  watchStatus.Status = "running";
  EXPECT_EQ(line(watchStatus), R"({"type":"history_status","historyId":"h1","status":"running"})"
                               "\n");

  StreamEvent plan;
  plan.Type = "plan_update";
  plan.TaskID = "t1";
  // Sorting puts n before steps here too, and the small number keeps its short exponent form,
  // 1.5e-7.
  plan.Payload = json::Object{{"steps", json::Array{"a", "b"}}, {"n", 1.5e-7}};
  EXPECT_EQ(line(plan), R"({"type":"plan_update","taskId":"t1","payload":{"n":1.5e-7,"steps":["a","b"]}})"
                        "\n");

  StreamEvent all;
  all.Type = "warning";
  all.Goal = "g";
  all.TaskID = "t";
  all.HistoryID = "h";
  all.DeviceID = "d";
  all.Status = "s";
  all.Message = "m";
  // The omit rule stops at the event's own fields: a null inside the payload is content and is
  // written.
  all.Payload = json::Object{{"k", nullptr}};
  // A result that was set is written even with nothing filled in, and shrinks to its one constant
  // field, {"ok":false}.
  all.Result = RunOutput{};
  EXPECT_EQ(line(all), R"({"type":"warning","goal":"g","taskId":"t","historyId":"h","deviceId":"d","status":"s",)"
                       R"("message":"m","payload":{"k":null},"result":{"ok":false}})"
                       "\n");
}

TEST(OutputStream, WriteRunOutputPicksTheForm) {
  RunOutput r;
  r.Error = "goal is required";
  RecordingOutput streamed;
  // With true the record is wrapped in an event of type "result" on a single line; with false it
  // is written bare and indented.
  writeRunOutput(streamed, r, true);
  ASSERT_EQ(streamed.writes.size(), 1u);
  EXPECT_EQ(streamed.writes[0], R"({"type":"result","result":{"ok":false,"error":"goal is required"}})"
                                "\n");

  RecordingOutput plain;
  writeRunOutput(plain, r, false);
  ASSERT_EQ(plain.writes.size(), 1u);
  EXPECT_EQ(plain.writes[0], "{\n  \"ok\": false,\n  \"error\": \"goal is required\"\n}\n");
}

TEST(OutputStream, ProgressWriterWritesOneLinePerEventOrNothing) {
  RecordingOutput out;
  // Switched off, the writer is an empty function, so a caller has to test it before calling.
  EXPECT_FALSE(static_cast<bool>(newProgressWriter(out, false)));

  ProgressFunc progress = newProgressWriter(out, true);
  ASSERT_TRUE(static_cast<bool>(progress));
  StreamEvent e;
  e.Type = "task_created";
  e.Goal = "g";
  progress(e);
  e.Type = "history_status";
  // The event object is reused, so the old goal must be cleared or it would show up in the second
  // line as well.
  e.Goal.clear();
  e.Status = "running";
  progress(e);
  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_EQ(out.writes[0], "{\"type\":\"task_created\",\"goal\":\"g\"}\n");
  EXPECT_EQ(out.writes[1], "{\"type\":\"history_status\",\"status\":\"running\"}\n");
}

TEST(OutputFd, WritesEverythingThroughShortWritesAndIgnoresFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string big(1 << 20, 'x');  // far more than a pipe holds: forces short writes
  std::string got;
  // The reader has to run alongside the write: 1 MiB does not fit in the pipe, so writing first
  // and reading afterwards would block forever.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  {
    FdOutput out(fds[1]);
    out.write(big);
    ::close(fds[1]);
  }
  // Joining works only because the write end is closed by now: that makes read return 0 and ends
  // the reader's loop.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);

  // A non-blocking pipe that fills up: the rest waits for the reader
  // instead of being dropped.
  ASSERT_EQ(::pipe(fds), 0);
  // Only the write end is non-blocking. The read end still waits for data, so the reader's loop
  // does not stop early on an empty pipe.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  got.clear();
  std::thread slowReader([&] {
    // The delay gives the writer time to fill the pipe before anything is drained, so it meets a
    // write that cannot proceed; the small buffer then frees space in small steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  {
    FdOutput out(fds[1]);
    out.write(big);
    ::close(fds[1]);
  }
  slowReader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), big.size());

  // -1 is never an open descriptor, so the write fails at once. There is nothing to assert: the
  // test passes by getting past the call.
  FdOutput closed(-1);
  closed.write("ignored\n");  // a failed write returns instead of looping
}

}  // namespace
}  // namespace halvo
