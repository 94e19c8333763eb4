// The client's CPU time per history read while it watches a task: the library's
// Service::Watch over TLS against the emulator, whose scenario starts, confirms
// and ends each task by itself (bench/watch_poll.sh sets it up), with a poll
// interval given here: 1 ms gives hundreds of reads per watch and the cost of
// a read with warm caches; the program's own 3 s gives the cost of a read
// after a pause, as the program pays it.
//
// Each round creates two tasks at once and watches them: the second from its
// start to its end (many reads), then the first, which has ended by then (one
// read). The reads are counted in the emulator's log, which also tells on how
// many connections they came. The process's CPU time (user and system, every
// thread) of the long watch minus that of the short one, divided by the
// difference in reads, is the cost of one more read: the fixed costs of a
// watch (configuration, the TLS connection, the first read) cancel out. The
// long watch's CPU time divided by its reads is printed too, and the median
// CPU time of single reads after a pause (timed around the runtime's sleep),
// which one disturbed read in a round does not move.
//
//   watch_poll EMULATOR-API-URL TOKEN EMULATOR-LOG POLL-MS [ROUNDS]
//
// The configuration comes from the environment (HALVO_STATE_FILE, SSL_CERT_FILE).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "halvo/api_client.hpp"
#include "halvo/runtime.hpp"
#include "halvo/service.hpp"

namespace {

double processCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double wallMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The history reads of one history in the emulator's log: how many, and on
// how many connections. The log is flushed line by line as events happen.
struct Reads {
  int count = 0;
  int connections = 0;
};

Reads readsInLog(const std::string& logPath, const std::string& historyID) {
  std::ifstream in(logPath);
  const std::string target = "\"target\":\"/api/v1/history/" + historyID + "\"";
  std::set<std::string> conns;
  Reads r;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"event\":\"http_request\"") == std::string::npos) continue;
    if (line.find(target) == std::string::npos) continue;
    ++r.count;
    auto at = line.find("\"conn\":");
    if (at != std::string::npos) conns.insert(line.substr(at + 7, line.find_first_of(",}", at) - at - 7));
  }
  r.connections = static_cast<int>(conns.size());
  return r;
}

struct Watched {
  double cpuMs = 0;
  double wallMs = 0;
  Reads reads;
  bool ok = false;
  std::string error;
};

Watched watch(const halvo::Service& svc, const std::string& historyID, const std::string& logPath) {
  Watched w;
  halvo::WatchRequest req;
  req.HistoryID = historyID;
  req.Timeout = std::chrono::seconds(60);
  double c0 = processCPUms();
  double w0 = wallMs();
  halvo::RunOutput out = svc.Watch(halvo::Context::background(), req);
  w.cpuMs = processCPUms() - c0;
  w.wallMs = wallMs() - w0;
  w.ok = out.OK;
  w.error = out.Error;
  w.reads = readsInLog(logPath, historyID);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: watch_poll API-URL TOKEN EMULATOR-LOG POLL-MS [ROUNDS]\n");
    return 2;
  }
  const std::string api = argv[1], token = argv[2], logPath = argv[3];
  const int pollMs = std::atoi(argv[4]);
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
  // The CPU time of each read after a pause: from the end of one pause to
  // the start of the next (the read, its decoding and the status check).
  // The first read of a watch (which opens the connection) and its last
  // (after which no pause comes) are not among them.
  std::vector<double> afterPause;
  double wokeAt = -1;
  halvo::Runtime rt = halvo::DefaultRuntime();
  rt.Sleep = [inner = rt.Sleep, &afterPause, &wokeAt](halvo::Duration d) {
    if (wokeAt >= 0) afterPause.push_back(processCPUms() - wokeAt);
    inner(d);
    wokeAt = processCPUms();
  };
  const halvo::Service svc =
      halvo::NewService(rt, halvo::Options{.PollInterval = std::chrono::milliseconds(std::max(pollMs, 1))});

  halvo::APIClient client(api, token, std::chrono::seconds(15));
  auto createTask = [&]() -> std::string {
    auto task = client.CreateTask(halvo::Context::background(),
                                  {"open the calculator", "emulator-device-1", true, "ultra", "web"});
    if (!task) {
      std::fprintf(stderr, "create task: %s\n", task.error().message().c_str());
      std::exit(1);
    }
    return task->ChatHistoryID;
  };
  auto check = [](const Watched& w) {
    if (!w.ok) {
      std::fprintf(stderr, "watch: %s\n", w.error.c_str());
      std::exit(1);
    }
  };

  std::vector<double> perRead, perReadWhole, readsLong, conns, wallPerRead;
  // One read first, so that the process's one-time set-up (the TLS library's
  // and the certificate store's) falls in no round.
  if (auto h = client.GetHistory(halvo::Context::background(), createTask()); !h) {
    std::fprintf(stderr, "read history: %s\n", h.error().message().c_str());
    return 1;
  }
  for (int i = 0; i < rounds; ++i) {
    // Both tasks start at once; the first has ended by the time the second has.
    const std::string ended = createTask();
    const std::string running = createTask();
    wokeAt = -1;
    Watched longWatch = watch(svc, running, logPath);
    wokeAt = -1;
    check(longWatch);
    Watched shortWatch = watch(svc, ended, logPath);
    check(shortWatch);
    const int extra = longWatch.reads.count - shortWatch.reads.count;
    if (extra < 3) {
      std::fprintf(stderr, "the long watch read the history only %d times\n", longWatch.reads.count);
      return 1;
    }
    perRead.push_back((longWatch.cpuMs - shortWatch.cpuMs) / extra);
    perReadWhole.push_back(longWatch.cpuMs / longWatch.reads.count);
    readsLong.push_back(longWatch.reads.count);
    conns.push_back(std::max(longWatch.reads.connections, shortWatch.reads.connections));
    wallPerRead.push_back(longWatch.wallMs / longWatch.reads.count);
  }
  std::printf("poll interval %d ms, rounds %d; medians of the rounds\n", pollMs, rounds);
  std::printf("history reads in the long watch          %.0f (min %.0f, max %.0f)\n", median(readsLong),
              *std::min_element(readsLong.begin(), readsLong.end()),
              *std::max_element(readsLong.begin(), readsLong.end()));
  std::printf("connections per watch                    %.0f (max %.0f)\n", median(conns),
              *std::max_element(conns.begin(), conns.end()));
  std::printf("client CPU per extra read (long - short) %.4f ms (min %.4f, max %.4f)\n", median(perRead),
              *std::min_element(perRead.begin(), perRead.end()), *std::max_element(perRead.begin(), perRead.end()));
  std::printf("client CPU of the long watch per read    %.4f ms\n", median(perReadWhole));
  if (!afterPause.empty()) {
    std::vector<double> sorted = afterPause;
    std::sort(sorted.begin(), sorted.end());
    std::printf("client CPU of a read after the pause     %.4f ms (median of %zu reads; quartiles %.4f, %.4f)\n",
                median(sorted), sorted.size(), sorted[sorted.size() / 4], sorted[sorted.size() * 3 / 4]);
  }
  std::printf("wall time per read, with the pause         %.3f ms\n", median(wallPerRead));
  return 0;
}
