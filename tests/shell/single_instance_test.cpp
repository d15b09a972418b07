#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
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

// Starts the probe as a real second process in cwd, with XDG_RUNTIME_DIR pointing at runtime_dir, and waits
// for it (it has its own time-outs).
ProbeResult run_probe(const fs::path& runtime_dir, const fs::path& cwd, const std::vector<std::string>& args,
                      const fs::path& stderr_file) {
  const std::string probe = std::string(VORNA_TOOLS_DIR) + "/single_instance_probe";
  std::vector<std::string> argv_s{probe, kIdentifier};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env_s.emplace_back(*e);
  env_s.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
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

int connect_unix(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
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
std::string exchange(const fs::path& socket_path, const std::string& bytes, bool close_write = false) {
  int fd = connect_unix(socket_path);
  if (fd < 0) return "<no connection>";
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (close_write) shutdown(fd, SHUT_WR);
  std::string got = read_until_closed(fd);
  close(fd);
  return got;
}

// A message line of exactly `size` bytes, newline included.
std::string padded_message(std::size_t size) {
  const std::string head = R"({"args":[")", tail = R"("],"cwd":"/"})" "\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceOptions options() const {
    SingleInstanceOptions o;
    o.identifier = kIdentifier;
    o.runtime_dir = dir_.path();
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

  ProbeResult probe(const std::vector<std::string>& args, const fs::path& cwd) {
    return run_probe(dir_.path(), cwd, args, dir_ / "probe.err");
  }

  fs::path socket_file() const { return dir_ / (kIdentifier + ".sock"); }
  fs::path lock_file() const { return dir_ / (kIdentifier + ".lock"); }

  testsupport::TempDir dir_;
  Inbox inbox_;  // outlives the servers the tests declare after it
};

TEST_F(SingleInstanceTest, SecondProcessHandsOverArgsAndCwd) {
  auto server = make_primary(options());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(inbox_.handler()));
  const fs::path work = dir_ / "work dir";
  fs::create_directory(work);

  auto r = probe({"open", "two words", "", "a\xff" "b"}, work);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  ASSERT_TRUE(inbox_.wait_for(1));
  const SecondInstanceMessage want{{"open", "two words", "", "a\xEF\xBF\xBD" "b"}, fs::canonical(work).string()};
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
      {"args not an array", R"({"args":"open","cwd":"/"})" "\n"},
      {"arg not a string", R"({"args":["a",1],"cwd":"/"})" "\n"},
      {"args missing", R"({"cwd":"/"})" "\n"},
      {"cwd missing", R"({"args":[]})" "\n"},
      {"cwd not a string", R"({"args":[],"cwd":null})" "\n"},
      {"raw invalid UTF-8", "{\"args\":[\"\xff\"],\"cwd\":\"/\"}\n"},
      {"deep nesting", std::string(29'000, '[') + std::string(29'000, ']') + "\n"},
      {"one byte over the cap", padded_message(60'001)},
      {"far over the cap", padded_message(200'000)},
      {"hang-up before the newline", R"({"args":[],"cwd":"/"})", true},
  };
  for (const auto& c : bad) EXPECT_EQ(exchange(server->socket_path(), c.bytes, c.close_write), "") << c.name;

  // Still alive, and the cap counts the newline.
  const std::string at_cap = padded_message(60'000);
  EXPECT_EQ(exchange(server->socket_path(), at_cap), "ok\n");
  ASSERT_TRUE(inbox_.wait_for(1));
  auto got = inbox_.messages();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].args.size(), 1u);
  EXPECT_EQ(R"({"args":[")" + got[0].args[0] + R"("],"cwd":"/"})" "\n", at_cap);
}

TEST_F(SingleInstanceTest, SilentPeerDoesNotHoldUpOthers) {
  auto o = options();
  o.peer_timeout = 60s;
  auto server = make_primary(o);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(inbox_.handler()));

  int silent = connect_unix(server->socket_path());
  ASSERT_GE(silent, 0);
  ASSERT_EQ(send(silent, "{\"args\":[", 9, MSG_NOSIGNAL), 9);
  EXPECT_EQ(exchange(server->socket_path(), R"({"args":["b"],"cwd":"/"})" "\n"), "ok\n");
  ASSERT_TRUE(inbox_.wait_for(1));

  // Stopping the server does not wait for the silent peer either.
  server.reset();
  EXPECT_EQ(read_until_closed(silent), "");
  close(silent);
  EXPECT_FALSE(fs::exists(socket_file()));
  EXPECT_EQ(inbox_.messages().size(), 1u);
}

TEST_F(SingleInstanceTest, SilentPeerIsDroppedAfterTheTimeout) {
  auto o = options();
  o.peer_timeout = 200ms;
  auto server = make_primary(o);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(inbox_.handler()));

  int silent = connect_unix(server->socket_path());
  ASSERT_GE(silent, 0);
  EXPECT_EQ(read_until_closed(silent), "");
  close(silent);

  EXPECT_EQ(exchange(server->socket_path(), R"({"args":["later"],"cwd":"/"})" "\n"), "ok\n");
  ASSERT_TRUE(inbox_.wait_for(1));
  EXPECT_EQ(inbox_.messages().at(0).args, std::vector<std::string>{"later"});
}

TEST_F(SingleInstanceTest, ReplacesTheSocketOfACrashedPrimary) {
  auto first = probe({}, dir_.path());
  ASSERT_EQ(first.exit_code, 2) << "the probe should have become the primary: " << first.stderr_text;
  ASSERT_TRUE(fs::is_socket(socket_file()));  // left behind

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
  EXPECT_FALSE(fs::exists(socket_file()));
  EXPECT_TRUE(make_primary(options()));  // the lock is free again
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

  EXPECT_EQ(exchange(socket_file(), R"({"args":["last"],"cwd":"/"})" "\n"), "ok\n");
  ASSERT_TRUE(testsupport::wait_until([&] { return destroyed.load(); }));
  ASSERT_TRUE(testsupport::wait_until([&] { return !fs::exists(socket_file()); }));
  EXPECT_TRUE(testsupport::wait_until([&] {
    auto r = shell::single_instance_acquire(options(), {}, "/");
    return r && std::holds_alternative<SingleInstanceServer>(*r);
  }));
}

TEST_F(SingleInstanceTest, SecondCopyFailsInsteadOfHanging) {
  {
    // Someone holds the lock but never listens.
    int held = open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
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
  // Plays a primary by hand: holds the lock first, listens only later, checks the exact line.
  int held = open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  auto o = options();
  o.connect_timeout = 30s;
  auto second = std::async(std::launch::async, [&] {
    return shell::single_instance_acquire(o, {"a", "b \"c\"\n"}, "/w");
  });

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_file().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10'000), 1) << "the second copy never connected";
  int conn = accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && recv(conn, &c, 1, 0) == 1) line.push_back(c);
  EXPECT_EQ(line, R"({"args":["a","b \"c\"\n"],"cwd":"/w"})" "\n");
  ASSERT_EQ(send(conn, "ok\n", 3, MSG_NOSIGNAL), 3);

  auto r = second.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*r));
  close(conn);
  close(listener);
  close(held);
}

