#include "halvo/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halvo {

namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::pair<std::string, bool> defaultLookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return {"", false};
  return {v, true};
}

// Reads a regular file whole. Opening never waits (a FIFO without a writer
// would block a plain open for ever), and only a regular file is read: a
// device such as /dev/zero never ends, a FIFO may never speak, a folder has
// no content. A regular file beyond kMaxReadFileBytes (a sparse file can
// claim terabytes) is refused by its size, before anything is read.
Result<std::string> defaultReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(Error("open " + path + ": " + errnoText(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error("stat " + path + ": " + errnoText(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("read " + path + ": not a regular file"));
  const auto tooLarge = [&] { return std::unexpected(Error("read " + path + ": file too large")); };
  if (st.st_size > kMaxReadFileBytes) return tooLarge();
  // Reads of a regular file do not wait anyway; back to the usual mode so no
  // file system can answer "try again".
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error("read " + path + ": " + errnoText(errno)));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (data.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kMaxReadFileBytes)) return tooLarge();
    data.append(buf, static_cast<std::size_t>(n));
  }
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

// ------------------------------------------------------------ programs

// Wakes the wait for a child when its context is cancelled. The callback may
// still run after the wait has returned, so it shares the descriptor.
struct Waker {
  Fd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
  }
};

// Starts the program without a shell (looked up in PATH when the name has no
// slash), with no input, standard output and error on `out`, no other
// descriptor of ours, a clean signal mask and default signal dispositions.
Result<pid_t> spawnProgram(const std::string& program, const std::vector<std::string>& args, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  // Descriptors opened elsewhere without close-on-exec (by a library, a
  // caller) must not leak into the program either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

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
  if (rc != 0) return std::unexpected(Error("exec: \"" + program + "\": " + errnoText(rc)));
  return pid;
}

// Callers ignore the output; a program that writes without end must not
// fill our memory. What is beyond this is read and dropped.
constexpr std::size_t kMaxCommandOutput = std::size_t{1} << 20;

// Reads what the pipe holds now, without waiting; false once it has ended.
bool drainPipe(int fd, std::string& output) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t keep = std::min(static_cast<std::size_t>(n), kMaxCommandOutput - output.size());
      output.append(buf, keep);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: open but empty for now; end of file or another error: over.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

MaybeError exitError(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return std::nullopt;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

// The wait ends when the program does, not when its output pipe closes: a
// launcher may leave a background process behind that holds the pipe for as
// long as it lives. The wait sleeps in poll on the pipe, a pidfd (readable
// when the program ends) and an eventfd that the context's cancellation
// writes, with the time left as its limit; without pidfd (older kernels) it
// looks at the program again every 10 ms.
CommandResult runCommandUntil(const Context& cancel, Duration limit, const std::string& program,
                              const std::vector<std::string>& args) {
  if (MaybeError err = cancel.err()) return {"", *err};
  const auto deadline = saturatingAdd(Clock::now(), limit);
  // A context's deadline runs no callback: the wait wakes for it by itself.
  auto wakeAt = deadline;
  if (auto d = cancel.deadline(); d && *d < wakeAt) wakeAt = *d;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", Error("pipe: " + errnoText(errno))};
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);  // our end only: the program's output blocks as usual

  Result<pid_t> spawned = spawnProgram(program, args, writeEnd.get());
  writeEnd.reset();
  if (!spawned) return {"", spawned.error()};
  const pid_t pid = *spawned;

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto waker = std::make_shared<Waker>();
  const std::uint64_t callback = cancel.onCancel([waker] { waker->wake(); });
  struct Unregister {
    const Context& ctx;
    std::uint64_t id;
    ~Unregister() { ctx.removeCallback(id); }
  } unregister{cancel, callback};

  CommandResult result;
  bool pipeOpen = true;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (pipeOpen) drainPipe(readEnd.get(), result.output);
      result.error = exitError(status);
      return result;
    }
    if (done < 0 && errno != EINTR) {
      result.error = Error("wait: " + errnoText(errno));
      return result;
    }
    const auto now = Clock::now();
    MaybeError stop = cancel.err();
    if (!stop && now >= deadline) stop = Error(program + " did not end within the time limit");
    if (stop) {
      ::kill(pid, SIGKILL);
      reap(pid);
      if (pipeOpen) drainPipe(readEnd.get(), result.output);
      result.error = std::move(stop);
      return result;
    }

    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wakeAt - now, Clock::duration::zero()));
    if (pidfd.get() < 0) wait = std::min(wait, std::chrono::milliseconds(10));
    const int timeoutMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 60'000));
    pollfd polled[3] = {
        {pipeOpen ? readEnd.get() : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}, {waker->fd.get(), POLLIN, 0}};
    if (::poll(polled, 3, timeoutMs) < 0 && errno != EINTR) {
      result.error = Error("poll: " + errnoText(errno));
      ::kill(pid, SIGKILL);
      reap(pid);
      return result;
    }
    if (pipeOpen && polled[0].revents != 0) pipeOpen = drainPipe(readEnd.get(), result.output);
  }
}

void sleepUnlessCancelled(const Context& cancel, Duration d) {
  if (d <= Duration::zero()) return;
  struct Waker {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
  };
  auto waker = std::make_shared<Waker>();
  const auto until = saturatingAdd(Clock::now(), d);
  auto id = cancel.onCancel([waker] {
    {
      std::lock_guard lock(waker->m);
      waker->woken = true;
    }
    waker->cv.notify_all();
  });
  {
    std::unique_lock lock(waker->m);
    waker->cv.wait_until(lock, until, [&] { return waker->woken; });
  }
  cancel.removeCallback(id);
}

Runtime DefaultRuntime(const Context& cancel) {
  Runtime rt{defaultLookupEnv, defaultReadFile, defaultUserHomeDir, defaultGOOS, defaultStat, nullptr, nullptr};
  rt.RunCommand = [cancel](const std::string& program, const std::vector<std::string>& args) {
    return runCommandUntil(cancel, kCommandTimeLimit, program, args);
  };
  rt.Sleep = [cancel](Duration d) { sleepUnlessCancelled(cancel, d); };
  return rt;
}

Runtime DefaultRuntime() {
  return DefaultRuntime(Context::background());
}

}  // namespace halvo
