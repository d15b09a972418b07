#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "shell/single_instance_facility.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::HandedOver;
using shell::SecondInstanceMessage;
using shell::SingleInstanceOptions;
using shell::SingleInstanceServer;
using ::testing::HasSubstr;

const std::string kIdentifier = "com.vorna.test";

// A name of its own per test: copies of other tests running at the same time never meet ours.
std::string unique_name() {
  static int n = 0;
  return "si-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// The abstract address that a name's holder binds.
std::pair<sockaddr_un, socklen_t> address_of(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string full = name + "-" + std::to_string(geteuid());
  std::memcpy(addr.sun_path + 1, full.data(), full.size());
  return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size())};
}

// Binds the name as a primary would, listening only when asked to.
int bind_name(const std::string& name, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto [addr, len] = address_of(name);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || (listening && listen(fd, 4) != 0)) {
    ADD_FAILURE() << "bind @" << name << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Collects what the listener thread hands out.
class Inbox {
 public:
  std::function<void(SecondInstanceMessage)> handler() {
    return [this](SecondInstanceMessage m) {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
    };
  }
  std::vector<SecondInstanceMessage> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool wait_for(std::size_t count) {
    return testsupport::wait_until([&] { return messages().size() >= count; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<SecondInstanceMessage> messages_;
};

struct ProbeResult {
  int exit_code = -1;
  std::string stderr_text;
};

// Starts the probe as a real second process for `name` in cwd, with XDG_RUNTIME_DIR set to runtime_dir or
// unset, and waits for it (it has its own time-outs).
ProbeResult run_probe(const std::string& name, const std::optional<fs::path>& runtime_dir, const fs::path& cwd,
                      const std::vector<std::string>& args, const fs::path& stderr_file) {
  const std::string probe = std::string(VORNA_TOOLS_DIR) + "/single_instance_probe";
  std::vector<std::string> argv_s{probe, name};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env_s.emplace_back(*e);
  if (runtime_dir) env_s.push_back("XDG_RUNTIME_DIR=" + runtime_dir->string());
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProbeResult result;
  if (rc != 0) {
    result.stderr_text = "cannot start " + probe + ": " + std::strerror(rc);
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.stderr_text = testsupport::read_file(stderr_file);
  return result;
}

// Connects to the holder of a name; -1 (and errno) when nobody listens there.
int try_connect(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto [addr, len] = address_of(name);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  const int err = errno;
  if (fd >= 0) close(fd);
  errno = err;
  return -1;
}

// Nobody holds the name: a connection is refused.
bool name_free(const std::string& name) {
  int fd = try_connect(name);
  if (fd >= 0) close(fd);
  return fd < 0 && errno == ECONNREFUSED;
}

int connect_unix(const std::string& name) {
  int fd = try_connect(name);
  if (fd < 0) {
    ADD_FAILURE() << "connect @" << name << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  timeval tv{10, 0};  // a generous bound on waiting for the server to answer or hang up
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it hangs up; "<no hang-up>" appended if it never does.
std::string read_until_closed(int fd) {
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      return got;
    } else if (errno != EINTR) {
      return got + "<no hang-up>";
    }
  }
}

// Sends bytes as one peer (the server may hang up midway) and returns its answer.
std::string send_line_to(const std::string& name, const std::string& bytes, bool close_write = false) {
  int fd = connect_unix(name);
  if (fd < 0) return "<no connection>";
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (close_write) shutdown(fd, SHUT_WR);
  std::string got = read_until_closed(fd);
  close(fd);
  return got;
}

// A message line of exactly `size` bytes, newline included.
std::string padded_message(std::size_t size) {
  const std::string head = R"({"args":[")", tail = R"("],"cwd":"/"})"
                                                   "\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceOptions options() const {
    SingleInstanceOptions o;
    o.identifier = kIdentifier;
    o.name = name_;
    return o;
  }

  std::optional<SingleInstanceServer> make_primary(const SingleInstanceOptions& o) {
    auto r = shell::single_instance_acquire(o, {}, "/");
    if (!r) {
      ADD_FAILURE() << r.error();
      return std::nullopt;
    }
    if (!std::holds_alternative<SingleInstanceServer>(*r)) {
      ADD_FAILURE() << "expected to become the primary";
      return std::nullopt;
    }
    return std::get<SingleInstanceServer>(std::move(*r));
  }

  ProbeResult probe(const std::vector<std::string>& args, const fs::path& cwd,
                    const std::optional<fs::path>& runtime_dir = std::nullopt) {
    return run_probe(name_, runtime_dir.value_or(dir_.path()), cwd, args, dir_ / "probe.err");
  }

  std::string name_ = unique_name();
  testsupport::TempDir dir_;
  Inbox inbox_;  // outlives the servers the tests declare after it
};

TEST_F(SingleInstanceTest, SecondProcessHandsOverArgsAndCwd) {
  auto server = make_primary(options());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(inbox_.handler()));
  const fs::path work = dir_ / "work dir";
  fs::create_directory(work);

  auto r = probe({"open", "two words", "",
                  "a\xff"
                  "b"},
                 work);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  ASSERT_TRUE(inbox_.wait_for(1));
  const SecondInstanceMessage want{{"open", "two words", "",
                                    "a\xEF\xBF\xBD"
                                    "b"},
                                   fs::canonical(work).string()};
  EXPECT_THAT(inbox_.messages(), ::testing::ElementsAre(want));
}

TEST_F(SingleInstanceTest, RefusesAPeerOfAnotherUser) {
  auto o = options();
  o.allowed_uid = geteuid() + 1;
  auto server = make_primary(o);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(inbox_.handler()));

  auto r = probe({"open"}, dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, HasSubstr("refused"));
  EXPECT_TRUE(inbox_.messages().empty());  // the refusal comes before any acknowledgement, so nothing can follow
}

TEST_F(SingleInstanceTest, DropsBadMessagesAndKeepsServing) {
  auto o = options();
  o.max_message_bytes = 60'000;  // not a multiple of a read size: the check at the newline decides
  auto server = make_primary(o);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(inbox_.handler()));

  struct Case {
    const char* name;
    std::string bytes;
    bool close_write = false;
  };
  const Case bad[] = {
      {"not JSON", "hello\n"},
      {"not an object", "[]\n"},
      {"args not an array", R"({"args":"open","cwd":"/"})"
                            "\n"},
      {"arg not a string", R"({"args":["a",1],"cwd":"/"})"
                           "\n"},
      {"args missing", R"({"cwd":"/"})"
                       "\n"},
      {"cwd missing", R"({"args":[]})"
                      "\n"},
      {"cwd not a string", R"({"args":[],"cwd":null})"
                           "\n"},
      {"raw invalid UTF-8", "{\"args\":[\"\xff\"],\"cwd\":\"/\"}\n"},
      {"deep nesting", std::string(29'000, '[') + std::string(29'000, ']') + "\n"},
      {"one byte over the cap", padded_message(60'001)},
      {"far over the cap", padded_message(200'000)},
      {"hang-up before the newline", R"({"args":[],"cwd":"/"})", true},
  };
  for (const auto& c : bad) EXPECT_EQ(send_line_to(name_, c.bytes, c.close_write), "") << c.name;

  // Still alive, and the cap counts the newline.
  const std::string at_cap = padded_message(60'000);
  EXPECT_EQ(send_line_to(name_, at_cap), "ok\n");
  ASSERT_TRUE(inbox_.wait_for(1));
  auto got = inbox_.messages();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].args.size(), 1u);
  EXPECT_EQ(R"({"args":[")" + got[0].args[0] +
                R"("],"cwd":"/"})"
                "\n",
            at_cap);
}

TEST_F(SingleInstanceTest, SilentPeerDoesNotHoldUpOthers) {
  auto o = options();
  o.peer_timeout = 60s;
  auto server = make_primary(o);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(inbox_.handler()));

  int silent = connect_unix(name_);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(send(silent, "{\"args\":[", 9, MSG_NOSIGNAL), 9);
  EXPECT_EQ(send_line_to(name_, R"({"args":["b"],"cwd":"/"})"
                                "\n"),
            "ok\n");
  ASSERT_TRUE(inbox_.wait_for(1));

  // Stopping the server does not wait for the silent peer either.
  server.reset();
  EXPECT_EQ(read_until_closed(silent), "");
  close(silent);
  EXPECT_TRUE(name_free(name_));
  EXPECT_EQ(inbox_.messages().size(), 1u);
}

