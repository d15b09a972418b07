// A real browser signs in: headless Chromium opens a local page that redirects it to the listener's callback,
// and shows the listener's reply page. Skipped when Chromium is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "oauth/callback.hpp"
#include "oauth/listener.hpp"
#include "shell/harness.hpp"
#include "support/c_strings.hpp"

namespace {

using namespace app_lib::oauth;
using namespace std::chrono_literals;

// Each colon-separated `PATH` entry is tried in order, and the first executable `chromium` wins.
// For "/usr/bin:/bin", `/usr/bin/chromium` is tried before `/bin/chromium`.
std::optional<std::filesystem::path> find_chromium() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs(path);
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon after it, so the loop stops once that entry has been tried.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The sign-in provider's last step, as far as the browser sees it: GET /start answers with a redirect to the
// callback URL. Serves until destroyed.
class RedirectPage {
 public:
  // The page binds loopback port 0 and reads back the chosen port. Any failure throws before the
  // serving thread starts, so there is never a thread left unjoined.
  explicit RedirectPage(std::string location) : location_(std::move(location)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("page server could not listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // `serve` checks `stop_` at least every 50 ms between connections, so the join waits for at most
  // one poll period plus any connection in progress.
  ~RedirectPage() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int starts() const { return starts_; }

 private:
  // Connections are served one at a time. The header is read until a blank line or 64 KiB, with a
  // 5 s receive timeout so a quiet client cannot hold the loop.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // Only `GET /start` is counted and redirected. Anything else, such as a favicon request,
      // gets the 404, so the test can expect exactly one start.
      if (head.starts_with("GET /start ")) {
        ++starts_;
        reply = "HTTP/1.1 302 Found\r\nLocation: " + location_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // After `SHUT_WR` sends the end of the reply, the loop reads until the browser closes or the
      // 5 s timeout. Closing with unread bytes would send a reset, which can cost the browser the
      // redirect.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  std::string location_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // `stop_` and `starts_` are atomic because the test thread and the serving thread both touch
  // them.
  std::atomic<bool> stop_{false};
  std::atomic<int> starts_{0};
  std::thread thread_;
};

// A browser run in a process group of its own, so that it and every helper it starts are killed at the end.
class Browser {
 public:
  // Standard output goes to a pipe, and stdin and stderr to /dev/null. `POSIX_SPAWN_SETPGROUP`
  // with group 0 makes the child lead a new group whose id is its pid, which the destructor's
  // `kill(-pid_)` relies on.
  Browser(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // `dup2` gives the child's stdout a descriptor without close-on-exec, while both original pipe
    // ends carry `O_CLOEXEC` and vanish at exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    env_ = env;
    auto argv = testsupport::c_strings(argv_s);
    auto envp = testsupport::c_strings(env_);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    // The parent closed its copy of the write end just above, so reading `out_` returns 0 once the
    // browser and every helper holding stdout have exited.
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("chromium did not start");
  }
  // Killing the whole group also reaches browser helpers, and `waitpid` reaps the group leader.
  ~Browser() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  // Its standard output up to its end or the limit.
  std::string output(std::chrono::seconds limit) {
    // `poll` waits at most the milliseconds left. When it times out, the loop comes back to the
    // `left` check and returns what was gathered. End of file returns early.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string text;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return text;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return text;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::vector<std::string> env_;
};

// The flow is: the listener on state "st-42", the redirect page, then headless Chromium with
// `--dump-dom`, which prints the final page to stdout. The expected payload shows the callback's
// escapes decoded: "user%201" becomes "user 1" and "K%2Bsecret" becomes "K+secret".
TEST(OAuthBrowser, HeadlessChromiumIsSentBackAndShowsTheResultPage) {
  const auto chromium = find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";

  shelltest::Harness h;
  h.start(shell::Builder(), shelltest::two_windows());
  OAuthListenerOptions options;
  // A `port_count` of 0 is the listener option this test runs with. The port actually opened comes
  // back in `port`.
  options.port_count = 0;
  const auto port = start_oauth_listener(*h.app, "st-42", options);
  ASSERT_TRUE(port) << port.error();

  const std::string callback =
      "http://127.0.0.1:" + std::to_string(*port) + "/callback?state=st-42&userId=user%201&secret=K%2Bsecret";
  RedirectPage page(callback);
  // The temporary directory serves as HOME, the XDG config and cache directories, and the profile,
  // so the browser writes only under it. The session bus is disabled.
  testsupport::TempDir profile;
  const std::string home = profile.path().string();
  const std::vector<std::string> env = {
      "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
      "DBUS_SESSION_BUS_ADDRESS=disabled:", std::string("PATH=") + std::getenv("PATH")};
  Browser browser(*chromium,
                  {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--disable-extensions", "--no-default-browser-check", "--user-data-dir=" + home + "/profile",
                   "--dump-dom", "http://127.0.0.1:" + std::to_string(page.port()) + "/start"},
                  env);
  // Reading up to 90 s bounds a browser that never exits.
  const std::string dom = browser.output(90s);

  EXPECT_EQ(page.starts(), 1);
  EXPECT_NE(dom.find("<title>Vorna \u2014 Authorization Complete</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h1>Authorization Complete!</h1>"), std::string::npos) << dom;
  // The event reaches the backend asynchronously, so the test waits for it and then syncs before
  // reading the full list.
  ASSERT_TRUE(testsupport::wait_until([&] { return !h.backend->events("main").empty(); }));
  h.sync();
  const auto events = h.backend->events("main");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "oauth-callback");
  EXPECT_EQ(events[0].payload.dump(), R"({"user_id":"user 1","secret":"K+secret","error":null,"state":"st-42"})");
  EXPECT_EQ(h.backend->window("main")->ops, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  // The listener is cancelled so that nothing is left running after this test.
  cancel_oauth_listener();
}

}  // namespace
