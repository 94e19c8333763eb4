// How much of the plan handshake is the client's own work: connect to the
// task channel over TLS, send PLAN_TASK, take the plan update, confirm it,
// wait for the status past planning, close. Against an emulator whose task
// steps take no time, so what is left is the network round trips, the
// emulator's own work and ours; the CPU time of this thread is ours alone.
//
//   plan_handshake EMULATOR-API-URL EMULATOR-WS-URL TOKEN [RUNS]
//
// bench/plan_handshake.sh starts the emulator and runs this.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "halvo/api_client.hpp"
#include "halvo/ws_client.hpp"

namespace {

double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: plan_handshake API-URL WS-URL TOKEN [RUNS]\n");
    return 2;
  }
  int runs = argc > 4 ? std::atoi(argv[4]) : 50;
  halvo::APIClient api(argv[1], argv[3], std::chrono::seconds(15));
  std::vector<double> cpuConnect, cpuPlan, wall;
  for (int i = 0; i < runs + 3; ++i) {  // the first runs warm the TLS context up
    auto task = api.CreateTask(halvo::Context::background(),
                               {"open the calculator", "emulator-device-1", true, "ultra", "web"});
    if (!task) {
      std::fprintf(stderr, "create task: %s\n", task.error().message().c_str());
      return 1;
    }
    double w0 = wallMs();
    double c0 = threadCPUms();
    halvo::WSClient ws(argv[2], argv[3]);
    if (auto err = ws.Connect(halvo::Context::background())) {
      std::fprintf(stderr, "connect: %s\n", err->message().c_str());
      return 1;
    }
    double c1 = threadCPUms();
    auto plan = ws.PlanTask(halvo::Context::background(), task->ID, std::chrono::seconds(10), nullptr);
    ws.Close();
    double c2 = threadCPUms();
    double w1 = wallMs();
    if (!plan) {
      std::fprintf(stderr, "plan: %s\n", plan.error().message().c_str());
      return 1;
    }
    if (i < 3) continue;
    cpuConnect.push_back(c1 - c0);
    cpuPlan.push_back(c2 - c1);
    wall.push_back(w1 - w0);
  }
  std::printf("runs %d\n", runs);
  std::printf("client CPU, connect (TCP, TLS, upgrade)   median %.3f ms\n", median(cpuConnect));
  std::printf("client CPU, plan handshake and close     median %.3f ms\n", median(cpuPlan));
  std::printf("wall time, connect to close              median %.3f ms\n", median(wall));
  return 0;
}
