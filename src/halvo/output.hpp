#pragma once
// Standard output, the program's only channel to its caller: one indented
// JSON document, or NDJSON progress lines and a closing "result" line. Each
// document or line leaves in a single write, never held in a buffer.

#include <string_view>

#include "halvo/types.hpp"

namespace halvo {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `data` at once; failures are ignored by every caller.
  virtual void write(std::string_view data) = 0;
};

// Writes to a file descriptor with write(2), retrying short writes.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void write(std::string_view data) override;

 private:
  int fd_;
};

// JSON form of each record, keys in field order with the omit rules.
void toJSON(json::Writer& w, const DeviceSummary& v);
void toJSON(json::Writer& w, const StatusOutput& v);
void toJSON(json::Writer& w, const DevicesOutput& v);
void toJSON(json::Writer& w, const RunOutput& v);
void toJSON(json::Writer& w, const StreamEvent& v);
void toJSON(json::Writer& w, const json::Value& v);

template <class T>
concept JSONWritable = requires(json::Writer& w, const T& v) {
  toJSON(w, v);
};

template <JSONWritable T>
void writeJSON(Output& out, const T& payload) {
  json::Writer w(json::Writer::Style::Indented);
  toJSON(w, payload);
  w.lineEnd();
  out.write(w.text());
}

template <JSONWritable T>
void writeJSONLine(Output& out, const T& payload) {
  json::Writer w(json::Writer::Style::Compact);
  toJSON(w, payload);
  w.lineEnd();
  out.write(w.text());
}

void writeRunOutput(Output& out, const RunOutput& result, bool stream);

// A run's record made small enough to write once writing the whole one ran
// out of memory (a large plan update in it): without the plan update, failed
// with "out of memory" and no timeout, whatever the run had ended in. The
// task's ids stay: the caller needs them to watch or stop the task.
void shedPlanForMemory(RunOutput& result);

// The result of run or watch, shed of its plan update should writing it run
// out of memory.
void writeRunResult(Output& out, RunOutput& result, bool stream);

// An empty function when disabled, so operations produce no events at all.
ProgressFunc newProgressWriter(Output& out, bool enabled);

}  // namespace halvo
