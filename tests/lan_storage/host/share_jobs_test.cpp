// A share on a file system that stops answering or crawls (a FUSE folder of the tests' own) beside a healthy
// one, on a real server over loopback: the stuck share holds its lane and no more, what waits on it is
// answered by its limit or dropped when its peer hangs up, walks never touch it through links, and the
// notifier keeps announcing the healthy share. Skipped, saying why, where FUSE is not available.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "../server_fixture.hpp"
#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/host/mounts.hpp"
#include "lan_storage/host/share_jobs.hpp"
#include "lan_storage/server/connection.hpp"
#include "lan_storage/server/http_reply.hpp"
#include "support/fuse_folder.hpp"
#include "support/manual_time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::lan_storage;
using namespace std::chrono_literals;
using lantest::json_reply;
using lantest::write_file;
using testsupport::RawClient;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBigFile = 64ull << 20;

class StuckShare : public lantest::ServerTest {
 protected:
  // With a source, the server's runtime waits on it (its limits move only when the test moves it).
  explicit StuckShare(std::shared_ptr<const runtime::TimeSource> time = nullptr)
      : ServerTest(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 32, .time = std::move(time)}) {}

  void SetUp() override {
    write_file(backing_ / "small.txt", "stuck");
    {
      std::ofstream big(backing_ / "big.bin", std::ios::binary);
      big.seekp(static_cast<std::streamoff>(kBigFile - 1));
      big.put('z');
    }
    write_file(tmp_ / "healthy" / "a.txt", "hello");
    fuse_ = std::make_unique<testsupport::FuseFolder>(backing_);
    VORNA_NEED_FUSE(*fuse_);
  }
  // Everything the folder holds is let go before the runtime, which waits for its running jobs.
  void TearDown() override {
    fuse_.reset();
    rt_.shutdown();
  }

  void start_both(LanServerSettings settings) {
    start(std::move(settings));
    token_ = grant(lantest::kNow + 3600);
    stuck_ = mount(fuse_->path(), "Stuck");
    healthy_ = mount(tmp_ / "healthy", "Healthy");
  }
  MountedFolder mount(const fs::path& path, const std::string& label) {
    auto m = runtime::block_on(rt_, lan_mount_folder(*state_, path.string(), label));
    EXPECT_TRUE(m) << m.error();
    return m ? *m : MountedFolder{};
  }
  std::string auth() const { return "Authorization: Bearer " + token_ + "\r\n"; }
  std::string request(const std::string& target) const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + auth() + "\r\n";
  }
  static std::string file_target(const MountedFolder& m, const std::string& path) {
    return "/api/file?mount_id=" + m.id + "&path=" + path;
  }
  static std::string tree_target(const MountedFolder& m) { return "/api/tree?mount_id=" + m.id; }
  std::unique_ptr<RawClient> open(const std::string& target) {
    auto client = std::make_unique<RawClient>(port_);
    EXPECT_TRUE(client->send(request(target)));
    return client;
  }
  std::shared_ptr<ShareLane> lane_of(const MountedFolder& m) { return state_->server_env()->lanes.lane(m.root.device); }
  unsigned long held() {
    auto c = fuse_->counts();
    return c ? c->held : ~0ul;
  }
  unsigned long calls() {
    auto c = fuse_->counts();
    return c ? c->calls : ~0ul;
  }
  std::string expected_error(const std::string& status, const std::string& message) const {
    return json_reply(status, origin(), error_body(message));
  }

  fs::path backing_ = [this] {
    fs::create_directories(tmp_ / "backing");
    return tmp_ / "backing";
  }();
  std::unique_ptr<testsupport::FuseFolder> fuse_;
  std::string token_;
  MountedFolder stuck_, healthy_;
};

template <typename F>
auto timed(F f) {
  const auto begun = Clock::now();
  auto result = f();
  return std::pair{std::move(result), Clock::now() - begun};
}

