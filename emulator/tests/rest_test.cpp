// The REST side, through curl over TLS with the CA the emulator made.

#include "test_clients.hpp"

#include <fstream>

namespace halvo::emulator::test {
namespace {

TEST(Rest, AnswersEveryEndpointInTheEnvelopeAndLogsWhatWasSent) {
  HALVO_REQUIRE_CURL();
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  const std::string api = emu->apiURL();
  auto args = authHeader(*emu);
  // Both URLs go into one curl run, which lets curl send the second request over the connection it
  // already has. The order of the URLs fixes the order of the answers and of the log entries
  // checked later.
  args.insert(args.end(), {api + "/api/v1/auth/users", api + "/api/v1/devices"});
  auto r = curl(*emu, args);
  ASSERT_EQ(r.status.code, 0) << r.err;
  auto both = transfers(r);  // two answers on one connection
  ASSERT_EQ(both.size(), 2u) << r.out;
  json::value users = parseJson(both[0].body);
  json::value devices = parseJson(both[1].body);
  EXPECT_EQ(users.at("message").as_string(), "success");
  EXPECT_EQ(users.at("data").at("id").as_string(), "emulator-user");
  const auto& list = devices.at("data").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("code").as_string(), "emulator-device-1");
  EXPECT_EQ(list[0].at("device_name").as_string(), "Emulator");
  EXPECT_TRUE(list[0].at("is_online").as_bool());

  // The command holds characters that escaping or re-serialising could alter, so the exact
  // comparison with the logged body below would notice either.
  const std::string body =
      R"({"command":"a <b> & c","device_id":"emulator-device-1","enable_plan":true,"mode":"ultra","source":"web"})";
  // The headers are spelt out so that their names and order can be compared with the log.
  // --data-binary makes the request a POST and sends the body unchanged.
  auto create =
      curl(*emu, {"-H", "Accept: application/json", "-H", "Content-Type: application/json", "-H",
                  "User-Agent: Halvo-Client", "-H", "X-Request-Id: halvo-cua-1", "-H",
                  "Authorization: Bearer " + emu->token(), "--data-binary", body, api + "/api/v1/tasks/meta"});
  ASSERT_EQ(httpStatus(create), 200) << create.out;
  json::value task = parseJson(bodyOf(create));
  EXPECT_EQ(task.at("data").at("id").as_string(), "task-1");
  EXPECT_EQ(task.at("data").at("chat_history_id").as_string(), "history-1");
  // No client has asked for planning yet, so the first task of this emulator must still be queued.
  json::object entry = lastHistoryEntry(*emu, "history-1");
  EXPECT_EQ(entry["status"].as_string(), "queued");
  EXPECT_EQ(entry["id"].as_string(), "task-1");

