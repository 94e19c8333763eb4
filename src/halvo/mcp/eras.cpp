/*
 * Decides from a request's _meta whether it is served statelessly or in its origin's legacy
 * session, and builds the answers that need nothing more than that choice. readEra gives an Era or
 * a ready error; the Era then steers discover, listTools, answer and Era::logs through its modern
 * flag. initialize and setLevel instead write the atomics of a PeerState, which legacy Eras read
 * later through a shared pointer. Successful results are laid out by writeResult, so what the
 * modern revision adds is written in one place.
 */
#include "halvo/mcp/eras.hpp"

#include <utility>

#include "halvo/mcp/call_lines.hpp"
#include "halvo/mcp/tools.hpp"

namespace halvo::mcp {

namespace {

constexpr std::string_view kServerName = "halvo-cua-mcp";
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaLogLevel = "io.modelcontextprotocol/logLevel";

// How long a client may keep the tool list and the discovery answer: they
// change only with the program.
constexpr double kListTtlMillis = 3600000;

constexpr std::string_view kInstructions =
    "These tools drive a cloud computer-use agent that carries out goals, written in plain language, on the "
    "user's registered desktop computers.\n"
    "- get_status shows whether the setup works (app, token, devices); list_devices lists the computers.\n"
    "- run_task starts a goal and follows it for at most 50 seconds by default. When its result has "
    "\"timedOut\": true the task is still running: call watch_task with its historyId, again and again, until "
    "the result no longer says timedOut. A client with the Tasks extension gets a task instead: poll tasks/get "
    "until it is completed; tasks/cancel stops the task on the computer.\n"
    "- stop_task ends a task. Cancelling a call never stops the task it follows.\n"
    "Every result is one JSON record with \"ok\"; when ok is false, \"error\" says why.";

// The logging levels, least severe first; a message is sent when its level
// is at least the one the client set.
constexpr std::string_view kLevels[] = {"debug", "info",     "notice", "warning",
                                        "error", "critical", "alert",  "emergency"};

// The position is the severity, so two levels compare as plain numbers: "warning" is 3 and "error"
// is 4. The match is exact, so "Warning" gives -1 like any unknown name.
int levelIndex(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kLevels)); ++i) {
    if (kLevels[i] == name) return i;
  }
  return -1;
}

// The modern revision comes first, then those of initialize, latest first. Edge::post spells the
// same five revisions out in a literal, so a change to either constant must be carried over there.
void writeSupportedVersions(json::Writer& w) {
  w.beginArray();
  w.string(kModernVersion);
  for (std::string_view v : kProtocolVersions) w.string(v);
  w.endArray();
}

Outcome invalidParams(const Message& m, std::string message) {
  return Outcome::failed(m.id, kInvalidParams, std::move(message));
}

// The error's data holds the supported revisions beside the requested one, so a client can pick
// another and send the request again.
Outcome unsupportedVersion(const Message& m, const std::string& requested) {
  return Outcome::failed(m.id, kUnsupportedProtocolVersion, "Unsupported protocol version",
                         valueText([&](json::Writer& w) {
                           w.beginObject();
                           w.key("supported");
                           writeSupportedVersions(w);
                           w.key("requested");
                           w.string(requested);
                           w.endObject();
                         }));
}

// Whether a client's elicitation capability includes forms, which the plan
// approval needs: an empty object is the form mode of old, otherwise the
// modes are named ("form", "url"). A host that can only open links cannot
// show the plan.
bool elicitsForms(const json::Value* capability) {
  // A missing capability and one that is not an object, such as true, both end as null and count
  // as no. Past that point {} is a yes, {"form":{}} a yes, {"url":{}} a no and {"form":true} a no.
  const json::Object* modes = capability != nullptr ? capability->asObject() : nullptr;
  if (modes == nullptr) return false;
  if (modes->empty()) return true;
  const json::Value* form = modes->find("form");
  return form != nullptr && form->asObject() != nullptr;
}

// What the client declared in _meta: whether it elicits and takes tasks.
void readCapabilities(const json::Object& caps, Era& era) {
  era.elicitation = elicitsForms(caps.find("elicitation"));
  if (const json::Value* ext = caps.find("extensions"); ext != nullptr && ext->asObject() != nullptr) {
    // The extension counts only when its value is an object; an empty one is enough. Without an
    // extensions object era.tasks keeps its default, false.
    const json::Value* tasks = ext->asObject()->find(kTasksExtension);
    era.tasks = tasks != nullptr && tasks->asObject() != nullptr;
  }
}