TEST_F(StuckShare, EverythingElseAnswersWhileOneShareHoldsItsLane) {
  // Limits far beyond the test: whatever waits on the stuck share stays waiting throughout.
  start_both(LanServerSettings{.fs_wait_limit = 120s, .walk_time_limit = 120s});
  const std::size_t lane_jobs = state_->server_env()->lanes.jobs_per_lane();
  const auto lane = lane_of(stuck_);

  // 16 downloads under way when the drive stops answering: each reads its head, the drive hangs, and the
  // client takes what was already sent, so the next part of each body has to come from the drive.
  std::vector<std::unique_ptr<RawClient>> downloads;
  for (int i = 0; i < 16; ++i) {
    downloads.push_back(open(file_target(stuck_, "big.bin")));
    ASSERT_TRUE(downloads.back()->read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  }
  ASSERT_TRUE(fuse_->hang());
  std::vector<std::future<std::string>> drained;
  for (auto& d : downloads) drained.push_back(std::async(std::launch::async, [&d] { return d->read_all(500ms); }));
  for (auto& d : drained) d.get();
  // 100 requests on top: files, and as many trees as the share may walk at once (one more is refused).
  std::vector<std::unique_ptr<RawClient>> requests;
  const std::size_t trees = state_->server_env()->settings.max_tree_walks;
  for (std::size_t i = 0; i < 100; ++i)
    requests.push_back(open(i < trees ? tree_target(stuck_) : file_target(stuck_, "small.txt")));
  ASSERT_TRUE(testsupport::wait_until([&] { return lane->waiters() == 16 + 100 - lane_jobs; }, 30s))
      << lane->waiters() << " waiting";
  // The stuck drive holds its lane's places (some of its calls wait inside the kernel behind the others) and
  // no more pool threads.
  EXPECT_EQ(lane->available(), 0u);
  EXPECT_LE(held(), lane_jobs);
  EXPECT_EQ(get(tree_target(stuck_), auth()),
            expected_error("HTTP/1.1 503 Service Unavailable", std::string(kTreeWalksBusy)));

  const auto [health, health_time] = timed([&] { return get("/health"); });
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_LT(health_time, 1s);
  const auto [file, file_time] = timed([&] { return get(file_target(healthy_, "a.txt"), auth()); });
  EXPECT_TRUE(file.starts_with("HTTP/1.1 200 OK\r\n") && file.ends_with("\r\n\r\nhello")) << file;
  EXPECT_LT(file_time, 1s);
  const auto [tree, tree_time] = timed([&] { return get(tree_target(healthy_), auth()); });
  EXPECT_TRUE(tree.starts_with("HTTP/1.1 200 OK\r\n") && tree.find("\"a.txt\"") != std::string::npos) << tree;
  EXPECT_LT(tree_time, 1s);
  const auto [stream, stream_time] = timed([&] {
    const std::size_t streams = state_->sseTx.receiver_count();
    auto s = open("/api/events");
    std::string got = s->read_until("event: connected", 1s);
    (void)testsupport::wait_until([&] { return state_->sseTx.receiver_count() > streams; }, 1s);
    emit_lan_event(*state_, "lan-pair-request-rejected", R"({"peerId":"x"})");
    got += s->read_until("event: pair-request-rejected", 1s);
    return got;
  });
  EXPECT_NE(stream.find("event: pair-request-rejected"), std::string::npos) << stream;
  EXPECT_LT(stream_time, 1s);
  EXPECT_EQ(lane->waiters(), 16 + 100 - lane_jobs);  // all still waiting

  // Stopping frees the port at once, whatever its connections wait for.
  const auto stopping = Clock::now();
  lan_stop_server(*state_);
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::port_is_free(port_); }, 1s));
  EXPECT_LT(Clock::now() - stopping, 1s);
}

class StuckShareOnAManualClock : public StuckShare {
 protected:
  StuckShareOnAManualClock() : StuckShareOnAManualClock(std::make_shared<testsupport::ManualTimeSource>()) {}
  // Moves the server's clock while `f` runs on a thread of its own, until it ends (within `limit` of real time).
  template <typename F>
  static std::optional<std::invoke_result_t<F&>> moving_time(testsupport::ManualTimeSource& time, F f,
                                                             std::chrono::milliseconds limit = 30s) {
    auto running = std::async(std::launch::async, std::move(f));
    if (!testsupport::wait_until(
            [&] {
              time.advance(100ms);
              return running.wait_for(0s) == std::future_status::ready;
            },
            limit))
      return std::nullopt;
    return running.get();
  }

  const std::shared_ptr<testsupport::ManualTimeSource> time_;

 private:
  explicit StuckShareOnAManualClock(std::shared_ptr<testsupport::ManualTimeSource> time)
      : StuckShare(time), time_(std::move(time)) {}
};