  auto log = logOf(*emu);
  auto requests = events(log, "http_request");
  ASSERT_GE(requests.size(), 3u);
  // Entries 0 and 1 are the two GET requests of the first curl run, so the POST is at index 2.
  // Adding a request before it would shift this index.
  const auto& post = requests[2];
  EXPECT_EQ(post.at("method").as_string(), "POST");
  EXPECT_EQ(post.at("target").as_string(), "/api/v1/tasks/meta");
  EXPECT_EQ(post.at("body").as_string(), body);  // byte for byte as sent
  std::vector<std::string> names;
  // Each header is logged as an array with the name first. A JSON object could not hold the same
  // name twice, and its order would carry no meaning.
  for (const auto& h : post.at("headers").as_array()) names.emplace_back(h.as_array()[0].as_string());
  // Received order, names as spelt by the client (curl puts Host first and its own after ours).
  const std::vector<std::string> expected{"Host",         "Accept",        "Content-Type",  "User-Agent",
                                          "X-Request-Id", "Authorization", "Content-Length"};
  EXPECT_EQ(names, expected);
  // The first curl run reused one connection for both requests.
  auto responses = events(log, "http_response");
  ASSERT_GE(responses.size(), 2u);
  // Equal connection numbers prove the reuse, which two good answers alone would not show.
  EXPECT_EQ(requests[0].at("conn"), requests[1].at("conn"));
  EXPECT_EQ(events(log, "tls_handshake").at(0).at("ok"), true);
}

TEST(Rest, BearerTokenIsChecked) {
  HALVO_REQUIRE_CURL();
  auto emu = startEmulator(EmulatorOptions{}.withToken("s3cret"));
  ASSERT_TRUE(emu);
  // The rows fix how strict the check is: the word "Bearer" may be in either case, but it must be
  // there and be followed by exactly one space. With two spaces the right token still gets 401.
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{"-H", "Authorization: Bearer wrong"}, 401},
      {{"-H", "Authorization: s3cret"}, 401},
      {{"-H", "Authorization: Bearer  s3cret"}, 401},
      {{"-H", "Authorization: Bearer s3cret"}, 200},
      {{"-H", "Authorization: bearer s3cret"}, 200},
  };
  for (const auto& c : cases) {
    auto args = c.headers;
    args.push_back(emu->apiURL() + "/api/v1/devices");
    auto r = curl(*emu, args);
    // headers[1] is the value that follows "-H". The first row has no headers, so the index is
    // used only when the list is not empty.
    EXPECT_EQ(httpStatus(r), c.status) << (c.headers.empty() ? "no header" : c.headers[1]);
    json::value body = parseJson(bodyOf(r));
    ASSERT_TRUE(body.is_object());
    // Accepted and refused requests share the same envelope, so a client can look for the message
    // before it knows the outcome.
    EXPECT_TRUE(body.as_object().contains("message"));
    if (c.status == 401) {
      // A refusal must carry no data, so the device list does not reach a client without the
      // token.
      EXPECT_TRUE(body.at("data").is_null());
    }
  }
}

TEST(Rest, UnknownPathsAndMethodsGetJsonErrors) {
  HALVO_REQUIRE_CURL();
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  // A path that exists but not for this method gives 405; a path that does not exist gives 404.
  // Under history, an empty id, an unknown id and an extra path segment are all treated as not
  // found.
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/api/v1/nothing", 404},  {"POST", "/api/v1/devices", 405},     {"GET", "/api/v1/tasks/meta", 405},
      {"GET", "/api/v1/history/", 404}, {"GET", "/api/v1/history/none", 404}, {"GET", "/api/v1/history/a/b", 404},
  };
  for (const auto& c : cases) {
    auto args = authHeader(*emu);
    // -X changes only the method, so the POST row reaches the device list without a body and is
    // refused for its method alone.
    args.insert(args.end(), {"-X", c.method, emu->apiURL() + c.path});
    auto r = curl(*emu, args);
    EXPECT_EQ(httpStatus(r), c.status) << c.method << " " << c.path;
    EXPECT_TRUE(parseJson(bodyOf(r)).is_object()) << c.path;
  }
  // No -X is needed here, since curl sends a POST as soon as there is a body.
  auto bad = curl(*emu, {"-H", "Authorization: Bearer emulator-token", "--data-binary", "not json",
                         emu->apiURL() + "/api/v1/tasks/meta"});
  EXPECT_EQ(httpStatus(bad), 400);
  // This body is valid JSON, so it gets past the error above. The status is 400 in both cases, and
  // only the message tells them apart.
  auto unknown_device = curl(*emu, {"-H", "Authorization: Bearer emulator-token", "--data-binary",
                                    R"({"command":"x","device_id":"nope"})", emu->apiURL() + "/api/v1/tasks/meta"});
  EXPECT_EQ(httpStatus(unknown_device), 400);
  EXPECT_NE(bodyOf(unknown_device).find("device not found"), std::string::npos);
}