// 3600000 ms is one hour. The scope can be public because both answers that carry these hints hold
// nothing taken from the request but its id.
void writeCacheHints(json::Writer& w) {
  w.key("ttlMs");
  w.number(kListTtlMillis);
  w.key("cacheScope");
  w.string("public");
}

// The result of a request: its members in an object, with the modern
// revision's resultType and the server's identity.
void writeResult(json::Writer& w, const Era& era, const WriteValue& members, std::string_view resultType) {
  // The members callback writes keys into an object that is already open, so it must not open one
  // itself, nor write resultType or _meta at the modern revision. At the legacy revisions the
  // members are the whole result.
  w.beginObject();
  if (era.modern) {
    w.key("resultType");
    w.string(resultType);
  }
  // setLevel passes no callback at all; its result is then an empty object.
  if (members) members(w);
  if (era.modern) {
    w.key("_meta");
    w.beginObject();
    w.key("io.modelcontextprotocol/serverInfo");
    w.beginObject();
    w.key("name");
    w.string(kServerName);
    w.key("version");
    w.string(HALVO_VERSION);
    w.endObject();
    w.endObject();
  }
  w.endObject();
}

// The tools/list answer of each era around its request id. The list never
// changes, nor its order, and nothing else in the answer depends on the
// request, so both are laid out once per process, on the first request:
// each answer is then one copy, of its exact size.
struct ListAnswers {
  ResultFrame modern;
  ResultFrame legacy;
};

// The function-local static is filled once even when several threads ask first at the same time. A
// failure is kept just like a success: each later tools/list gets the same error until the process
// ends.
const Result<ListAnswers>& listAnswers() {
  static const Result<ListAnswers> answers = []() -> Result<ListAnswers> {
    for (const Tool& t : toolTable()) {
      // The output schemas are tried before anything is written, because the loop below discards
      // what writeToolEntry returns. One schema that fails turns the whole list into an error.
      if (const Result<json::Value>& schema = outputSchema(t.record); !schema) {
        return std::unexpected(schema.error());
      }
    }
    json::Writer w(json::Writer::Style::Compact);
    w.beginArray();
    for (const Tool& t : toolTable()) (void)writeToolEntry(w, t);
    w.endArray();
    // The tools are serialised once and put into both frames as finished text, so the two eras
    // list exactly the same entries.
    const std::string tools = w.take();
    auto frame = [&tools](bool modern) {
      // A bare Era with just the flag set is enough here: writeResult reads no other field of it.
      Era era;
      era.modern = modern;
      return resultFrame([&](json::Writer& out) {
        writeResult(
            out, era,
            [&](json::Writer& m) {
              m.key("tools");
              m.verbatim(tools);
              if (modern) writeCacheHints(m);
            },
            "complete");
      });
    };
    return ListAnswers{frame(true), frame(false)};
  }();
  return answers;
}

}  // namespace

bool Era::logs(const StreamEvent& event) const {
  // A level name that levelIndex does not know gives -1, below any threshold, so such an event is
  // not sent. With "warning" (3) set, an "error" event (4) goes out and an "info" event (1) does
  // not. The default kLoggingOff, 99, lies above the highest index, 7, and so mutes everything.
  const int level = levelIndex(eventLevel(event));
  // The legacy level is loaded anew for each event, which is how a logging level set during a call
  // takes effect at once. An Era without a peer falls back on its own logLevel.
  return level >= (modern || !peer ? logLevel : peer->level.load());
}

std::variant<Era, Outcome> readEra(const Message& m, std::shared_ptr<const PeerState> peer) {
  const json::Object* params = m.params.asObject();
  const json::Value* metaValue = params != nullptr ? params->find("_meta") : nullptr;
  const json::Object* meta = metaValue != nullptr ? metaValue->asObject() : nullptr;
  const json::Value* version = meta != nullptr ? meta->find(kMetaVersion) : nullptr;
  // The missing version key alone makes a request legacy, also when _meta is there with other
  // keys. On this path peer must not be null.
  if (version == nullptr) {
    Era legacy;
    // Read before the pointer is moved away on the next line. This is a snapshot for the request,
    // unlike the level, which stays live through the peer.
    legacy.elicitation = peer->elicits.load();
    legacy.peer = std::move(peer);
    return legacy;
  }
  Era era;
  era.modern = true;
  const std::string* v = version->asString();
  if (v == nullptr) {
    return invalidParams(m, "Invalid params: _meta.io.modelcontextprotocol/protocolVersion must be a string");
  }
  // Only the one stateless revision is taken here. A revision of initialize named in _meta is
  // refused too; it is reached through a legacy session.
  if (*v != kModernVersion) return unsupportedVersion(m, *v);
  const json::Value* caps = meta->find(kMetaCapabilities);
  // At the stateless revision the capabilities must be sent with each request, since nothing is
  // remembered between two of them. An empty object will do.
  if (caps == nullptr || caps->asObject() == nullptr) {
    return invalidParams(m, "Invalid params: _meta.io.modelcontextprotocol/clientCapabilities must be an object");
  }
  readCapabilities(*caps->asObject(), era);
  if (const json::Value* level = meta->find(kMetaLogLevel)) {
    // A level that is not a string and a name that is unknown both become -1 and share one error.
    // A missing level is no error and leaves logging off.
    const int index = level->isString() ? levelIndex(*level->asString()) : -1;
    if (index < 0) {
      return invalidParams(m,
                           "Invalid params: _meta.io.modelcontextprotocol/logLevel must be one of debug, info, "
                           "notice, warning, error, critical, alert, emergency");
    }
    era.logLevel = index;
  }
  return era;
}