TEST_F(StuckShareOnAManualClock, WhatWaitsOnTheStuckShareIsAnsweredByItsLimit) {
  start_both(LanServerSettings{.fs_wait_limit = 1s, .walk_time_limit = 1s});
  auto download = open(file_target(stuck_, "big.bin"));
  ASSERT_TRUE(download->read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(fuse_->hang());
  // The download under way is ended: its client gets what was sent and then the end of the connection (its
  // next piece waits on the drive, within the limit). Its job stays inside the drive, holding its place.
  const auto rest = moving_time(*time_, [&] { return download->read_to_end(30s); });
  ASSERT_TRUE(rest && *rest) << "still open";
  EXPECT_LT((*rest)->size(), kBigFile);

  const std::string late_file = expected_error("HTTP/1.1 504 Gateway Timeout", fs_timeout_error(1s));
  const std::string late_tree = expected_error("HTTP/1.1 504 Gateway Timeout", walk_timeout_error(1s));
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string expected;
  } cases[] = {
      {"file", [&] { return get(file_target(stuck_, "small.txt"), auth()); }, late_file},
      {"tree", [&] { return get(tree_target(stuck_), auth()); }, late_tree},
      {"tree command",
       [&] {
         auto tree = runtime::block_on(rt_, lan_get_folder_tree(*state_, stuck_.id));
         return tree ? std::string("a tree") : tree.error();
       },
       walk_timeout_error(1s)},
      {"mount inside it",
       [&] {
         auto m = runtime::block_on(rt_, lan_mount_folder(*state_, (fuse_->path() / "sub").string(), "Sub"));
         return m ? std::string("mounted") : m.error();
       },
       fs_timeout_error(1s, "The selected folder")},
  };
  for (const auto& c : cases) {
    // The clock stands still until the wait for the drive is armed, for 1 s from when it began.
    const auto limit_at = time_->steady_now() + 1s;
    auto answer = std::async(std::launch::async, c.run);
    ASSERT_TRUE(testsupport::wait_until([&] { return time_->armed_at(limit_at) >= 1; }, 30s)) << c.what;
    time_->advance(999ms);
    EXPECT_GE(time_->armed_at(limit_at), 1u) << c.what << ": given up before its limit";
    EXPECT_NE(answer.wait_for(0s), std::future_status::ready) << c.what;
    time_->advance(1ms);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << c.what;
    EXPECT_EQ(answer.get(), c.expected) << c.what;
  }
  // Once the drive answers again, so does the share.
  ASSERT_TRUE(fuse_->normal());
  const std::string again = get(file_target(stuck_, "small.txt"), auth());
  EXPECT_TRUE(again.ends_with("\r\n\r\nstuck")) << again;
}

