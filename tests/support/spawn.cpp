/*
 * Prepares what posix_spawn takes: attributes that reset the child's signal state, an environment
 * with overrides laid over the inherited one, and pointer arrays for arguments and environment.
 */
#include "support/spawn.hpp"

#include <csignal>
#include <string_view>

extern char** environ;

namespace halvo::testing {

SpawnAttr::SpawnAttr() {
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnAttr::~SpawnAttr() {
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The '=' stays part of the name, so an override "PATH=x" does not drop an inherited
    // "PATHS=y".
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || std::string_view(o).starts_with(name);
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

// The pointers hold while `v` and its strings are unchanged, so `v` must outlive the spawn call.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace halvo::testing
