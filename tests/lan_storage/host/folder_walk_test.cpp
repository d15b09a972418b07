// Both folder walks over real temp folders.
#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/host/path_safety.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "../locker_support.hpp"
#include "lan_storage/server/file_route.hpp"

namespace {

using namespace app_lib::lan_storage;
namespace fs = std::filesystem;
using lantest::set_mtime;
using lantest::write_file;

constexpr std::uint64_t kLimit = kDefaultWalkNodeLimit;

class WalkTest : public testing::Test {
 protected:
  std::string root() const { return share_.string(); }
  FileNode tree() {
    auto t = build_folder_tree(root(), root(), "", 0, kLimit);
    if (!t) throw std::runtime_error(t.error());
    return *t;
  }
  MountStats stats() {
    auto s = compute_mount_stats(root(), kLimit);
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }
  static std::vector<std::string> names(const FileNode& node) {
    std::vector<std::string> out;
    for (const auto& c : *node.children) out.push_back(c.name);
    return out;
  }
  static const FileNode* child(const FileNode& node, std::string_view name) {
    if (!node.children) return nullptr;
    for (const auto& c : *node.children)
      if (c.name == name) return &c;
    return nullptr;
  }
  static std::size_t count_nodes(const FileNode& n) {
    std::size_t total = 1;
    if (n.children)
      for (const auto& c : *n.children) total += count_nodes(c);
    return total;
  }