TEST_F(StuckShare, APeerThatHangsUpFreesItsPlace) {
  for (int i = 0; i < 300; ++i) write_file(backing_ / "many" / ("f" + std::to_string(i)), "x");
  // The reads way: sendfile reads a FUSE file through the page cache, and while the folder hangs its job may
  // wait in the kernel on a page that read-ahead locked, with no call for the folder to count.
  start_both(LanServerSettings{.share_jobs = 1, .fs_wait_limit = 120s, .walk_time_limit = 120s, .zero_copy = false});
  const auto lane = lane_of(stuck_);

  // A download under way when the drive hangs holds the lane's one place from inside the file system.
  auto download = open(file_target(stuck_, "big.bin"));
  ASSERT_TRUE(download->read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(fuse_->hang());
  const std::size_t drained = download->read_all(500ms).size();
  ASSERT_TRUE(testsupport::wait_until([&] { return held() == 1; })) << drained << " bytes drained";
  // A request waiting behind it is dropped as soon as its peer goes, and so is the download's connection;
  // the call inside the file system keeps its place until the drive answers.
  auto queued = open(file_target(stuck_, "small.txt"));
  ASSERT_TRUE(testsupport::wait_until([&] { return lane->waiters() == 1; }));
  queued.reset();
  EXPECT_TRUE(testsupport::wait_until([&] { return lane->waiters() == 0; }, 5s));
  download.reset();
  EXPECT_TRUE(testsupport::wait_until([&] { return open_connections() == 0; }, 5s));
  EXPECT_EQ(lane->available(), 0u);
  ASSERT_TRUE(fuse_->normal());
  EXPECT_TRUE(testsupport::wait_until([&] { return lane->available() == 1; }));

  // A walk on a crawling drive stops between two calls once its peer is gone: the place comes back long
  // before the walk could have ended (300 entries at 100 ms each).
  ASSERT_TRUE(fuse_->crawl(100ms));
  const unsigned long before = calls();
  auto walk = open(tree_target(stuck_));
  ASSERT_TRUE(testsupport::wait_until([&] { return calls() >= before + 5; }, 20s));
  ASSERT_EQ(lane->available(), 0u);
  walk.reset();
  EXPECT_TRUE(testsupport::wait_until([&] { return lane->available() == 1; }, 10s));
}

TEST_F(StuckShare, LinksToTheStuckDriveAreNeverTouched) {
  start_both(LanServerSettings{.fs_wait_limit = 120s, .walk_time_limit = 120s});
  write_file(tmp_ / "linked" / "own.txt", "own");
  fs::create_directory_symlink(fuse_->path(), tmp_ / "linked" / "drive");
  fs::create_symlink(fuse_->path() / "small.txt", tmp_ / "linked" / "drive-file.txt");
  fs::create_directory_symlink(fs::relative(fuse_->path(), tmp_ / "linked"), tmp_ / "linked" / "relative");
  ASSERT_TRUE(fuse_->hang());
  const unsigned long before = calls();

  // Mounting walks it, the route and the command list it, and asking for the link's file is refused.
  const MountedFolder linked = mount(tmp_ / "linked", "Linked");
  EXPECT_EQ(linked.fileCount, 1u);
  const std::string tree = get(tree_target(linked), auth());
  EXPECT_TRUE(tree.starts_with("HTTP/1.1 200 OK\r\n")) << tree;
  EXPECT_NE(tree.find("own.txt"), std::string::npos);
  EXPECT_EQ(tree.find("drive"), std::string::npos);
  auto listed = runtime::block_on(rt_, lan_get_folder_tree(*state_, linked.id));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->root.children->size(), 1u);
  EXPECT_TRUE(get(file_target(linked, "drive-file.txt"), auth()).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(held(), 0u);
}

TEST_F(StuckShare, TheHealthyShareIsAnnouncedWhileTheOtherIsStuck) {
  start_both(LanServerSettings{.fs_wait_limit = 120s, .walk_time_limit = 120s});
  ASSERT_TRUE(testsupport::wait_until([&] { return ticks_.asked() >= 1; }));
  ASSERT_TRUE(fuse_->hang());
  auto announced = [&](const std::string& files) {
    const std::string marker = "\"fileCount\":" + files + ",\"label\":\"Healthy\"";
    return testsupport::wait_until(
        [&] {
          for (const auto& e : log_.events())
            if (e.name == "lan-folder-updated" && e.payload.find(marker) != std::string::npos) return true;
          return false;
        },
        3s);
  };

  // Two passes while the stuck share's rescan hangs: the healthy share is announced within each, and the
  // stuck share is never rescanned twice at once.
  for (std::uint64_t tick = 1; tick <= 2; ++tick) {
    write_file(tmp_ / "healthy" / ("new" + std::to_string(tick)), "n");
    ticks_.release(tick);
    EXPECT_TRUE(announced(std::to_string(1 + tick))) << tick;
    // The stuck share's rescan may reach the drive after the healthy share's announcement.
    EXPECT_TRUE(testsupport::wait_until([&] { return held() == 1u; })) << held() << " calls held, pass " << tick;
    ASSERT_TRUE(testsupport::wait_until([&] { return ticks_.asked() >= tick + 1; }));  // the pass is over
  }
  // Unmounted, it leaves the passes at once: the next one waits for the healthy share alone.
  ASSERT_TRUE(lan_unmount_folder(*state_, stuck_.id).value());
  write_file(tmp_ / "healthy" / "new3", "n");
  const auto [passed, took] = timed([&] { return ticks_.run_pass(3); });
  EXPECT_TRUE(passed);
  EXPECT_LT(took, kFolderNotifierPeriod);
  EXPECT_TRUE(announced("4"));
}

TEST_F(StuckShare, ACostlyShareIsRescannedLessOften) {
  for (int i = 0; i < 10; ++i) write_file(backing_ / ("f" + std::to_string(i)), "x");
  start_both(LanServerSettings{.fs_wait_limit = 120s, .walk_time_limit = 120s});
  ASSERT_TRUE(testsupport::wait_until([&] { return ticks_.asked() >= 1; }));
  // Each walk of the stuck share now takes its 14 calls at 20 ms or more: at least period / 25 ÷ 2, so a
  // walk is followed by at least one pass without it.
  ASSERT_TRUE(fuse_->crawl(20ms));
  const unsigned long readdirs_before = fuse_->counts().value().readdirs;
  constexpr std::uint64_t kPasses = 6;
  for (std::uint64_t tick = 1; tick <= kPasses; ++tick) ASSERT_TRUE(ticks_.run_pass(tick));
  const unsigned long walks = fuse_->counts().value().readdirs - readdirs_before;
  EXPECT_GE(walks, 1u);
  EXPECT_LE(walks, kPasses / 2);
}

TEST_F(StuckShare, ATreeTooLargeToListStopsItsWalk) {
  for (int d = 0; d < 3; ++d)
    for (int f = 0; f < 10; ++f) write_file(backing_ / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "x");
  start_both(LanServerSettings{.max_tree_entries = 20});
  const unsigned long readdirs_before = fuse_->counts().value().readdirs;
  EXPECT_EQ(get(tree_target(stuck_), auth()),
            expected_error("HTTP/1.1 500 Internal Server Error", tree_too_large_error(20, kMaxTreeReplyBytes)));
  // The root and the first folders are read, not the rest: the walk stopped once it knew.
  EXPECT_LT(fuse_->counts().value().readdirs - readdirs_before, 4u);
}

}  // namespace

