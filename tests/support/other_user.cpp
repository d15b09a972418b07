/*
 * Runs a test body in a forked child under another uid and collects the single bytes it writes to
 * a pipe. unused_uid finds a uid with no password entry; OtherUser forks, drops the child's
 * groups, gid and uid, runs the body with the pipe's write end, and keeps the read end. report()
 * and count() pull whatever has arrived into reported_, which only grows. hold_tcp_connections and
 * listen_on_unix_socket build child bodies whose state is allocated before the fork, and
 * probe_unix_listener pairs with the latter to wait until its reports have caught up.
 */
#include "support/other_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace testsupport {

namespace {

// Only EINTR is retried; any other write error drops the byte.
void report_byte(int fd, char c) {
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<uid_t> unused_uid(std::string* why) {
  if (::geteuid() != 0) {
    if (why) *why = "only root can run a child as another user";
    return std::nullopt;
  }
  // Returns the first uid in 61000 to 64999 that getpwuid does not find.
  for (uid_t uid = 61'000; uid < 65'000; ++uid)
    if (::getpwuid(uid) == nullptr) return uid;
  if (why) *why = "every uid from 61000 to 64999 has an account";
  return std::nullopt;
}

OtherUser::OtherUser(uid_t uid, std::function<void(int)> body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // Taken before the fork so the child can tell whether the parent died before PR_SET_PDEATHSIG
  // took effect: its parent id then differs and it exits with 1.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // setgroups and setgid need privileges that setuid gives up, so they come first; uid doubles
    // as the gid. Exit code 2 marks a failed switch.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  // On a failed fork pid_ stays negative, so started() is false and the destructor kills nothing.
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  // read_fd_ stays -1 on any failure, so the reading methods return at once.
  read_fd_ = fds[0];
}

OtherUser::~OtherUser() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (read_fd_ >= 0) ::close(read_fd_);
}

void OtherUser::read_available(std::chrono::milliseconds wait) {
  if (read_fd_ < 0) return;
  pollfd p{read_fd_, POLLIN, 0};
  // A zero wait only checks; a timeout or poll error leaves reported_ as it was. At most one chunk
  // is read per call.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buffer[4096];
  const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
  if (n > 0) reported_.append(buffer, static_cast<std::size_t>(n));
  // End of stream comes once the child has ended; closing here makes report() stop waiting.
  if (n == 0) {  // the child has ended
    ::close(read_fd_);
    read_fd_ = -1;
  }
}

std::string OtherUser::report(const std::function<bool(const std::string&)>& until, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  read_available(std::chrono::milliseconds(0));
  // Stops when until holds, the child has ended, or the deadline passes; the caller checks the
  // returned text itself.
  while (!until(reported_) && read_fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    read_available(left);
  }
  return reported_;
}

std::size_t OtherUser::count(char c) {
  read_available(std::chrono::milliseconds(0));
  std::size_t n = 0;
  // The comparison adds 1 or 0.
  for (char r : reported_) n += r == c;
  return n;
}

std::function<void(int)> hold_tcp_connections(std::uint16_t port, std::size_t count, std::string request) {
  // Built here, before the fork: the child only fills them in.
  auto polls = std::make_shared<std::vector<pollfd>>(count, pollfd{-1, POLLIN, 0});
  // One flag per connection, so 'a' is reported once per connection however much data follows.
  auto answered = std::make_shared<std::vector<char>>(count, 0);
  return [port, polls, answered, request = std::move(request)](int report) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto& p : *polls) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A connection that fails leaves its pollfd at -1, which poll ignores, and sends no 'o', so
      // count('o') tells how many connected.
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      p.fd = fd;
      report_byte(report, 'o');
    }
    char sink[4096];
    for (;;) {
      // Waits without limit; any error other than EINTR ends the body and the child exits with 0.
      if (::poll(polls->data(), polls->size(), -1) < 0 && errno != EINTR) return;
      for (std::size_t i = 0; i < polls->size(); ++i) {
        pollfd& p = (*polls)[i];
        if (p.fd < 0 || p.revents == 0) continue;
        // MSG_DONTWAIT keeps a readiness without data from blocking the loop. 0 is the server's
        // close; an error other than EAGAIN or EINTR is a reset; both close the descriptor and set
        // it to -1 so poll skips it.
        const ssize_t n = ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
          if (!(*answered)[i]) report_byte(report, 'a');
          (*answered)[i] = 1;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(p.fd);
          p.fd = -1;
          report_byte(report, 'x');
        }
      }
    }
  };
}

bool probe_unix_listener(OtherUser& listener, const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most size-1 bytes keeps the zeroed last byte as terminator; longer paths are cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Short-circuited: no connect without a socket, and no wait unless the probe byte went out.
  const bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    ::send(fd, &kUnixProbe, 1, MSG_NOSIGNAL) == 1;
  // Waits up to report()'s default limit; a 'p' from an earlier probe also satisfies this, since
  // reported_ keeps everything.
  const bool seen =
      sent && listener.report([](const std::string& r) { return r.find('p') != std::string::npos; }).find('p') !=
                  std::string::npos;
  if (fd >= 0) ::close(fd);
  return seen;
}

std::function<void(int)> listen_on_unix_socket(std::filesystem::path path) {
  // Built before the fork, so the child does not allocate it.
  auto address = std::make_shared<sockaddr_un>();
  address->sun_family = AF_UNIX;
  std::strncpy(address->sun_path, path.c_str(), sizeof(address->sun_path) - 1);
  return [address](int report) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Any failure ends the body without 'l', so a test waiting for 'l' runs out its limit.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(address.get()), sizeof *address) != 0 ||
        ::listen(fd, 64) != 0)
      return;
    report_byte(report, 'l');
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char first = 0;
      ssize_t n;
      // Blocks for one byte; 0 (closed before sending) and an error both end up as 'e' below.
      while ((n = ::recv(c, &first, 1, 0)) < 0 && errno == EINTR) {
      }
      // e.g. a first byte 'P' reports 'p', 'G' reports 'a'.
      report_byte(report, n != 1 ? 'e' : first == kUnixProbe ? 'p' : 'a');
      ::close(c);
    }
  };
}

}  // namespace testsupport
