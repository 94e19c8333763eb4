#include "halvo/runtime.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halvo {

namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

std::pair<std::string, bool> defaultLookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return {"", false};
  return {v, true};
}

Result<std::string> defaultReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error("open " + path + ": " + errnoText(errno)));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(Error("read " + path + ": " + errnoText(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> defaultUserHomeDir() {
#ifdef _WIN32
  const char* name = "USERPROFILE";
#else
  const char* name = "HOME";
#endif
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::unexpected(Error(std::string("$") + name + " is not defined"));
  return std::string(v);
}

std::string defaultGOOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

Result<FileInfo> defaultStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error("stat " + path + ": " + errnoText(errno)));
  return FileInfo{S_ISDIR(st.st_mode), static_cast<long long>(st.st_size)};
}

// Starts the program without a shell (looked up in PATH when the name has no
// slash), with no input, a clean signal mask and default signal dispositions,
// and collects standard output and error together.
CommandResult defaultRunCommand(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", Error("pipe: " + errnoText(errno))};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {"", Error("exec: \"" + program + "\": " + errnoText(rc))};
  }

  CommandResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {std::move(result.output), Error("wait: " + errnoText(errno))};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = Error("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    result.error = Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
  }
  return result;
}

void defaultSleep(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

}  // namespace

Runtime DefaultRuntime() {
  return Runtime{defaultLookupEnv, defaultReadFile,   defaultUserHomeDir, defaultGOOS,
                 defaultStat,      defaultRunCommand, defaultSleep};
}

}  // namespace halvo
