#pragma once
// Ways to cut a text into the chunks a network read may deliver: whole, one
// byte at a time, in two at every point, and at random points. A streaming
// reader must give the same answer for every one of them.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::testing {

struct Chunking {
  std::string name;
  std::vector<std::string_view> chunks;
};

inline std::vector<std::string_view> cutAt(std::string_view text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out.push_back(text.substr(from, cut - from));
    from = cut;
  }
  out.push_back(text.substr(from));
  return out;
}

inline std::vector<Chunking> chunkingsOf(std::string_view text, unsigned randomRuns = 20) {
  std::vector<Chunking> out;
  out.push_back({"whole", {text}});
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
  out.push_back({"bytewise", cutAt(text, every)});
  for (std::size_t i = 0; i <= text.size(); ++i) out.push_back({"split at " + std::to_string(i), cutAt(text, {i})});
  std::mt19937 rng(12345);
  for (unsigned run = 0; run < randomRuns && text.size() > 1; ++run) {
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<std::size_t> step(1, 1 + text.size() / 4);
    for (std::size_t at = step(rng); at < text.size(); at += step(rng)) cuts.push_back(at);
    // An empty chunk now and then: a read that delivered nothing.
    if (run % 3 == 0 && !cuts.empty())
      cuts.insert(cuts.begin() + static_cast<long>(run % cuts.size()), cuts[run % cuts.size()]);
    out.push_back({"random run " + std::to_string(run), cutAt(text, cuts)});
  }
  return out;
}

}  // namespace halvo::testing