TEST_F(SingleInstanceTest, SilentPeerIsDroppedAfterTheTimeout) {
  auto o = options();
  o.peer_timeout = 200ms;
  auto server = make_primary(o);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(inbox_.handler()));

  int silent = connect_unix(name_);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(read_until_closed(silent), "");
  close(silent);

  EXPECT_EQ(send_line_to(name_, R"({"args":["later"],"cwd":"/"})"
                                "\n"),
            "ok\n");
  ASSERT_TRUE(inbox_.wait_for(1));
  EXPECT_EQ(inbox_.messages().at(0).args, std::vector<std::string>{"later"});
}

TEST_F(SingleInstanceTest, ACrashedPrimaryLeavesThePlaceFree) {
  testsupport::TempDir runtime;
  auto first = probe({}, dir_.path(), runtime.path());
  ASSERT_EQ(first.exit_code, 2) << "the probe should have become the primary: " << first.stderr_text;
  EXPECT_TRUE(name_free(name_));
  EXPECT_TRUE(fs::is_empty(runtime.path())) << "nothing on disk";

  auto server = make_primary(options());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(inbox_.handler()));
  auto second = probe({"again"}, dir_.path());
  EXPECT_EQ(second.exit_code, 0) << second.stderr_text;
  ASSERT_TRUE(inbox_.wait_for(1));
  EXPECT_EQ(inbox_.messages().at(0).args, std::vector<std::string>{"again"});
}