  testsupport::TempDir tmp_;
  fs::path share_ = [this] {
    fs::create_directory(tmp_ / "Share");
    return tmp_ / "Share";
  }();
};

TEST_F(WalkTest, EmptyFolder) {
  FileNode t = tree();
  EXPECT_EQ(t.name, "Share");
  EXPECT_EQ(t.path, "");
  EXPECT_TRUE(t.isDir);
  ASSERT_TRUE(t.children);
  EXPECT_TRUE(t.children->empty());
  EXPECT_EQ(stats(), MountStats{});
}

TEST_F(WalkTest, TreeJsonOfASmallShare) {
  write_file(share_ / "Docs" / "a.txt", "hello");
  write_file(share_ / "b.bin", std::string(3, 'x'));
  fs::create_directory(share_ / "Empty");
  set_mtime(share_ / "Docs" / "a.txt", 100);
  set_mtime(share_ / "b.bin", 200);
  set_mtime(share_ / "Empty", 300);
  set_mtime(share_ / "Docs", 400);
  set_mtime(share_, 500);
  EXPECT_EQ(to_json_text(tree()),
            R"({"name":"Share","path":"","isDir":true,"size":0,"modifiedAt":500,"children":[)"
            R"({"name":"Docs","path":"Docs","isDir":true,"size":0,"modifiedAt":400,"children":[)"
            R"({"name":"a.txt","path":"Docs/a.txt","isDir":false,"size":5,"modifiedAt":100}]},)"
            R"({"name":"Empty","path":"Empty","isDir":true,"size":0,"modifiedAt":300,"children":[]},)"
            R"({"name":"b.bin","path":"b.bin","isDir":false,"size":3,"modifiedAt":200}]})");
  // Stats: two files, three entries fingerprinted with their relative paths, the newest time of all entries.
  const MountStats s = stats();
  EXPECT_EQ(s.fileCount, 2u);
  EXPECT_EQ(s.totalSize, 8u);
  EXPECT_EQ(s.lastMtime, 400u);  // the mount's own time does not count
  EXPECT_EQ(s.fingerprintHash,
            fnv1a_fingerprint("Docs", true, 0, 400) + fnv1a_fingerprint("Docs/a.txt", false, 5, 100) +
                fnv1a_fingerprint("b.bin", false, 3, 200) + fnv1a_fingerprint("Empty", true, 0, 300));
}

TEST_F(WalkTest, OrderIsFoldersFirstThenCaseFolded) {
  for (const char* f : {"b.txt", "a.txt", "B2.txt", "\xc3\x89t\xc3\xa9.txt", "e.txt"}) write_file(share_ / f, "");
  for (const char* d : {"C", "A", "b"}) fs::create_directory(share_ / d);
  EXPECT_EQ(names(tree()),
            (std::vector<std::string>{"A", "b", "C", "a.txt", "b.txt", "B2.txt", "e.txt", "\xc3\x89t\xc3\xa9.txt"}));
}

TEST(CompareFileNodes, Table) {
  auto node = [](std::string name, bool is_dir) {
    FileNode n;
    n.name = std::move(name);
    n.isDir = is_dir;
    return n;
  };
  struct Case {
    FileNode a, b;
    bool before;
  } cases[] = {
      {node("z", true), node("a", false), true},
      {node("a", false), node("z", true), false},
      {node("A", false), node("b", false), true},
      {node("B", false), node("a", false), false},
      {node("ab", false), node("abc", false), true},
      {node("Ab", false), node("aB", false), false},  // equal once lower-cased
      {node("aB", false), node("Ab", false), false},
      {node("\xc3\x89", false), node("f", false), false},  // é (0xC3 0xA9) sorts after ASCII bytes
      {node("STRASSE", false),
       node("stra\xc3\x9f"
            "e",
            false),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_file_nodes(c.a, c.b), c.before) << c.a.name << " < " << c.b.name;
}

TEST_F(WalkTest, LeftOutNamesAreSkippedWithEverythingBelow) {
  for (const char* p : {".git/config", ".env", "AppData/Roaming/x", "NODE_MODULES/m/index.js", "$Recycle.Bin/y",
                        "Sub/.hidden/z", "Sub/appdata/w"})
    write_file(share_ / p, "secret");
  write_file(share_ / "appdata.txt", "1");
  write_file(share_ / "node_modules2", "22");
  write_file(share_ / "Sub" / "keep", "333");
  FileNode t = tree();
  EXPECT_EQ(names(t), (std::vector<std::string>{"Sub", "appdata.txt", "node_modules2"}));
  EXPECT_EQ(names(*child(t, "Sub")), std::vector<std::string>{"keep"});
  const MountStats s = stats();
  EXPECT_EQ(s.fileCount, 3u);
  EXPECT_EQ(s.totalSize, 6u);

  const std::pair<std::string, bool> cases[] = {
      {".git", true},
      {".", true},
      {"..", true},
      {"AppData", true},
      {"APPDATA", true},
      {"node_modules", true},
      {"Node_Modules", true},
      {"$RECYCLE.BIN", true},
      {"appdata.txt", false},
      {"node_modules2", false},
      {"app data", false},
      {"\xc3\x85PPDATA", false},
      {"", false},
  };
  for (const auto& [name, out] : cases) EXPECT_EQ(is_left_out_name(name), out) << name;
}

TEST_F(WalkTest, DepthLimits) {
  fs::path p = share_;
  for (int k = 1; k <= 15; ++k) {
    p /= "d" + std::to_string(k);
    write_file(p / "f", "x");
  }
  // Tree: folders down to depth 12; the one at depth 12 shows no children.
  const FileNode* n = nullptr;
  FileNode t = tree();
  n = &t;
  for (int k = 1; k <= 12; ++k) {
    n = child(*n, "d" + std::to_string(k));
    ASSERT_NE(n, nullptr) << k;
  }
  EXPECT_EQ(n->path, "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12");
  ASSERT_TRUE(n->children);
  EXPECT_TRUE(n->children->empty());
  EXPECT_EQ(count_nodes(t), 1u + 12u + 11u);  // root, d1..d12, the file in d1..d11
  // Stats: directories down to depth 12 are listed, so entries down to depth 13 count: d1..d13, f in d1..d12.
  EXPECT_EQ(stats().fileCount, 12u);
}

TEST_F(WalkTest, LinksInsideTheShareAreFollowedOutsideOnesDropped) {
  write_file(share_ / ".store" / "kept" / "inner.txt", "12345");  // hidden: reached only through the link
  write_file(share_ / "real.txt", "abcdefgh");
  write_file(tmp_ / "outside" / "o.txt", "o");
  fs::create_directory_symlink(share_ / ".store" / "kept", share_ / "Shortcut");
  fs::create_symlink(share_ / "real.txt", share_ / "alias.txt");
  fs::create_directory_symlink(tmp_ / "outside", share_ / "Out");
  fs::create_symlink(tmp_ / "outside" / "o.txt", share_ / "out.txt");
  fs::create_directory_symlink(share_, share_ / "Self");
  fs::create_directory_symlink(tmp_.path(), share_ / "Parent");
  fs::create_symlink(share_ / "missing", share_ / "Dangling");
  // A sibling whose name begins with the share's: outside all the same.
  write_file(tmp_ / "Share-private" / "p.txt", "p");
  fs::create_directory_symlink(tmp_ / "Share-private", share_ / "Sibling");
  fs::create_symlink(tmp_ / "Share-private" / "p.txt", share_ / "sibling.txt");
  set_mtime(share_ / ".store" / "kept", 777);

  FileNode t = tree();
  EXPECT_EQ(names(t), (std::vector<std::string>{"Shortcut", "alias.txt", "real.txt"}));
  const FileNode* shortcut = child(t, "Shortcut");
  EXPECT_TRUE(shortcut->isDir);
  EXPECT_EQ(shortcut->modifiedAt, 777u);  // the target's time
  EXPECT_EQ(names(*shortcut), std::vector<std::string>{"inner.txt"});
  EXPECT_EQ(child(*shortcut, "inner.txt")->path, "Shortcut/inner.txt");
  EXPECT_EQ(child(t, "alias.txt")->size, 8u);  // the target's size

  // Stats: each followed link is one file of the link's own size; nothing is read through it.
  struct stat lst_dir, lst_file;
  ASSERT_EQ(::lstat((share_ / "Shortcut").c_str(), &lst_dir), 0);
  ASSERT_EQ(::lstat((share_ / "alias.txt").c_str(), &lst_file), 0);
  const MountStats s = stats();
  EXPECT_EQ(s.fileCount, 3u);
  EXPECT_EQ(s.totalSize, 8u + static_cast<std::uint64_t>(lst_dir.st_size + lst_file.st_size));
}

// Someone with write access to the share swaps folders for links to outside, and points links that passed
// their checks elsewhere, over and over while walks run. No walk may list a name from outside the share.
TEST_F(WalkTest, SwappedLinksNeverLeadOutsideTheShare) {
  constexpr int kPairs = 4;
  for (int i = 0; i < 5; ++i) write_file(tmp_ / "outside" / ("secret-" + std::to_string(i)), "x");
  const std::string outside = (tmp_ / "outside").string();
  std::vector<std::pair<std::string, std::string>> pairs;  // a folder and a link to outside, swapped
  std::vector<std::pair<std::string, std::string>> links;  // a link and its replacement
  for (int i = 0; i < kPairs; ++i) {
    const std::string n = std::to_string(i);
    write_file(share_ / ("dir" + n) / "inside.txt", "x");
    fs::create_directory_symlink(tmp_ / "outside", share_ / ("out" + n));
    pairs.emplace_back((share_ / ("dir" + n)).string(), (share_ / ("out" + n)).string());
    write_file(share_ / ("target" + n) / "inside.txt", "x");
    fs::create_directory_symlink(share_ / ("target" + n), share_ / ("lnk" + n));
    links.emplace_back((share_ / ("lnk" + n)).string(), (share_ / (".fresh" + n)).string());
  }
  const std::uint64_t most_files = stats().fileCount + 2 * kPairs;  // whatever the swaps, never outside's

  std::atomic<bool> stop{false};
  constexpr int kMaxRounds = 2'000'000;  // bounds the threads should the walks never end
  std::thread swapper([&] {
    for (int i = 0; i < kMaxRounds && !stop.load(std::memory_order_relaxed); ++i) {
      const auto& [dir, link] = pairs[static_cast<std::size_t>(i % kPairs)];
      if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) continue;
      // Without an atomic exchange: move the folder away, put the link in its place, and back.
      const std::string aside = dir + ".aside";
      if (std::rename(dir.c_str(), aside.c_str()) != 0) continue;
      (void)::symlink(outside.c_str(), dir.c_str());
      (void)::unlink(dir.c_str());
      (void)std::rename(aside.c_str(), dir.c_str());
    }
  });
  std::thread retarget([&] {
    for (int i = 0; i < kMaxRounds && !stop.load(std::memory_order_relaxed); ++i) {
      const auto k = static_cast<std::size_t>(i % kPairs);
      const auto& [link, fresh] = links[k];
      const std::string target = (share_ / ("target" + std::to_string(k))).string();
      (void)::unlink(fresh.c_str());
      if (::symlink((i / kPairs) % 2 == 0 ? outside.c_str() : target.c_str(), fresh.c_str()) == 0)
        (void)std::rename(fresh.c_str(), link.c_str());
    }
  });

  std::function<bool(const FileNode&)> leaks = [&](const FileNode& n) {
    if (n.name.starts_with("secret-")) return true;
    if (n.children)
      for (const auto& c : *n.children)
        if (leaks(c)) return true;
    return false;
  };
  int leaked_trees = 0, leaked_stats = 0;
  for (int walk = 0; walk < 400; ++walk) {
    if (leaks(tree())) ++leaked_trees;
    if (stats().fileCount > most_files) ++leaked_stats;
  }
  stop = true;
  swapper.join();
  retarget.join();
  EXPECT_EQ(leaked_trees, 0);
  EXPECT_EQ(leaked_stats, 0);
}

// The same swap, made at the one point where it can mislead: after the link's target was checked and before
// it is opened.
TEST_F(WalkTest, ALinkRetargetedBetweenItsCheckAndItsOpenLeadsNowhere) {
  write_file(share_ / ".target" / "inside.txt", "x");  // hidden: reached only through the link
  write_file(tmp_ / "outside" / "secret.txt", "x");
  fs::create_directory_symlink(share_ / ".target", share_ / "Link");
  int swaps = 0;
  link_checked_hook = [&](const std::string& link) {
    ++swaps;
    fs::remove(link);
    fs::create_directory_symlink(tmp_ / "outside", link);
  };
  std::optional<FileNode> t;
  try {
    t = tree();
  } catch (...) {
    link_checked_hook = nullptr;
    throw;
  }
  link_checked_hook = nullptr;
  ASSERT_EQ(swaps, 1);
  // What was checked is what is listed: the link as the hidden folder it pointed to, or not at all.
  ASSERT_LE(count_nodes(*t), 3u);
  if (count_nodes(*t) > 1) {
    ASSERT_EQ(names(*t), std::vector<std::string>{"Link"});
    EXPECT_EQ(names(t->children->at(0)), std::vector<std::string>{"inside.txt"});
  }
}

// A link flipped again and again between something inside the share and something outside, while walks and
// the file route look at it: what they show of it is always the inside one's.
TEST_F(WalkTest, AFlippingLinkNeverShowsOutsideMetadata) {
  write_file(share_ / "in.bin", "inside");
  set_mtime(share_ / "in.bin", 1000);
  write_file(share_ / "indir" / "x", "x");
  set_mtime(share_ / "indir", 1100);
  write_file(tmp_ / "outside" / "out.bin", std::string(7777, 'o'));
  set_mtime(tmp_ / "outside" / "out.bin", 5555);
  set_mtime(tmp_ / "outside", 6666);
  const std::pair<fs::path, fs::path> flips[] = {{share_ / "in.bin", tmp_ / "outside" / "out.bin"},
                                                 {share_ / "indir", tmp_ / "outside"}};
  const fs::path links[] = {share_ / "flip", share_ / "flipdir"};
  for (int i = 0; i < 2; ++i) fs::create_symlink(flips[i].first, links[i]);

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; i < 2'000'000 && !stop.load(std::memory_order_relaxed); ++i) {
      const auto k = static_cast<std::size_t>(i % 2);
      const fs::path fresh = tmp_ / ("fresh" + std::to_string(k));
      const fs::path& target = (i / 2) % 2 == 0 ? flips[k].second : flips[k].first;
      (void)::unlink(fresh.c_str());
      if (::symlink(target.c_str(), fresh.c_str()) == 0) (void)std::rename(fresh.c_str(), links[k].c_str());
    }
  });
  std::function<bool(const FileNode&)> outside = [&](const FileNode& n) {
    if (n.size == 7777 || n.modifiedAt == 5555 || n.modifiedAt == 6666 || n.name == "out.bin") return true;
    if (n.children)
      for (const auto& c : *n.children)
        if (outside(c)) return true;
    return false;
  };
  const MountIdentity identity = folder_identity(root()).value();
  int shown = 0, summed = 0, served = 0, inside_served = 0;
  // 400 rounds at least, and on until the link was once served inside: under load the flipper may not run
  // at all while 400 rounds go by, with the link pointing outside.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 400 || (inside_served == 0 && std::chrono::steady_clock::now() < deadline); ++round) {
    if (outside(tree())) ++shown;
    if (stats().totalSize >= 7777) ++summed;
    if (auto f = find_served_file(root(), "flip", identity); f && f->size != 6) ++served;
    else if (f) ++inside_served;
    if (find_served_file(root(), "flipdir/out.bin", identity)) ++served;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(summed, 0);
  EXPECT_EQ(served, 0);
  EXPECT_GT(inside_served, 0);
}