TEST_F(SingleInstanceTest, WaiterBecomesPrimaryWhenTheHolderLetsGo) {
  int held = open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  auto o = options();
  o.connect_timeout = 30s;
  auto second = std::async(std::launch::async, [&] { return shell::single_instance_acquire(o, {}, "/"); });
  close(held);
  auto r = second.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<SingleInstanceServer>(*r));
}

TEST_F(SingleInstanceTest, RejectsIdentifiersThatAreNotPlainNames) {
  for (const auto& id : std::vector<std::string>{"", "a/b", "..", ".hidden", "two words", std::string(65, 'a')}) {
    auto o = options();
    o.identifier = id;
    EXPECT_FALSE(shell::single_instance_acquire(o, {}, "/")) << '"' << id << '"';
  }
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PrivateDir, AcceptsOnlyOurOwnClosedFolder) {
  testsupport::TempDir tmp;
  const fs::path good = tmp / "good";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  auto make_dir = [](mode_t mode) {
    return [mode](const fs::path& p) {
      mkdir(p.c_str(), 0700);
      chmod(p.c_str(), mode);
    };
  };
  struct Case {
    const char* name;  // also the path under tmp
    std::function<void(const fs::path&)> setup;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"existing", make_dir(0700), ""},
      {"mode 0755", make_dir(0755), "mode 0755"},
      {"mode 0710", make_dir(0710), "mode 0710"},
      {"sticky", make_dir(01700), "mode 1700"},
      {"symlink to a good folder", [&](const fs::path& p) { fs::create_directory_symlink(good, p); }, "symbolic link"},
      {"regular file", [](const fs::path& p) { close(open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0700)); },
       "not a folder"},
      {"missing parent/x", [](const fs::path&) {}, "cannot create"},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp / c.name;
    c.setup(p);
    auto r = shell::ensure_private_dir(p);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.name;
    }
  }
}

TEST(PrivateDir, CreatesAMissingFolderWithMode0700WhateverTheUmask) {
  testsupport::TempDir tmp;
  const mode_t old = umask(0277);
  auto r = shell::ensure_private_dir(tmp / "new");
  umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_directory(tmp / "new"));
  EXPECT_EQ(mode_of(tmp / "new"), 0700u);
}

TEST(PrivateDir, RefusesAFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  testsupport::TempDir tmp;
  const fs::path p = tmp / "theirs";
  ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
  ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
  auto r = shell::ensure_private_dir(p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("belongs to uid 65534"));
}

// Sets or clears an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RuntimeDir, UsesXdgRuntimeDirOnlyWhenItIsOursAndClosed) {
  testsupport::TempDir tmp;  // mkdtemp makes it 0700 and ours
  const fs::path open_dir = tmp / "open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);

  SingleInstanceOptions o;
  o.identifier = "vorna-si-test-" + std::to_string(getpid());
  const fs::path fallback = fs::path("/tmp") / (o.identifier + "-" + std::to_string(geteuid()));
  struct Case {
    std::optional<std::string> xdg;
    fs::path want;
  };
  const Case cases[] = {
      {tmp.path().string(), tmp.path()},
      {std::nullopt, fallback},
      {"", fallback},
      {"relative/dir", fallback},
      {(tmp / "missing").string(), fallback},
      {open_dir.string(), fallback},
  };
  for (const auto& c : cases) {
    EnvOverride env("XDG_RUNTIME_DIR", c.xdg);
    auto r = shell::single_instance_runtime_dir(o);
    ASSERT_TRUE(r) << c.xdg.value_or("<unset>") << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.xdg.value_or("<unset>");
  }
  EXPECT_EQ(mode_of(fallback), 0700u);
  fs::remove(fallback);

  o.runtime_dir = tmp / "given";  // an explicit folder wins and is taken as it is
  EXPECT_EQ(shell::single_instance_runtime_dir(o).value(), tmp / "given");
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
  b.facility(shell::single_instance_facility(std::move(*server), [&](const shell::App&, const std::vector<std::string>& args,
                                                                     const std::string& cwd) {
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