TEST(Rest, CertificateIsValidForLocalhostAndOnlyWithTheCA) {
  HALVO_REQUIRE_CURL();
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  const std::string port = std::to_string(emu->port());
  auto args = authHeader(*emu);
  // --resolve points the name at the loopback address without asking a name server, while curl
  // still checks the certificate against "localhost". Other tests connect by the address, so the
  // certificate has to cover both.
  args.insert(args.end(),
              {"--resolve", "localhost:" + port + ":127.0.0.1", "https://localhost:" + port + "/api/v1/devices"});
  EXPECT_EQ(httpStatus(curl(*emu, args)), 200);
  // Without the CA the system's trust store must refuse the certificate.
  auto r = testing::runProgram({*curlPath(), "-sS", "--noproxy", "*", emu->apiURL() + "/api/v1/devices"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 60) << r->err;  // peer certificate cannot be authenticated
}

// One scripted fault per row; each row gets its own emulator.
struct FaultCase {
  const char* name;
  const char* scenario;
  const char* path;
  // These go between the authorization header and the URL, for example a request body or a time
  // limit.
  std::vector<std::string> extra_curl;
  // Called with curl's result and the log as it was once the settled event had appeared.
  std::function<void(const ProgramResult&, const std::vector<json::object>& log)> check;
  const char* settled = "tcp_close";  // the log event after which the row's log is complete
};

// ASSERT macros return only from the function they stand in. With this body in a function of its
// own, a row that fails early does not keep the following rows from running.
void runFault(const FaultCase& c) {
  SCOPED_TRACE(c.name);
  auto emu = startEmulator(EmulatorOptions{}.withScenario(c.scenario));
  ASSERT_TRUE(emu);
  auto args = authHeader(*emu);
  args.insert(args.end(), c.extra_curl.begin(), c.extra_curl.end());
  args.push_back(emu->apiURL() + c.path);
  auto r = curl(*emu, args);
  // curl can exit before the server has noticed and logged the end of the connection, so the log
  // is awaited and not read at once.
  auto log = emu->waitForLog([&](const auto& l) { return !events(l, c.settled).empty(); });
  c.check(r, log);
}

TEST(Rest, ScriptedFaults) {
  HALVO_REQUIRE_CURL();
  const FaultCase cases[] = {
      {"empty 2xx body",
       R"({"http":{"responses":{"users":[{"empty":true}]}}})",
       "/api/v1/auth/users",
       {},
       [](const ProgramResult& r, const auto&) {
         // The status remains a success although there is nothing to parse, which is the case a
         // client must not mistake for an empty envelope.
         EXPECT_EQ(httpStatus(r), 200);
         EXPECT_EQ(bodyOf(r), "");
       }},
      {"status with envelope message",
       R"({"http":{"responses":{"tasks_meta":[{"status":503,"message":"busy"}]}}})",
       "/api/v1/tasks/meta",
       {"--data-binary", "{}"},
       [](const ProgramResult& r, const auto&) {
         EXPECT_EQ(httpStatus(r), 503);
         // The scripted message takes the place of the usual one, and data is null because the row
         // gives none.
         EXPECT_EQ(bodyOf(r), R"({"message":"busy","data":null})");
       }},
      {"wrong JSON kinds in data",
       R"({"http":{"responses":{"devices":[{"data":{"code":1,"is_online":"yes"}}]}}})",
       "/api/v1/devices",
       {},
       [](const ProgramResult& r, const auto&) {
         // The scripted data goes into the normal envelope as it is, with a number for the code
         // and a string for the flag. No type is corrected on the way.
         EXPECT_EQ(bodyOf(r), R"({"message":"success","data":{"code":1,"is_online":"yes"}})");
       }},
      {"whole body as JSON",
       R"({"http":{"responses":{"history":[{"json":[1,"two",null]}]}}})",
       "/api/v1/history/x",
       {},
       [](const ProgramResult& r, const auto&) { EXPECT_EQ(bodyOf(r), R"([1,"two",null])"); }},
      {"raw body and header",
       R"({"http":{"responses":{"users":[{"body":"{\"message\":","headers":{"X-Fault":"yes"}}]}}})",
       "/api/v1/auth/users",
       {"-i"},
       [](const ProgramResult& r, const auto&) {
         // -i makes curl print the response headers in front of the body, so they are part of the
         // output here.
         EXPECT_NE(r.out.find("X-Fault: yes\r\n"), std::string::npos);
         // For the same reason the text taken as the body begins with the headers, and only its
         // end is compared. The scripted fragment stops after the colon and is not valid JSON.
         EXPECT_TRUE(bodyOf(r).ends_with("\r\n\r\n{\"message\":")) << r.out;
       }},
      {"body cut off",
       R"({"http":{"responses":{"devices":[{"truncate":5}]}}})",
       "/api/v1/devices",
       {},
       [](const ProgramResult& r, const auto& log) {
         EXPECT_EQ(r.status.code, 18) << r.err;  // curl: partial file
         auto resp = events(log, "http_response");
         ASSERT_EQ(resp.size(), 1u);
         // Five bytes go out while the Content-Length header promises the whole body. The gap
         // between the two is what makes curl report an incomplete transfer.
         EXPECT_EQ(resp[0].at("body_bytes_sent"), 5);
         EXPECT_EQ(resp[0].at("truncated"), true);
         // The log has a deduced type in this lambda, so the template keyword is needed for the
         // compiler to read the angle bracket as a template argument.
         EXPECT_GT(resp[0].at("content_length").template to_number<std::uint64_t>(), 5u);
         EXPECT_EQ(events(log, "tcp_close").at(0).at("reason"), "truncated");
       }},
      {"large body",
       R"({"http":{"responses":{"users":[{"large_bytes":3000000}]}}})",
       "/api/v1/auth/users",
       {},
       [](const ProgramResult& r, const auto&) {
         EXPECT_EQ(httpStatus(r), 200);
         const std::string body = bodyOf(r);
         // The size is a lower bound, because the envelope adds to the requested 3000000 bytes.
         // The enlarged body must still parse and hold the normal user.
         EXPECT_GE(body.size(), 3000000u);
         json::value v = parseJson(body);
         EXPECT_EQ(v.at("data").at("id").as_string(), "emulator-user");
       }},
      {"delay beyond the client's limit",
       R"({"http":{"responses":{"users":[{"delay_ms":5000}]}}})",
       "/api/v1/auth/users",
       {"--max-time", "0.3"},
       [](const ProgramResult& r, const auto&) { EXPECT_EQ(r.status.code, 28) << r.err; },  // curl: timed out
       "http_request"},
  };
  for (const auto& c : cases) runFault(c);
}

