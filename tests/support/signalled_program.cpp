/*
 * Starts a program with its output on two pipes, then runs one loop that reads the pipes, sends
 * the signal once the time and `ready` allow, and reaps the child. Reading and waiting share the
 * loop because a child blocked on a full pipe would not reach its end. A timeout sends SIGKILL but
 * does not leave the loop, which goes on until waitpid reports the end. Leftover output is read
 * after that, and the status becomes the result.
 */
#include "support/signalled_program.hpp"

#include "support/output_corpus.hpp"
#include "support/spawn.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::testing {

using Clock = std::chrono::steady_clock;

std::expected<SignalledRun, std::string> runProgramWithSignal(const std::vector<std::string>& argv,
                                                              const std::vector<std::string>& env,
                                                              std::chrono::milliseconds after, int sig,
                                                              std::chrono::milliseconds timeout,
                                                              const std::function<bool()>& ready) {
  if (argv.empty()) return std::unexpected(std::string("runProgramWithSignal: empty argv"));
  int out[2], err[2];
  // Close-on-exec keeps these four descriptors out of the new program. The copies that dup2 puts
  // on 1 and 2 do not carry the flag and stay open there.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe2: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    return std::unexpected(std::string("pipe2: ") + std::strerror(errno));
  }
  SpawnAttr sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = mergedEnvironment(env);
  auto cargs = cStrings(args);
  auto cenv = cStrings(envs);
  pid_t pid = -1;
  // The write ends are closed right after this, whether or not it worked: while this process held
  // them, the pipes would not reach end of file.
  int rc = ::posix_spawn(&pid, args[0].c_str(), &sa.actions, &sa.attr, cargs.data(), cenv.data());
  ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]), ::close(err[0]);
    return std::unexpected("posix_spawn " + args[0] + ": " + std::strerror(rc));
  }

  SignalledRun run;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  Clock::time_point signalledAt;
  Clock::time_point askedAt;  // when `ready` was last asked
  bool outOpen = true, errOpen = true, killed = false;
  int status = 0;
  bool ended = false;
  while (!ended) {
    auto now = Clock::now();
    // The loop turns about every 2 ms, so after a false answer `askedAt` holds back the next call
    // of `ready` until 20 ms have passed.
    if (!run.signalSent && now >= start + after && (!ready || now - askedAt >= 20ms)) {
      askedAt = now;
      if (!ready || ready()) {
        ::kill(pid, sig);
        run.signalSent = true;
        signalledAt = Clock::now();
      }
    }
    if (now >= deadline && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // poll skips an entry with descriptor -1 and sets its revents to 0. Without that, a pipe at
    // end of file would report a hang-up at once on each turn and the loop would spin.
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    ::poll(p, 2, 2);
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? run.result.out : run.result.err).append(buf, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) (i == 0 ? outOpen : errOpen) = false;
    }
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ended = true;
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  const auto endedAt = Clock::now();
  // What the program wrote just before it ended.
  for (int i = 0; i < 2; ++i) {
    // A process the program started may still hold the write end, so a blocking read here could
    // wait long after the program itself ended.
    int fd = i == 0 ? out[0] : err[0];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      (i == 0 ? run.result.out : run.result.err).append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]), ::close(err[0]);
  if (!ended) return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
  if (WIFEXITED(status)) {
    run.result.status = ExitStatus::exitedWith(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    run.result.status.signal = WTERMSIG(status);
  }
  run.result.timedOut = killed;
  if (isCliProgram(argv[0]) && run.result.status.exited && !killed)
    recordCliOutput({argv.begin() + 1, argv.end()}, run.result.status.code, run.result.out);
  if (run.signalSent)
    run.exitAfterSignal = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - signalledAt);
  return run;
}

}  // namespace halvo::testing