TEST_F(SingleInstanceTest, EndingThePrimaryFreesThePlace) {
  auto server = make_primary(options());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(inbox_.handler()));
  server.reset();
  EXPECT_TRUE(name_free(name_));
  EXPECT_TRUE(make_primary(options()));  // the place is free again
}

// The name belongs to the user and the identifier, not to a folder: a start with another runtime folder, or
// none, still finds the running copy; and copies under different names never meet.
TEST_F(SingleInstanceTest, SecondStartFindsThePrimaryWhateverItsRuntimeFolder) {
  auto server = make_primary(options());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(inbox_.handler()));
  EXPECT_EQ(server->address(), name_ + "-" + std::to_string(geteuid()));
  testsupport::TempDir other;
  const std::string err = (dir_ / "probe.err").string();
  auto in_other = run_probe(name_, other.path(), dir_.path(), {"other"}, err);
  EXPECT_EQ(in_other.exit_code, 0) << in_other.stderr_text;
  auto without = run_probe(name_, std::nullopt, dir_.path(), {"none"}, err);
  EXPECT_EQ(without.exit_code, 0) << without.stderr_text;
  ASSERT_TRUE(inbox_.wait_for(2));
  EXPECT_EQ(inbox_.messages().at(0).args, std::vector<std::string>{"other"});
  EXPECT_EQ(inbox_.messages().at(1).args, std::vector<std::string>{"none"});

  auto elsewhere = run_probe(unique_name(), std::nullopt, dir_.path(), {}, err);
  EXPECT_EQ(elsewhere.exit_code, 2) << "another name is another place: " << elsewhere.stderr_text;
  EXPECT_TRUE(fs::is_empty(other.path()));
}