TEST_F(WalkTest, SelfLinkCyclesStopAtTheFirstRepeat) {
  // A folder reached only through a link, holding several links back to itself: without counting it as
  // an ancestor the tree would grow five-fold per level down to depth 12.
  const fs::path loop = share_ / ".loop";
  write_file(loop / "file.txt", "x");
  for (int i = 0; i < 5; ++i) fs::create_directory_symlink(loop, loop / ("again" + std::to_string(i)));
  fs::create_directory_symlink(loop, share_ / "Entry");
  const auto started = std::chrono::steady_clock::now();
  FileNode t = tree();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(count_nodes(t), 3u);  // root, Entry, Entry/file.txt
  EXPECT_EQ(names(*child(t, "Entry")), std::vector<std::string>{"file.txt"});
  EXPECT_EQ(stats().fileCount, 1u);  // Entry itself; links are never descended by the statistics
}

TEST_F(WalkTest, NodeLimit) {
  for (int i = 0; i < 20; ++i) write_file(share_ / ("f" + std::to_string(i)), "x");
  EXPECT_TRUE(build_folder_tree(root(), root(), "", 0, 21));  // the root and 20 files
  auto tree_over = build_folder_tree(root(), root(), "", 0, 20);
  ASSERT_FALSE(tree_over);
  EXPECT_EQ(tree_over.error(), walk_limit_error(20));
  EXPECT_EQ(walk_limit_error(1'000'000), "Folder walk stopped: the folder holds more than 1000000 entries");
  EXPECT_TRUE(compute_mount_stats(root(), 20));
  auto stats_over = compute_mount_stats(root(), 19);
  ASSERT_FALSE(stats_over);
  EXPECT_EQ(stats_over.error(), walk_limit_error(19));
}

