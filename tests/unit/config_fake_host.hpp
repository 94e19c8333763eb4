#pragma once
// A fake host for the configuration tests: an environment map, a map of file
// contents, a home folder that may fail and a system name, plus a record of
// which files were read. Nothing reaches the real environment or disk.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halvo/runtime.hpp"

namespace halvo::config_test {

struct FakeHost {
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> files;
  std::string home = "/home/user";
  bool homeFails = false;
  std::string goos = "linux";
  std::vector<std::string> reads;  // every path handed to ReadFile, in order
  int homeLookups = 0;

  // The functions see the host through a shared pointer, so the test may
  // change the host and look at what was read after building them.
  static Runtime runtimeOf(const std::shared_ptr<FakeHost>& host) {
    Runtime rt;
    rt.LookupEnv = [host](const std::string& name) -> std::pair<std::string, bool> {
      auto it = host->env.find(name);
      if (it == host->env.end()) return {"", false};
      return {it->second, true};
    };
    rt.ReadFile = [host](const std::string& path) -> Result<std::string> {
      host->reads.push_back(path);
      auto it = host->files.find(path);
      if (it == host->files.end()) return std::unexpected(Error("open " + path + ": no such file or directory"));
      return it->second;
    };
    rt.UserHomeDir = [host]() -> Result<std::string> {
      ++host->homeLookups;
      if (host->homeFails) return std::unexpected(Error("$HOME is not defined"));
      return host->home;
    };
    rt.GOOS = [host] { return host->goos; };
    rt.Stat = [host](const std::string& path) -> Result<FileInfo> {
      if (host->files.contains(path)) return FileInfo{};
      return std::unexpected(Error("stat " + path + ": no such file or directory"));
    };
    rt.RunCommand = [](const std::string& program, const std::vector<std::string>&) {
      return CommandResult{"", Error("unexpected command " + program)};
    };
    rt.Sleep = [](Duration) {};
    return rt;
  }
};

}  // namespace halvo::config_test