// PeerJobs on a loopback connection, with a lane of one and jobs that hold until the test lets them go (a
// drive that stops answering), on a runtime whose time moves only when the test moves it.
namespace {

using Job = std::function<int(const std::stop_token&)>;
using Outcome = std::expected<runtime::BlockingResult<int>, FsGaveUp>;

class HeldDrive {
 public:
  HeldDrive() {
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listening, 1) == 0 &&
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        server_ = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    ::close(listening);
  }
  ~HeldDrive() {
    for (auto& gate : gates_) release(gate);
    if (client_ >= 0) ::close(client_);
    rt_.shutdown();
    if (server_ >= 0) ::close(server_);
  }
  bool connected() const { return client_ >= 0 && server_ >= 0; }

  // A job of the held drive: it starts, waits to be let go, and answers `value`, or -1 when it was asked to
  // stop by then (counted in stopped()).
  Job held_job(int value) {
    auto& gate = gates_.emplace_back();
    return [this, value, let_go = gate.get_future().share()](const std::stop_token& stop) {
      ++started_;
      let_go.wait();
      if (!stop.stop_requested()) return value;
      ++stopped_;
      return -1;
    };
  }
  void let_go(std::size_t job) { release(gates_.at(job)); }
  void hang_up() { ::close(std::exchange(client_, -1)); }
  bool send(std::string_view bytes) {
    return ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Runs `jobs` in a row on one PeerJobs over the connection, up to the first that did not end by itself.
  std::future<std::vector<Outcome>> run(std::vector<Job> jobs) {
    auto task = [](HeldDrive* self, std::vector<Job> jobs) -> asio::awaitable<std::vector<Outcome>> {
      const auto strand = co_await asio::this_coro::executor;
      net::Stream peer(strand, asio::ip::tcp::v4(), std::exchange(self->server_, -1));
      PeerJobs watch(peer, 10s, strand);
      std::vector<Outcome> outcomes;
      for (auto& job : jobs) {
        auto call = [](const std::stop_token& stop, Job& f) { return f(stop); };
        outcomes.push_back(co_await watch.run(self->lane_, call, std::move(job)));
        if (!outcomes.back()) break;
      }
      co_return outcomes;
    };
    return runtime::spawn_future(rt_, task(this, std::move(jobs)));
  }

  testsupport::ManualTimeSource& time() { return *time_; }
  ShareLane& lane() { return *lane_; }
  int started() const { return started_; }
  int stopped() const { return stopped_; }

 private:
  static void release(std::promise<void>& gate) {
    try {
      gate.set_value();
    } catch (const std::future_error&) {  // let go already
    }
  }

  std::shared_ptr<testsupport::ManualTimeSource> time_ = std::make_shared<testsupport::ManualTimeSource>();
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 4, .time = time_}};
  std::shared_ptr<ShareLane> lane_ = std::make_shared<ShareLane>(1);
  std::deque<std::promise<void>> gates_;
  std::atomic<int> started_{0};
  std::atomic<int> stopped_{0};
  int client_ = -1;
  int server_ = -1;
};