TEST_F(WalkTest, FingerprintFollowsContentNotListingOrder) {
  EXPECT_EQ(fnv1a_fingerprint("abc", false, 3, 0), 0xa33480adfe28d3a5ULL);

  auto make = [](const fs::path& at, bool reversed) {
    std::vector<std::string> files{"a/1", "a/2", "b/3", "c"};
    if (reversed) std::reverse(files.begin(), files.end());
    for (const auto& f : files) write_file(at / f, f);
    for (const auto& f : files) set_mtime(at / f, 1000);
    for (const char* d : {"a", "b"}) set_mtime(at / d, 2000);
  };
  make(share_, false);
  const fs::path other = tmp_ / "Other";
  make(other, true);
  const MountStats s = stats();
  EXPECT_EQ(s, compute_mount_stats(other.string(), kLimit).value());

  fs::rename(share_ / "b" / "3", share_ / "b" / "4");  // a rename changes it even with the folder time kept
  set_mtime(share_ / "b", 2000);
  const MountStats renamed = stats();
  EXPECT_EQ(renamed.fileCount, s.fileCount);
  EXPECT_EQ(renamed.totalSize, s.totalSize);
  EXPECT_EQ(renamed.lastMtime, s.lastMtime);
  EXPECT_NE(renamed.fingerprintHash, s.fingerprintHash);

  set_mtime(share_ / "c", 1001);  // touching
  EXPECT_NE(stats().fingerprintHash, renamed.fingerprintHash);
}

