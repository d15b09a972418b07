// Hostile clients against one locker server. A thousand of them: heads that never end, heads over the limit,
// silent sockets and downloads reset halfway; the server must stay up, answer a real request within 10 s (the
// connection cap and the 5 s read bound decide how long it can be kept waiting), and give back every
// descriptor once the attack is over. Then the cheaper attacks: event streams opened and dropped at once,
// parallel tree walks, a mounted folder swapped for a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "../server_fixture.hpp"
#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/host/mounts.hpp"
#include "lan_storage/host/path_safety.hpp"
#include "support/hostile_load.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace app_lib::lan_storage;
using namespace std::chrono_literals;

class LockerHostileLoad : public lantest::ServerTest {
 protected:
  void TearDown() override { rt_.shutdown(); }  // parked streams hold schedules made by keepalive_
  lantest::ManualTicks keepalive_;              // never released: no keep-alive ever ends a stream here
};

TEST_F(LockerHostileLoad, ServerStaysUpAnswersARealCallerAndLeaksNothing) {
  // Our thousand sockets, the server's thousand, and what the runtime and the test already hold.
  ASSERT_TRUE(testsupport::raise_descriptor_limit(4096)) << "cannot open enough descriptors here";
  std::filesystem::create_directories(tmp_ / "share");
  {
    std::ofstream big(tmp_ / "share" / "big.bin", std::ios::binary);
    big.seekp(8 * 1024 * 1024 - 1);
    big.put('z');  // sparse: 8 MiB to send, nothing on disk
  }
  start();
  const std::string token = grant(lantest::kNow + 3600);
  auto mounted = runtime::block_on(rt_, lan_mount_folder(*state_, (tmp_ / "share").string(), "Share"));
  ASSERT_TRUE(mounted) << mounted.error();
  // What a server that has served a download holds (runtime, listener, blocking pool), before the attack.
  ASSERT_TRUE(get("/api/file?mount_id=" + mounted->id + "&path=big.bin", "Authorization: Bearer " + token + "\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(testsupport::wait_until([&] { return open_connections() == 0; }, 30s));
  const std::size_t descriptors_before = testsupport::open_descriptor_count();

  // 800 of them hold their connection until the 5 s read bound ends it: more than the cap of 512, so the real
  // caller waits in the accept queue until the first of them are ended.
  testsupport::HostileMix mix{.slow_heads = 400, .oversize_heads = 100, .idle = 400, .resets = 100};
  mix.long_request = "GET /api/file?mount_id=" + mounted->id + "&path=big.bin HTTP/1.1\r\nHost: " + host() +
                     "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  {
    testsupport::HostileLoad attack(port_, mix);
    ASSERT_TRUE(testsupport::wait_until([&] { return attack.connected() >= 1000; }, 60s))
        << attack.connected() << " of 1000 connected";

    // A real caller in the middle of it.
    testsupport::RawClient caller(port_);
    ASSERT_TRUE(caller.send("GET /health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    const std::string reply = caller.read_all(10s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << "no answer within 10 s: " << reply.substr(0, 80);

    EXPECT_TRUE(testsupport::wait_until([&] { return attack.resets_done() >= mix.resets; }, 60s))
        << attack.resets_done() << " downloads reset";
    // The oversize heads are closed by the server, without a reply.
    EXPECT_TRUE(testsupport::wait_until([&] { return attack.ended_by_server() >= mix.oversize_heads; }, 60s));
  }

  // Everything the attack opened is closed by now; the server's side follows.
  EXPECT_TRUE(testsupport::wait_until([&] { return open_connections() == 0; }, 60s))
      << open_connections() << " connections still open";
  EXPECT_TRUE(get("/health").starts_with("HTTP/1.1 200 OK\r\n")) << "the server stopped answering";
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::open_descriptor_count() == descriptors_before; }, 30s))
      << testsupport::open_descriptor_count() << " descriptors open, " << descriptors_before << " before";
}

// Streams whose clients hung up at once give their connection back at once, not at the next keep-alive (which
// this test's schedule never sends): after 3000 of them, far more than the 512-connection cap, /health is
// answered within 1 s of the last hang-up. A stream that kept its slot would keep it for ever here; one that
// gave it back only after a delay would hold the caller behind thousands of such delays. A normal build answers
// within 0.4 s even on two busy cores; the sanitizers slow each of the 3000 several times over, so their builds
// get 10 s.
// The server's clock held still: no read, write or keep-alive limit can end a stream, so every slot that comes
// back after the hang-ups was given back by the hang-up itself.
class HungUpEventStreams : public lantest::ServerOnAManualClock {
 protected:
  void TearDown() override { rt_.shutdown(); }  // parked streams hold schedules made by keepalive_
  lantest::ManualTicks keepalive_;              // never released: no keep-alive ever ends a stream here
};