TEST(Rest, SequenceOfAnswersThenNormalOnOneConnection) {
  HALVO_REQUIRE_CURL();
  auto emu =
      startEmulator(EmulatorOptions{}.withScenario(R"({"http":{"responses":{"devices":[{"status":500,"times":2}]}}})"));
  ASSERT_TRUE(emu);
  const std::string url = emu->apiURL() + "/api/v1/devices";
  auto args = authHeader(*emu);
  args.insert(args.end(), {url, url, url});
  // With "times" at 2 the scripted answer serves the first two requests, and the third falls
  // through to the normal device list.
  auto got = transfers(curl(*emu, args));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].status, 500);
  // The scenario gives a status but no message, so this is the default text for a scripted error.
  EXPECT_EQ(got[0].body, R"({"message":"request failed","data":null})");
  EXPECT_EQ(got[1].status, 500);
  EXPECT_EQ(got[2].status, 200);
  EXPECT_TRUE(parseJson(got[2].body).at("data").is_array());
  auto log = logOf(*emu);
  EXPECT_EQ(events(log, "tcp_open").size(), 1u);  // errors do not end a kept connection
  EXPECT_EQ(events(log, "http_response").size(), 3u);
}

TEST(Rest, CloseAfterReplyMakesTheClientReconnect) {
  HALVO_REQUIRE_CURL();
  auto emu = startEmulator(EmulatorOptions{}.withScenario(R"({"http":{"responses":{"users":[{"close":true}]}}})"));
  ASSERT_TRUE(emu);
  const std::string url = emu->apiURL() + "/api/v1/auth/users";
  auto args = authHeader(*emu);
  args.insert(args.end(), {url, url});
  auto got = transfers(curl(*emu, args));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[1].status, 200);
  // The wait is for two closes: the first made by the server after its reply, the second at the
  // end of the curl run. Stopping at one could miss the reconnect.
  auto log = emu->waitForLog([](const auto& l) { return events(l, "tcp_close").size() >= 2; });
  EXPECT_EQ(events(log, "tcp_open").size(), 2u);
  // Connections close in the order they were opened here, so entry 0 belongs to the scripted
  // answer.
  EXPECT_EQ(events(log, "tcp_close").at(0).at("reason"), "close_after_reply");
  EXPECT_EQ(events(log, "http_response").at(0).at("close"), true);
}