TEST_F(WalkTest, TimesBefore1970AreZero) {
  write_file(share_ / "old.txt", "x");
  set_mtime(share_ / "old.txt", -86400);
  FileNode t = tree();
  EXPECT_EQ(child(t, "old.txt")->modifiedAt, 0u);
  EXPECT_EQ(stats().lastMtime, 0u);
}

TEST_F(WalkTest, UnlistableFolderShowsEmptyButStillCounts) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  write_file(share_ / "Locked" / "x", "x");
  set_mtime(share_ / "Locked", 4242);
  fs::permissions(share_ / "Locked", fs::perms::none);
  FileNode t = tree();
  fs::permissions(share_ / "Locked", fs::perms::owner_all);
  const FileNode* locked = child(t, "Locked");
  ASSERT_NE(locked, nullptr);
  ASSERT_TRUE(locked->children);
  EXPECT_TRUE(locked->children->empty());
  fs::permissions(share_ / "Locked", fs::perms::none);
  const MountStats s = stats();
  fs::permissions(share_ / "Locked", fs::perms::owner_all);
  EXPECT_EQ(s.fileCount, 0u);
  EXPECT_EQ(s.lastMtime, 4242u);
  EXPECT_EQ(s.fingerprintHash, fnv1a_fingerprint("Locked", true, 0, 4242));
}

