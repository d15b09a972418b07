/*
 * Runs external commands with standard error captured and standard output discarded, and builds on
 * that a pair of network namespaces joined by a veth pair. run_command spawns each command with a
 * pipe on its standard error and reads that pipe until end of stream or a 20 s deadline; exit_code
 * stays -1 unless the child exits normally. NamespacePair drives `ip` through run_command: it adds
 * both namespaces, checks that one can be entered, then creates, moves and configures the veth
 * ends, stopping at the first failing command with error_ set. made_ counts the namespaces
 * actually added, so the destructor deletes only those.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/c_strings.hpp"

extern char** environ;

namespace testsupport {

CommandResult run_command(const std::vector<std::string>& argv_in) {
  CommandResult result;
  int err[2];
  // With O_CLOEXEC both ends close at exec in the child; only the copy that adddup2 places on
  // descriptor 2 survives there.
  if (::pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  std::vector<std::string> args = argv_in;
  auto argv = c_strings(args);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(err[0]);
    return result;
  }
  // One deadline for the whole read loop, not a fresh 20 s for each read.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{err[0], POLLIN, 0};
    // On timeout or a poll error the child is killed; waitpid below still reaps it, and since it
    // did not exit normally exit_code stays -1.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[1024];
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    // 0 means every writer has closed standard error, normally because the child ended.
    if (n <= 0) break;
    result.err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal, including the SIGKILL above, leaves exit_code at -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

NamespacePair::NamespacePair(const std::string& tag, const std::string& address0, const std::string& address1,
                             bool default_routes) {
  // The process id keeps concurrent test processes apart: tag "lan" and pid 4242 give "lan0-4242"
  // and "lan1-4242".
  const std::string id = std::to_string(::getpid());
  for (int side = 0; side < 2; ++side) {
    names_[side] = tag + std::to_string(side) + "-" + id;
    const CommandResult r = run_command({"ip", "netns", "add", names_[side]});
    if (r.exit_code != 0) {
      error_ = "ip netns add " + names_[side] + (r.exit_code < 0 ? " could not run" : ": " + r.err);
      return;
    }
    // Counted only after success, so the destructor never deletes a name that was not added.
    ++made_;
  }
  // A namespace that cannot be entered (a chroot whose root is no mount point: `ip -n` cannot make its
  // mounts private there) is as good as none.
  if (const CommandResult r = run_command({"ip", "netns", "exec", names_[0], "true"}); r.exit_code != 0) {
    error_ = "ip netns exec " + names_[0] + (r.exit_code < 0 ? " could not run" : ": " + r.err);
    enterable_ = false;
    return;
  }
  // Interface names have at most 15 bytes.
  const std::string veth[2] = {"vt" + id + "a", "vt" + id + "b"};
  const std::string addresses[2] = {address0, address1};
  // The pair is made in the current namespace first; each end is moved before it is configured
  // with `-n`, since `ip -n` only sees interfaces inside that namespace.
  std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", veth[0], "type", "veth", "peer", "name", veth[1]}};
  for (int side = 0; side < 2; ++side) {
    steps.push_back({"ip", "link", "set", veth[side], "netns", names_[side]});
    steps.push_back({"ip", "-n", names_[side], "addr", "add", addresses[side], "dev", veth[side]});
    steps.push_back({"ip", "-n", names_[side], "link", "set", veth[side], "up"});
    steps.push_back({"ip", "-n", names_[side], "link", "set", "lo", "up"});
    if (default_routes) steps.push_back({"ip", "-n", names_[side], "route", "add", "default", "dev", veth[side]});
  }
  // On the first failure ready_ stays false, but made_ still lets the destructor remove both
  // namespaces.
  for (const auto& step : steps) {
    const CommandResult r = run_command(step);
    if (r.exit_code != 0) {
      std::string line;
      for (const auto& a : step) line += a + " ";
      error_ = line + ": " + r.err;
      return;
    }
  }
  ready_ = true;
}

NamespacePair::~NamespacePair() {
  // A namespace's veth end goes with it, and its peer too.
  for (int side = made_ - 1; side >= 0; --side) (void)run_command({"ip", "netns", "del", names_[side]});
}

std::vector<std::string> NamespacePair::in(int side, std::vector<std::string> argv) const {
  // e.g. in(1, {"ping", "x"}) gives {"ip", "netns", "exec", name(1), "ping", "x"}, to be passed to
  // run_command.
  std::vector<std::string> out = {"ip", "netns", "exec", names_[side]};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace testsupport