// Anyone may bind an abstract name. A listener of another user gets no command line from us, and we do not
// run as a second copy beside it either.
TEST_F(SingleInstanceTest, SecondCopyHandsNothingToAnotherUsersListener) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t squatter = fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    // The name carries the test's uid (root): the squatter takes it and then becomes someone else.
    int fd = bind_name(name_, false);
    if (fd < 0 || setresuid(65534, 65534, 65534) != 0 || listen(fd, 4) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  auto r = shell::single_instance_acquire(options(), {"secret-link"}, "/");
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(),
              HasSubstr("cannot check for a running copy: @" + name_ + "-0 is held by a program of uid 65534"));
}

// The executable decides and its module serves: the listener moves between them as a descriptor.
TEST_F(SingleInstanceTest, AReleasedListenerIsAdoptedAndServes) {
  auto server = make_primary(options());
  ASSERT_TRUE(server);
  const int fd = server->release();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(server->release(), -1);
  EXPECT_FALSE(name_free(name_));  // released, not closed

  auto other = options();
  other.name = unique_name();
  const int dup_fd = dup(fd);
  auto wrong = SingleInstanceServer::adopt(dup_fd, other);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error(), HasSubstr("is not the listener of @" + *other.name));
  EXPECT_EQ(fcntl(dup_fd, F_GETFD), -1) << "a refused descriptor is closed";

  auto adopted = SingleInstanceServer::adopt(fd, options());
  ASSERT_TRUE(adopted) << adopted.error();
  ASSERT_TRUE(adopted->start(inbox_.handler()));
  auto r = probe({"adopted"}, dir_.path());
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_TRUE(inbox_.wait_for(1));
  EXPECT_EQ(inbox_.messages().at(0).args, std::vector<std::string>{"adopted"});
}

// The application can end while a hand-over runs, leaving on_message to drop the last handle to the server:
// the listener must not wait for itself (that ends the process), and the place must still be freed.
TEST_F(SingleInstanceTest, ServerDestroyedFromItsOwnHandlerLetsGoOnceTheHandlerReturns) {
  auto server = make_primary(options());
  ASSERT_TRUE(server);
  auto held = std::make_shared<std::optional<SingleInstanceServer>>(std::move(*server));
  std::atomic<bool> destroyed{false};
  ASSERT_TRUE((*held)->start([held, &destroyed](SecondInstanceMessage) {
    held->reset();
    destroyed = true;
  }));
  held.reset();  // from here the handler's own copy keeps the server

  EXPECT_EQ(send_line_to(name_, R"({"args":["last"],"cwd":"/"})"
                                "\n"),
            "ok\n");
  ASSERT_TRUE(testsupport::wait_until([&] { return destroyed.load(); }));
  ASSERT_TRUE(testsupport::wait_until([&] { return name_free(name_); }));
  EXPECT_TRUE(testsupport::wait_until([&] {
    auto r = shell::single_instance_acquire(options(), {}, "/");
    return r && std::holds_alternative<SingleInstanceServer>(*r);
  }));
}

TEST_F(SingleInstanceTest, SecondCopyFailsInsteadOfHanging) {
  {
    // Someone holds the name but never listens.
    int held = bind_name(name_, false);
    ASSERT_GE(held, 0);
    auto o = options();
    o.connect_timeout = 100ms;
    auto r = shell::single_instance_acquire(o, {"x"}, "/");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("cannot be reached"));
    close(held);
  }
  {
    // A primary that listens but never gets round to answering.
    auto server = make_primary(options());
    ASSERT_TRUE(server);
    auto o = options();
    o.peer_timeout = 100ms;
    auto r = shell::single_instance_acquire(o, {"x"}, "/");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("did not answer"));
  }
}