// Three files of 2^63 - 1 bytes (sparse, on a file system that takes them): the total stays at 2^64 - 1.
TEST(MountTotals, TheSumSaturates) {
  std::string folder = "/dev/shm/vorna-sum-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) GTEST_SKIP() << "no /dev/shm here";
  struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{folder};
  for (int i = 0; i < 3; ++i) {
    const std::string file = folder + "/huge" + std::to_string(i);
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const bool grown = ::ftruncate(fd, std::numeric_limits<off_t>::max()) == 0;
    ::close(fd);
    if (!grown) GTEST_SKIP() << "this file system holds no file of 2^63 - 1 bytes";
  }
  const auto stats = compute_mount_stats(folder, kLimit);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->fileCount, 3u);
  EXPECT_EQ(stats->totalSize, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(WalkTest, MissingOrFileMounts) {
  const std::string gone = (tmp_ / "gone").string();
  auto missing = build_folder_tree(gone, gone, "", 0, kLimit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");  // the system's text, never the path
  EXPECT_EQ(compute_mount_stats(gone, kLimit).value(), MountStats{});

  write_file(share_ / "plain.txt", "abc");
  const std::string file = (share_ / "plain.txt").string();
  auto single = build_folder_tree(file, file, "", 0, kLimit);
  ASSERT_TRUE(single);
  EXPECT_EQ(to_json_text(*single).find("children"), std::string::npos);
  EXPECT_EQ(single->name, "plain.txt");
  EXPECT_EQ(single->size, 3u);
  EXPECT_EQ(compute_mount_stats(file, kLimit).value(), MountStats{});
}

}  // namespace
