#include "shell/headless/headless_backend.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "harness.hpp"

namespace {

using namespace shell;
using shell::headless::HeadlessBackend;
using shell::headless::HeadlessOptions;

void start_with(shelltest::Harness& h, HeadlessOptions options) {
  h.backend = std::make_shared<HeadlessBackend>(options);
  h.start(Builder{}, shelltest::two_windows());
}

TEST(HeadlessHistory, KeptOnlyWhenRecordingAndOnlyTheLatest) {
  {
    shelltest::Harness h;
    start_with(h, {.record_history = false});
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(h.app->emit("tick", i));
    ASSERT_TRUE(h.app->get_window("main")->hide());
    h.sync();
    auto main = h.backend->window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->visible);  // the state itself is kept
    EXPECT_TRUE(main->ops.empty());
    EXPECT_TRUE(main->events.empty());
  }
  {
    shelltest::Harness h;
    start_with(h, {.record_history = true, .history_limit = 8});
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(h.app->emit("tick", i));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(h.app->get_window("main")->show());
    h.sync();
    auto events = h.backend->events("main");
    ASSERT_GE(events.size(), 8u);
    ASSERT_LT(events.size(), 16u);
    for (std::size_t i = 0; i < events.size(); ++i)  // the latest, in order
      EXPECT_EQ(events[i].payload, Json(100 - events.size() + i));
    auto ops = h.backend->window("main")->ops;
    EXPECT_GE(ops.size(), 8u);
    EXPECT_LT(ops.size(), 16u);
  }
}

// The notification service keeps what it shows as the windows keep their histories: a page that shows and
// closes notifications all day does not grow it, nor one that never closes them.
TEST(HeadlessHistory, NotificationsAreKeptAsTheWindowHistoriesAre) {
  auto show = [](headless::HeadlessNotifications& service) {
    std::uint32_t id = 0;
    service.show({"title", std::string(1024, 'b'), "", {}}, [&](Result<std::uint32_t> r) { id = r.value_or(0); });
    return id;
  };
  auto close = [](headless::HeadlessNotifications& service, std::uint32_t id) {
    bool closed = false;
    service.close(id, [&](const Result<>& r) { closed = r.has_value(); });
    return closed;
  };
  {
    headless::HeadlessNotifications service({.record_history = false});
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(close(service, show(service)));
    EXPECT_TRUE(service.shown().empty()) << "without recording only what is open is kept";
    for (std::size_t i = 0; i < 2 * headless::kMaxOpenNotifications; ++i) show(service);
    const auto open = service.shown();
    ASSERT_EQ(open.size(), headless::kMaxOpenNotifications);
    EXPECT_EQ(open.back().id, 1000 + 2 * headless::kMaxOpenNotifications) << "the latest";
  }
  {
    headless::HeadlessNotifications service({.record_history = true, .history_limit = 8});
    std::uint32_t last = 0;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(close(service, last = show(service)));
    const auto kept = service.shown();
    ASSERT_GE(kept.size(), 8u);
    ASSERT_LT(kept.size(), 16u);
    EXPECT_EQ(kept.back().id, last);
    EXPECT_FALSE(kept.back().open);
  }
}