TEST_F(SingleInstanceTest, SecondCopyWaitsForAPrimaryThatIsNotListeningYet) {
  // Plays a primary by hand: holds the name first, listens only later, checks the exact line.
  int listener = bind_name(name_, false);
  ASSERT_GE(listener, 0);
  auto o = options();
  o.connect_timeout = 30s;
  auto second = std::async(std::launch::async, [&] {
    return shell::single_instance_acquire(o, {"a", "b \"c\"\n"}, "/w");
  });

  std::this_thread::sleep_for(50ms);  // the second copy finds nobody listening at first
  ASSERT_EQ(listen(listener, 4), 0);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10'000), 1) << "the second copy never connected";
  int conn = accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && recv(conn, &c, 1, 0) == 1) line.push_back(c);
  EXPECT_EQ(line, R"({"args":["a","b \"c\"\n"],"cwd":"/w"})"
                  "\n");
  ASSERT_EQ(send(conn, "ok\n", 3, MSG_NOSIGNAL), 3);

  auto r = second.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*r));
  close(conn);
  close(listener);
}

TEST_F(SingleInstanceTest, WaiterBecomesPrimaryWhenTheHolderLetsGo) {
  int held = bind_name(name_, false);
  ASSERT_GE(held, 0);
  auto o = options();
  o.connect_timeout = 30s;
  auto second = std::async(std::launch::async, [&] { return shell::single_instance_acquire(o, {}, "/"); });
  close(held);
  auto r = second.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<SingleInstanceServer>(*r));
}

// A copy's listener can outlive the copy for a moment (the kernel lets it go later) and reset the starts that
// connected meanwhile: by then the name is free, and the start takes it. A running copy that hangs up on the
// start keeps the name, and the start ends with the refusal.
TEST_F(SingleInstanceTest, AStartResetByAListenerThatWentAwayTakesThePlace) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "a running copy hangs up" : "the listener went away");
    name_ = unique_name();
    int listener = bind_name(name_, true);
    ASSERT_GE(listener, 0);
    auto second =
        std::async(std::launch::async, [o = options()] { return shell::single_instance_acquire(o, {"x"}, "/"); });
    pollfd queued{listener, POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, 10'000), 1) << "the start never connected";
    if (running) close(accept(listener, nullptr, nullptr));
    else close(listener);
    auto r = second.get();
    if (running) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), HasSubstr("refused the hand-over"));
      close(listener);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(std::holds_alternative<SingleInstanceServer>(*r));
    }
  }
}

TEST_F(SingleInstanceTest, RejectsNamesThatAreNotPlainNames) {
  for (const auto& id : std::vector<std::string>{"", "a/b", "..", ".hidden", "two words", std::string("a\0b", 3),
                                                 std::string(65, 'a')}) {
    auto by_identifier = options();
    by_identifier.name.reset();
    by_identifier.identifier = id;
    EXPECT_FALSE(shell::single_instance_acquire(by_identifier, {}, "/")) << '"' << id << '"';
    auto by_name = options();
    by_name.name = id;
    EXPECT_FALSE(shell::single_instance_acquire(by_name, {}, "/")) << '"' << id << '"';
  }
}

// Through the application: the hand-over runs the callback on the main loop.
TEST_F(SingleInstanceTest, FacilityDeliversTheHandOverOnTheMainThread) {
  auto server = make_primary(options());
  ASSERT_TRUE(server);
  shelltest::Harness h;
  std::atomic<bool> on_main{false};
  std::mutex mu;
  std::optional<SecondInstanceMessage> got;
  shell::Builder b;
  b.facility(shell::single_instance_facility(
      std::move(*server), [&](const shell::App&, const std::vector<std::string>& args, const std::string& cwd) {
        on_main = h.backend->on_main_thread();
        std::lock_guard lock(mu);
        got = SecondInstanceMessage{args, cwd};
      }));
  h.start(std::move(b), shelltest::two_windows());
  EXPECT_EQ(h.app->facility_names(), std::vector<std::string>{"single-instance"});

  auto r = probe({"--jump", "pause"}, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::lock_guard lock(mu);
    return got.has_value();
  }));
  EXPECT_TRUE(on_main);
  std::lock_guard lock(mu);
  EXPECT_EQ(got->args, (std::vector<std::string>{"--jump", "pause"}));
  EXPECT_EQ(got->cwd, fs::canonical(dir_.path()).string());
}

}  // namespace