TEST(Rest, IdleKeptConnectionIsClosed) {
  auto emu = startEmulator(EmulatorOptions{}.plain().withScenario(R"({"http":{"idle_close_ms":100}})"));
  ASSERT_TRUE(emu);
  // HTTP/1.1 keeps a connection open unless told otherwise. The request does not ask for a close
  // and nothing follows it, so the 100 ms idle limit is what ends the connection.
  auto raw = rawExchange(emu->port(),
                         "GET /api/v1/auth/users HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer emulator-token\r\n\r\n");
  EXPECT_TRUE(raw.received.starts_with("HTTP/1.1 200 OK\r\n")) << raw.received;
  // The answer has to announce that the connection stays open; otherwise a close right after it
  // would look the same to the client.
  EXPECT_NE(raw.received.find("Connection: keep-alive"), std::string::npos);
  EXPECT_TRUE(raw.peer_closed);
  auto closes = events(emu->waitForLog([](const auto& l) { return !events(l, "tcp_close").empty(); }), "tcp_close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].at("reason"), "idle");
}

TEST(Rest, LargeUploadWithExpectContinue) {
  HALVO_REQUIRE_CURL();
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  // 2 << 20 is 2097152, so the command alone is two mebibytes and the body cannot arrive in a
  // single read.
  const std::string body = R"({"command":")" + std::string(2 << 20, 'g') + R"(","device_id":"emulator-device-1"})";
  const std::string file = emu->dir() + "/upload.json";
  // The temporary stream is flushed and closed here, before curl opens the file through the @
  // argument.
  std::ofstream(file) << body;
  auto args = authHeader(*emu);
  // With this header curl holds the body back until the server sends an interim 100 response or a
  // short wait runs out.
  args.insert(args.end(),
              {"-H", "Expect: 100-continue", "--data-binary", "@" + file, emu->apiURL() + "/api/v1/tasks/meta"});
  auto r = curl(*emu, args);
  EXPECT_EQ(httpStatus(r), 200) << r.err;
  auto req = logOf(*emu, "http_request");
  ASSERT_EQ(req.size(), 1u);
  // Comparing sizes shows that nothing was cut off, and a failure prints two numbers and not two
  // megabytes of text.
  EXPECT_EQ(req[0].at("body").as_string().size(), body.size());
}

TEST(Rest, DeviceComesOnlineAfterTheFirstList) {
  HALVO_REQUIRE_CURL();
  // One device is offline for good, one comes online after 200 ms, and one gives no "online" key
  // and so counts as online.
  auto emu = startEmulator(EmulatorOptions{}.withScenario(R"({"devices":[
      {"code":"off","online":false},
      {"code":"late","online":false,"online_after_ms":200},
      {"code":"on","device_name":"Desk"}]})"));
  ASSERT_TRUE(emu);
  // The result is an array by value, so it outlives the parsed answer it is taken from.
  auto list = [&] {
    auto args = authHeader(*emu);
    args.push_back(emu->apiURL() + "/api/v1/devices");
    return parseJson(bodyOf(curl(*emu, args))).at("data").as_array();
  };
  // The late device must still be offline in the first answer; the loop below then polls for the
  // change.
  auto first = list();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].at("is_online"), false);
  EXPECT_EQ(first[1].at("is_online"), false);
  EXPECT_EQ(first[2].at("is_online"), true);
  EXPECT_EQ(first[2].at("device_name"), "Desk");
  json::array later;
  // No sleep is needed between rounds, as each one runs a whole curl process. The limit of 200
  // rounds turns a device that never comes online into a failure and not an endless loop.
  for (int i = 0; i < 200; ++i) {  // the late device shows up; the offline one never does
    later = list();
    if (later[1].at("is_online") == true) break;
  }
  // Checked again because the loop also ends when its rounds are used up.
  EXPECT_EQ(later[1].at("is_online"), true);
  EXPECT_EQ(later[0].at("is_online"), false);
}

}  // namespace
}  // namespace halvo::emulator::test