bool ready(std::future<std::vector<Outcome>>& f, std::chrono::milliseconds limit = 10'000ms) {
  return f.wait_for(limit) == std::future_status::ready;
}

// Whether the drive holds the job itself or the job waits for its turn behind another, the wait ends at the
// limit or as soon as the peer hangs up (bytes alone are no hang-up); the place stays with a job until it
// really returns, that job is asked to stop, and nothing later is started for this peer.
TEST(PeerJobsTest, AWaitEndsAtTheLimitOrTheHangUpAndTheRunEndsWithIt) {
  struct Case {
    const char* name;
    bool in_turn;
    bool by_hang_up;
  };
  for (const Case c :
       {Case{"inside the job, limit", false, false}, Case{"inside the job, hang-up", false, true},
        Case{"waiting for its turn, limit", true, false}, Case{"waiting for its turn, hang-up", true, true}}) {
    SCOPED_TRACE(c.name);
    HeldDrive drive;
    ASSERT_TRUE(drive.connected());
    std::optional<ShareLane::Permit> other;
    if (c.in_turn) other = drive.lane().try_acquire();
    std::atomic<int> later{0};
    auto outcomes = drive.run({drive.held_job(7), [&](const std::stop_token&) { return ++later; }});
    if (c.in_turn) ASSERT_TRUE(testsupport::wait_until([&] { return drive.lane().waiters() == 1; }));
    else ASSERT_TRUE(testsupport::wait_until([&] { return drive.started() == 1; }));
    if (c.by_hang_up) {
      ASSERT_TRUE(drive.send("more bytes"));
      drive.hang_up();
    } else {
      ASSERT_TRUE(drive.time().wait_armed(1));
      drive.time().advance(9s);
      ASSERT_FALSE(ready(outcomes, 0ms));
      drive.time().advance(1s);
    }
    ASSERT_TRUE(ready(outcomes));
    const auto got = outcomes.get();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_FALSE(got[0]);
    EXPECT_EQ(got[0].error(), c.by_hang_up ? FsGaveUp::HungUp : FsGaveUp::TimedOut);
    EXPECT_EQ(later, 0);
    EXPECT_EQ(drive.lane().waiters(), 0u);
    EXPECT_EQ(drive.lane().available(), 0u);
    if (c.in_turn) {
      EXPECT_EQ(drive.started(), 0);
      other.reset();
      EXPECT_EQ(drive.lane().available(), 1u);
    } else {
      drive.let_go(0);
      EXPECT_TRUE(testsupport::wait_until([&] { return drive.lane().available() == 1; }));
      EXPECT_EQ(drive.stopped(), 1);
    }
  }
}

// The limit counts from the start of each wait, not of the run: jobs that each answer within it go on however
// long the run takes, and the first one that does not is ended at its own limit and told to stop. The first
// waits for its turn, and runs once the place comes free.
TEST(PeerJobsTest, TheLimitCountsForEachWait) {
  HeldDrive drive;
  ASSERT_TRUE(drive.connected());
  auto other = drive.lane().try_acquire();
  auto outcomes = drive.run({drive.held_job(0), drive.held_job(1), drive.held_job(2)});
  ASSERT_TRUE(testsupport::wait_until([&] { return drive.lane().waiters() == 1; }));
  other.reset();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(testsupport::wait_until([&] { return drive.started() == i + 1; }));
    ASSERT_TRUE(drive.time().wait_armed(1));
    drive.time().advance(9s);  // 18 s in all by the second job's end
    drive.let_go(static_cast<std::size_t>(i));
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return drive.started() == 3; }));
  ASSERT_FALSE(ready(outcomes, 0ms));
  ASSERT_TRUE(drive.time().wait_armed(1));
  drive.time().advance(10s);
  ASSERT_TRUE(ready(outcomes));
  const auto got = outcomes.get();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(got[i] && *got[i]) << i;
    EXPECT_EQ(**got[i], static_cast<int>(i));
  }
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error(), FsGaveUp::TimedOut);
  drive.let_go(2);
  EXPECT_TRUE(testsupport::wait_until([&] { return drive.lane().available() == 1; }));
  EXPECT_EQ(drive.stopped(), 1);
}

}  // namespace
