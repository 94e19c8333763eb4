#pragma once
// What every test that starts a program shares: a child that starts clean,
// and its environment as the test process's own with some entries replaced.

#include <string>
#include <vector>

#include <spawn.h>

namespace halvo::testing {

// Spawn attributes for a child that starts clean: no blocked signals and
// default dispositions, whatever the test process set for itself. The file
// actions start empty.
struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr();
  ~SpawnAttr();
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// The test process's environment, with each "NAME=VALUE" of `overrides` in
// place of an inherited entry of that name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides);

// A null-terminated array of pointers into `v`, for posix_spawn.
std::vector<char*> cStrings(std::vector<std::string>& v);

}  // namespace halvo::testing