// A trace line cut by a signal would leave the reader with half a line glued to the next one.
TEST(HeadlessTrace, ALineInterruptedBySignalsIsFinished) {
  struct sigaction quiet {
  }, old{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto backend = std::make_shared<HeadlessBackend>();
  backend->enable_trace(fds[1]);
  const std::string line(1 << 20, 'z');  // far more than the pipe holds: the writer blocks again and again
  std::atomic<bool> done{false};
  std::atomic<pthread_t> writer_id{};
  std::atomic<pid_t> writer_tid{0};
  std::thread writer([&] {
    writer_id = pthread_self();
    writer_tid = gettid();
    backend->trace(line);
    done = true;
  });
  while (writer_tid == 0) std::this_thread::yield();
  const std::string writer_stat = "/proc/self/task/" + std::to_string(writer_tid) + "/stat";
  auto wait_until_writer_sleeps = [&] {
    while (!done) {
      std::ifstream in(writer_stat);
      std::string stat;
      std::getline(in, stat);
      const auto name_end = stat.rfind(')');
      if (name_end != std::string::npos && stat.compare(name_end + 1, 3, " S ") == 0) return;
      std::this_thread::yield();
    }
  };

  std::string got;
  char buf[4096];
  // Never a blocking read: the whole line may be in before the writer says it is done, and a cut line never
  // comes whole.
  while (got.size() < line.size() + 1) {
    const bool finished = done;  // what the writer wrote before saying so is in the pipe already
    // Two signals while it waits on the full pipe: the first may only cut a write short; the second finds
    // it waiting with nothing written yet, when a write fails with EINTR.
    for (int i = 0; i < 2 && !finished; ++i) {
      wait_until_writer_sleeps();
      pthread_kill(writer_id.load(), SIGUSR1);
    }
    pollfd readable{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (poll(&readable, 1, 10) > 0) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    } else if (finished) {
      break;
    }
  }
  writer.join();
  close(fds[0]);
  close(fds[1]);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(got.size(), line.size() + 1);
  EXPECT_EQ(got, line + "\n");
}

// A writer faster than the main loop is held back by the pipe: the control reader runs at most two windows
// of lines ahead of the loop, so parsed commands do not pile up in memory. Once the loop runs, every line is
// carried out, in order.
TEST(HeadlessControl, AWriterFasterThanTheLoopIsHeldBack) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  auto backend = std::make_shared<HeadlessBackend>();
  backend->start_control(fds[0]);

  constexpr std::size_t kLines = 200'000;
  auto line_of = [](std::size_t i) { return "menu main " + std::to_string(i) + "\n"; };
  std::size_t sent_lines = 0;
  std::string partial;  // the unsent rest of a line the pipe took only in part
  auto write_some = [&](std::chrono::milliseconds patience) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (sent_lines < kLines && std::chrono::steady_clock::now() < give_up) {
      if (partial.empty()) partial = line_of(sent_lines);
      const ssize_t n = write(fds[1], partial.data(), partial.size());
      if (n < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      partial.erase(0, static_cast<std::size_t>(n));
      if (partial.empty()) ++sent_lines;
    }
  };
  write_some(std::chrono::milliseconds(500));
  // Two windows of 256 lines, one 64 KiB read and what the pipe holds: far from all of them.
  EXPECT_LT(sent_lines, 20'000u);

  std::atomic<std::size_t> seen{0};
  std::atomic<bool> in_order{true};
  CoreHooks hooks;
  hooks.menu_event = [&](const std::string& tray, const MenuEvent& e) {
    if (tray != "main" || e.id != std::to_string(seen.load())) in_order = false;
    seen.fetch_add(1);
  };
  std::thread loop([&] { backend->run(hooks); });
  write_some(std::chrono::seconds(60));
  EXPECT_EQ(sent_lines, kLines);
  for (int i = 0; i < 6000 && seen.load() < kLines; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen.load(), kLines);
  EXPECT_TRUE(in_order.load());
  backend->quit(0);
  loop.join();
  close(fds[1]);
}

std::ptrdiff_t thread_count() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

// Whatever is in the pipe now, without waiting for more.
std::string read_available(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// The control reader is the backend's own thread: destroying the backend ends it, whether it waits for input
// (whose writer is still there) or for a main loop that never reaches its barrier.
TEST(HeadlessControl, DestroyingTheBackendEndsItsReader) {
  // A sanitizer's runtime may start a thread of its own with the first thread of the process; let that happen
  // before counting.
  std::thread([] {}).join();
  const auto before = thread_count();
  for (const bool held_back : {false, true}) {
    SCOPED_TRACE(held_back ? "waiting for the loop" : "waiting for input");
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    auto backend = std::make_shared<HeadlessBackend>();
    backend->enable_trace(out[1]);
    backend->start_control(in[0]);
    ASSERT_TRUE(testsupport::wait_until([&] { return thread_count() == before + 1; }));
    std::string traced;
    if (held_back) {
      // Unknown verbs are answered by the reader itself, so its trace shows how far it got.
      std::string lines;
      for (std::size_t i = 0; i < 3 * headless::kControlWindowLines; ++i) lines += "x" + std::to_string(i) + "\n";
      ASSERT_EQ(write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
      const std::string second_window_done =
          "headless unknown x" + std::to_string(2 * headless::kControlWindowLines - 1) + "\n";
      ASSERT_TRUE(testsupport::wait_until([&] {
        traced += read_available(out[0]);
        return traced.find(second_window_done) != std::string::npos;
      }));
    }
    backend.reset();
    EXPECT_TRUE(testsupport::wait_until([&] { return thread_count() == before; }));
    traced += read_available(out[0]);
    EXPECT_EQ(traced.find("x" + std::to_string(2 * headless::kControlWindowLines) + "\n"), std::string::npos)
        << "the third window ran before the loop reached the first barrier";
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
  }
}

}  // namespace