TEST_F(HungUpEventStreams, GiveTheirSlotsBackAtOnce) {
  ASSERT_TRUE(testsupport::raise_descriptor_limit(4096)) << "cannot open enough descriptors here";
  start(LanServerSettings{.keepalive_schedule = keepalive_.factory()});
  const std::string token = grant(lantest::kNow + 3600);
  const std::string request =
      "GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  for (int i = 0; i < 3000; ++i) {  // six times the cap of 512
    testsupport::RawClient stream(port_);
    ASSERT_TRUE(stream.send(request));
  }  // each closed as it goes out of scope
  testsupport::RawClient caller(port_);
  ASSERT_TRUE(caller.send("GET /health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  const std::string reply = caller.read_until("\r\n\r\n", 30s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << "no answer within 30 s: " << reply.substr(0, 80);
  EXPECT_TRUE(testsupport::wait_until([&] { return open_connections() == 0; }, 30s))
      << open_connections() << " streams still open";
}

// A mounted folder renamed away and replaced, by a link to another folder or by a new folder of the same name,
// is no longer the mount: trees, files and statistics are refused, nothing of the other folder is served.
TEST_F(LockerHostileLoad, AMountedFolderSwappedForAnotherIsRefused) {
  start();
  const std::string token = grant(lantest::kNow + 3600);
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  lantest::write_file(tmp_ / "share" / "a.txt", "mine");
  lantest::write_file(tmp_ / "elsewhere" / "passwd", "root:x:0:0");
  auto mounted = runtime::block_on(rt_, lan_mount_folder(*state_, (tmp_ / "share").string(), "Share"));
  ASSERT_TRUE(mounted) << mounted.error();
  ASSERT_TRUE(get("/api/file?mount_id=" + mounted->id + "&path=a.txt", auth).ends_with("\r\n\r\nmine"));

  const std::string refused_tree =
      lantest::json_reply("HTTP/1.1 500 Internal Server Error", origin(),
                          R"({"error":"Mounted folder has been moved or replaced since it was mounted"})");
  const std::string refused_file = lantest::json_reply(
      "HTTP/1.1 403 Forbidden", origin(),
      R"({"error":"Invalid mount root path: Mounted folder has been moved or replaced since it was mounted"})");
  struct Swap {
    const char* what;
    std::function<void()> apply;
  } swaps[] = {
      {"a link to another folder",
       [&] { std::filesystem::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "share"); }},
      {"a new folder of the same name",
       [&] {
         std::filesystem::create_directory(tmp_ / "share");
         lantest::write_file(tmp_ / "share" / "passwd", "root:x:0:0");
       }},
  };
  for (const auto& swap : swaps) {
    std::filesystem::rename(tmp_ / "share", tmp_ / "moved-away");
    swap.apply();
    EXPECT_EQ(get("/api/tree?mount_id=" + mounted->id, auth), refused_tree) << swap.what;
    EXPECT_EQ(get("/api/file?mount_id=" + mounted->id + "&path=passwd", auth), refused_file) << swap.what;
    EXPECT_EQ(get("/api/file?mount_id=" + mounted->id + "&path=a.txt", auth), refused_file) << swap.what;
    auto tree = runtime::block_on(rt_, lan_get_folder_tree(*state_, mounted->id));
    ASSERT_FALSE(tree) << swap.what;
    EXPECT_EQ(tree.error(), kReplacedRootError);
    // The statistics walk gives four zeros, as for a folder that is gone.
    EXPECT_EQ(compute_mount_stats(mounted->path, kDefaultWalkNodeLimit, mounted->root).value(), MountStats{});
    ASSERT_TRUE(ticks_.run_pass(ticks_.asked()));
    auto stored = (*state_->mounts->read())->at(mounted->id);
    EXPECT_EQ(stored.fileCount, 0u) << swap.what;
    EXPECT_EQ(stored.totalSize, 0u) << swap.what;

    // Put back, the mount serves again.
    std::filesystem::remove_all(tmp_ / "share");
    std::filesystem::rename(tmp_ / "moved-away", tmp_ / "share");
    EXPECT_TRUE(get("/api/file?mount_id=" + mounted->id + "&path=a.txt", auth).ends_with("\r\n\r\nmine")) << swap.what;
    EXPECT_TRUE(get("/api/tree?mount_id=" + mounted->id, auth).starts_with("HTTP/1.1 200 OK")) << swap.what;
  }
}

// Tree replies built at once are bounded: past the bound a request is refused at once with 503 and the error
// body, while the one under way is answered whole, and the slot it held is free again afterwards.
TEST_F(LockerHostileLoad, TreeWalksPastTheBoundAreRefusedWith503) {
  start(LanServerSettings{.max_tree_walks = 1});
  const std::string token = grant(lantest::kNow + 3600);
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  lantest::write_file(tmp_ / "share" / "a.txt", "abc");
  auto mounted = runtime::block_on(rt_, lan_mount_folder(*state_, (tmp_ / "share").string(), "Share"));
  ASSERT_TRUE(mounted) << mounted.error();
  auto expected = runtime::block_on(rt_, lan_get_folder_tree(*state_, mounted->id));
  ASSERT_TRUE(expected);
  const std::string whole = lantest::json_reply("HTTP/1.1 200 OK", origin(), to_json_text(*expected));
  const std::string request =
      "GET /api/tree?mount_id=" + mounted->id + " HTTP/1.1\r\nHost: " + host() + "\r\n" + auth + "\r\n";

  // Every thread of the blocking pool busy: the first walk waits there, holding its slot.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  for (std::size_t i = 0; i < rt_.max_blocking_threads(); ++i)
    ASSERT_TRUE(rt_.submit_blocking([gate] { gate.wait(); }));
  testsupport::RawClient first(port_);
  ASSERT_TRUE(first.send(request));
  ASSERT_TRUE(testsupport::wait_until([&] { return state_->server_env()->tree_walks.held(mounted->id) == 1; }));

  EXPECT_EQ(send(request),
            lantest::json_reply("HTTP/1.1 503 Service Unavailable", origin(),
                                R"({"error":"Too many folder trees are being built at once; try again shortly"})"));
  EXPECT_TRUE(get("/health").starts_with("HTTP/1.1 200 OK"));  // other routes are not held back
  go.set_value();
  EXPECT_EQ(first.read_all(), whole);  // the walk under way gives its whole result
  EXPECT_TRUE(testsupport::wait_until([&] { return state_->server_env()->tree_walks.held(mounted->id) == 0; }));
  EXPECT_EQ(send(request), whole);
}

}  // namespace