std::string answerText(const RequestId& id, const Era& era, const WriteValue& members, std::string_view resultType) {
  return resultText(id, [&](json::Writer& w) { writeResult(w, era, members, resultType); });
}

Outcome answer(const RequestId& id, const Era& era, const WriteValue& members) {
  return Outcome::replied(id, answerText(id, era, members));
}

Outcome initialize(const Message& m, PeerState& peer) {
  // Without a session the origin lasts for one request, so a repeated initialize is normal there
  // and must not be refused.
  if (!peer.sessionless && peer.initialized.load()) {
    return Outcome::failed(m.id, kInvalidRequest, "Invalid Request: the session is already initialized");
  }
  const json::Object* params = m.params.asObject();
  const json::Value* version = params != nullptr ? params->find("protocolVersion") : nullptr;
  if (version == nullptr || !version->isString()) {
    return invalidParams(m, "Invalid params: protocolVersion must be a string");
  }
  // A revision this server knows is answered with itself, an unknown one with the latest:
  // "2025-06-18" gives "2025-06-18", "1.0" gives "2025-11-25". The client then decides whether it
  // can go on with that.
  std::string_view chosen = kProtocolVersions[0];
  for (std::string_view v : kProtocolVersions) {
    if (v == *version->asString()) chosen = v;
  }
  // Set only after the parameters were checked, so a client whose initialize was refused may send
  // it again.
  peer.initialized = true;
  if (const json::Value* caps = params->find("capabilities"); caps != nullptr && caps->asObject() != nullptr) {
    peer.elicits = elicitsForms(caps->asObject()->find("elicitation"));
  }
  // A default Era is a legacy one, so the result gets no resultType and no _meta. The server's
  // identity is therefore a member of its own here.
  return answer(m.id, Era{}, [chosen](json::Writer& w) {
    w.key("protocolVersion");
    w.string(chosen);
    w.key("capabilities");
    w.value(json::Object{{"tools", json::Object{{"listChanged", false}}}, {"logging", json::Object{}}});
    w.key("serverInfo");
    w.value(json::Object{{"name", kServerName}, {"title", "halvo-cua"}, {"version", HALVO_VERSION}});
    w.key("instructions");
    w.string(kInstructions);
  });
}

// Unlike initialize, this announces the tasks extension. It writes no serverInfo itself, since
// writeResult puts that into _meta at the modern revision.
Outcome discover(const Message& m, const Era& era) {
  return answer(m.id, era, [](json::Writer& w) {
    w.key("supportedVersions");
    writeSupportedVersions(w);
    w.key("capabilities");
    w.value(json::Object{{"tools", json::Object{{"listChanged", false}}},
                         {"logging", json::Object{}},
                         {"extensions", json::Object{{std::string(kTasksExtension), json::Object{}}}}});
    w.key("instructions");
    w.string(kInstructions);
    writeCacheHints(w);
  });
}

Outcome listTools(const Message& m, const Era& era) {
  const Result<ListAnswers>& answers = listAnswers();
  if (!answers) return Outcome::failed(m.id, kInternalError, "Internal error: " + answers.error().message());
  return Outcome::replied(m.id, (era.modern ? answers->modern : answers->legacy).around(m.id));
}

Outcome setLevel(const Message& m, PeerState& peer) {
  const json::Object* params = m.params.asObject();
  const json::Value* level = params != nullptr ? params->find("level") : nullptr;
  const int index = level != nullptr && level->isString() ? levelIndex(*level->asString()) : -1;
  // A refused level leaves the one in force untouched.
  if (index < 0) {
    return invalidParams(m,
                         "Invalid params: level must be one of debug, info, notice, warning, error, critical, "
                         "alert, emergency");
  }
  peer.level = index;
  return answer(m.id, Era{}, nullptr);
}

}  // namespace halvo::mcp
