// GET /api/file on a real server over loopback: the heads byte for byte, ranges, large bodies through both
// ways of sending (sendfile and 64 KiB reads), refusals, slow and vanishing clients, and curl as a client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "../server_fixture.hpp"
#include "lan_storage/host/mounts.hpp"
#include "lan_storage/server/http_reply.hpp"
#include "platform/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::lan_storage;
using namespace std::chrono_literals;
using lantest::json_reply;
using testsupport::RawClient;

// mt19937 makes the bytes the same for each seed and keeps only the low 8 bits of each draw.
// Bodies may therefore hold NUL or any other byte, and the expected body needs no file to be read
// back.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

// The head from Accept-Ranges on, as every 200 and 206 reply of the route ends.
std::string head_tail(const std::string& origin, const std::string& disposition) {
  // Header order matters because replies are compared byte for byte. Only the part that differs
  // between 200 and 206 is left to the caller.
  return "Accept-Ranges: bytes\r\nAccess-Control-Allow-Origin: " + origin +
         "\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; sandbox\r\n"
         "Content-Disposition: " +
         disposition + "\r\nConnection: close\r\n\r\n";
}

// The bool parameter sets zero_copy: true sends with sendfile, false with reads, matching the
// instance names given below.
class FileRouteTest : public lantest::ServerTest, public testing::WithParamInterface<bool> {
 protected:
  // The share is mounted after the server starts and the token is granted, so tests write their
  // files before calling this.
  void start_sharing(LanServerSettings settings = {}) {
    settings.zero_copy = GetParam();
    start(std::move(settings));
    token_ = grant();
    auto mounted = runtime::block_on(rt_, lan_mount_folder(*state_, share().string(), "Share"));
    ASSERT_TRUE(mounted) << mounted.error();
    mount_id_ = mounted->id;
  }
  fs::path share() const { return tmp_ / "share"; }
  // path_query goes in unencoded, so callers pass percent-encoded text or add parameters such as
  // "&download=1".
  std::string file_target(const std::string& path_query) const {
    return "/api/file?mount_id=" + mount_id_ + "&path=" + path_query;
  }
  std::string fetch(const std::string& path_query, const std::string& headers = "") {
    return get(file_target(path_query), "Authorization: Bearer " + token_ + "\r\n" + headers);
  }

  std::string token_;
  std::string mount_id_;
};

TEST_P(FileRouteTest, WholeFileAndRangesByteForByte) {
  lantest::write_file(share() / "digits.txt", "0123456789");
  start_sharing();
  // The disposition names the file's own name. Without download=1 it is inline.
  const std::string tail = head_tail(origin(), "inline; filename=\"digits.txt\"");
  EXPECT_EQ(
      fetch("digits.txt"),
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n" + tail + "0123456789");

  // A 416 reply has no body, no Content-Type and no Content-Length. Its Content-Range gives "*"
  // with the file's total size.
  const struct {
    std::string range;
    std::string content_range;  // "" for 416
    std::string body;
  } cases[] = {
      {"bytes=0-0", "0-0", "0"},
      {"bytes=5-", "5-9", "56789"},
      {"bytes=-3", "7-9", "789"},
      {"bytes=-30", "0-9", "0123456789"},
      {"bytes=0-999", "0-9", "0123456789"},
      {"bytes=3-4", "3-4", "34"},
      {"bytes=10-", "", ""},
      {"bytes=5-2", "", ""},
      {"bytes=-0", "", ""},
      {"bytes=0-1,4-5", "", ""},
      {"Bytes=0-1", "", ""},
      {"bytes=x-", "", ""},
  };
  for (const auto& c : cases) {
    const std::string reply = fetch("digits.txt", "Range: " + c.range + "\r\n");
    if (c.content_range.empty()) {
      EXPECT_EQ(reply,
                "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\nAccess-Control-Allow-Origin: " +
                    origin() + "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n")
          << c.range;
    } else {
      // Content-Length equals the body length. For example, "bytes=3-4" gives body "34",
      // Content-Length 2 and Content-Range bytes 3-4/10.
      EXPECT_EQ(reply,
                "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes " +
                    c.content_range + "/10\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n" + tail +
                    c.body)
          << c.range;
    }
  }
}

// Unlike parse_range_header, which refuses any range on a zero-size file, the route ignores the
// header here and answers 200 with Content-Length 0 rather than 416.
TEST_P(FileRouteTest, AnEmptyFileIgnoresAnyRange) {
  lantest::write_file(share() / "empty.bin", "");
  start_sharing();
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n" +
                            head_tail(origin(), "inline; filename=\"empty.bin\"");
  // The empty string sends no Range header at all. The malformed one is ignored too.
  for (std::string range : {"", "Range: bytes=0-0\r\n", "Range: bytes=-1\r\n", "Range: nonsense\r\n"})
    EXPECT_EQ(fetch("empty.bin", range), whole) << range;
}

TEST_P(FileRouteTest, LargeBodiesArriveWholeAndInRanges) {
  // (3 << 20) + 17 = 3145745 bytes. 65537 = 65536 + 1.
  const std::string big = pattern((3 << 20) + 17, 7);  // past several sendfile steps
  const std::string odd = pattern(65537, 8);           // one 64 KiB piece and one byte
  lantest::write_file(share() / "big.bin", big);
  lantest::write_file(share() / "odd.bin", odd);
  start_sharing();
  EXPECT_EQ(testsupport::reply_body(fetch("big.bin")), big);
  EXPECT_EQ(testsupport::reply_body(fetch("odd.bin")), odd);
  // On 65537 bytes, "bytes=65535-" returns the last two bytes, which straddle the 64 KiB boundary
  // between reads.
  EXPECT_EQ(testsupport::reply_body(fetch("odd.bin", "Range: bytes=65535-\r\n")), odd.substr(65535));
  const struct {
    std::uint64_t start, end;
  } ranges[] = {{0, 65535}, {65530, 65545}, {1048000, 2097500}, {(3u << 20) - 3, (3u << 20) + 16}};
  for (const auto& r : ranges) {
    const std::string range = std::to_string(r.start) + "-" + std::to_string(r.end);
    const std::string reply = fetch("big.bin", "Range: bytes=" + range + "\r\n");
    EXPECT_NE(reply.find("Content-Range: bytes " + range + "/" + std::to_string(big.size()) + "\r\n"),
              std::string::npos);
    // Ranges are inclusive, so the length is end - start + 1. For example, 0-65535 is 65536 bytes.
    EXPECT_EQ(testsupport::reply_body(reply), big.substr(r.start, r.end - r.start + 1)) << range;
  }
}

TEST_P(FileRouteTest, DispositionContentTypeAndTheDownloadName) {
  lantest::write_file(share() / "PHOTO.JPG", "jpg");
  // The name served is the resolved one: a link leads to a name that the request itself could not spell.
  lantest::write_file(share() / "we\"ird\x01 na\\me.txt", "w");
  fs::create_symlink("we\"ird\x01 na\\me.txt", share() / "plain.txt");
  start_sharing();
  auto header_of = [](const std::string& reply, const std::string& name) {
    const auto at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string("(none)");
    const auto from = at + name.size() + 4;
    return reply.substr(from, reply.find("\r\n", from) - from);
  };
  // Only the exact value "1" asks for an attachment. The next two lines show that "true" and "01"
  // stay inline.
  EXPECT_EQ(header_of(fetch("PHOTO.JPG&download=1"), "Content-Disposition"), "attachment; filename=\"PHOTO.JPG\"");
  EXPECT_EQ(header_of(fetch("PHOTO.JPG&download=true"), "Content-Disposition"), "inline; filename=\"PHOTO.JPG\"");
  EXPECT_EQ(header_of(fetch("PHOTO.JPG&download=01"), "Content-Disposition"), "inline; filename=\"PHOTO.JPG\"");
  EXPECT_EQ(header_of(fetch("PHOTO.JPG"), "Content-Type"), "image/jpeg");
  const std::string weird = fetch("plain.txt&download=1");
  EXPECT_EQ(header_of(weird, "Content-Disposition"), "attachment; filename=\"weird name.txt\"");
  EXPECT_EQ(testsupport::reply_body(weird), "w");
}

TEST_P(FileRouteTest, RefusalsOverTheWire) {
  lantest::write_file(share() / "docs" / "a.txt", "a");
  lantest::write_file(share() / ".env", "secret");
  lantest::write_file(tmp_ / "secret.txt", "secret");
  ASSERT_EQ(::mkfifo((share() / "pipe").c_str(), 0600), 0);
  start_sharing();
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  // The query is percent-decoded once. %2e%2e becomes "..", and %5C becomes a backslash that
  // counts as a separator. %252e decodes to a literal "%2e…" name that does not exist. An absolute
  // filesystem path loses its leading slash and is looked up inside the share. %00 becomes a NUL
  // byte, and %2Eenv becomes ".env".
  const struct {
    std::string target;
    std::string status;
    std::string message;
  } cases[] = {
      {"/api/file?path=a", "400 Bad Request", "Missing mount_id"},
      {"/api/file?mount_id=" + mount_id_, "400 Bad Request", "Missing path parameter"},
      {"/api/file?mount_id=mount_0&path=a", "404 Not Found", "Mount not found"},
      {file_target("docs"), "400 Bad Request", "Cannot stream a directory"},
      {file_target(""), "400 Bad Request", "Cannot stream a directory"},
      {file_target("pipe"), "404 Not Found", "File not found"},
      {file_target("%2e%2e/secret.txt"), "403 Forbidden", "Access denied: path traversal (..) forbidden"},
      {file_target("%2E%2E%2Fsecret.txt"), "403 Forbidden", "Access denied: path traversal (..) forbidden"},
      {file_target("docs%5C..%5C..%5Csecret.txt"), "403 Forbidden", "Access denied: path traversal (..) forbidden"},
      {file_target("%252e%252e%252fsecret.txt"), "403 Forbidden",
       "File not found or inaccessible: No such file or directory"},  // decoded once: a name of its own
      {file_target("C%3A%5Cx"), "403 Forbidden", "Access denied: absolute path forbidden"},
      {file_target(fs::absolute(tmp_ / "secret.txt").string()), "403 Forbidden",
       "File not found or inaccessible: No such file or directory"},
      {file_target("docs/a.txt%00.png"), "403 Forbidden", "Invalid path containing null bytes"},
      {file_target("%2Eenv"), "403 Forbidden", "Access denied: access to hidden or protected entries forbidden"},
  };
  // json_reply builds the whole expected reply, head and JSON error body, so the status, headers
  // and message are all compared.
  for (const auto& c : cases)
    EXPECT_EQ(get(c.target, auth), json_reply("HTTP/1.1 " + c.status, origin(), error_body(c.message))) << c.target;
}

TEST_P(FileRouteTest, AClientThatStopsReadingIsDroppedAfterTheWriteLimit) {
  fs::create_directories(share());
  { std::ofstream(share() / "huge.bin"); }
  // A sparse 256 MiB file is far more than the socket buffers hold, so a client that never reads
  // keeps the sender blocked.
  fs::resize_file(share() / "huge.bin", std::uintmax_t{256} << 20);  // sparse
  start_sharing(LanServerSettings{.write_time_limit = 300ms});
  RawClient stalled(port_);
  ASSERT_TRUE(stalled.send("GET " + file_target("huge.bin") + " HTTP/1.1\r\nHost: " + host() +
                           "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n"));
  // Seeing the connection counted first keeps the later drop to zero from passing for a request
  // that was never accepted.
  ASSERT_TRUE(testsupport::wait_until([&] { return open_connections() == 1; }));
  EXPECT_TRUE(testsupport::wait_until([&] { return open_connections() == 0; }, 20s));
}

TEST_P(FileRouteTest, AClientGoneInTheMiddleOfTheBodyEndsOnlyItsOwnConnection) {
  fs::create_directories(share());
  { std::ofstream(share() / "huge.bin"); }
  fs::resize_file(share() / "huge.bin", std::uintmax_t{256} << 20);
  start_sharing();
  for (int i = 0; i < 3; ++i) {
    auto gone = std::make_unique<RawClient>(port_);
    ASSERT_TRUE(gone->send("GET " + file_target("huge.bin") + " HTTP/1.1\r\nHost: " + host() +
                           "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n"));
    EXPECT_TRUE(gone->read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    // After each reset the count has to return to zero before the next round. Three rounds show
    // that repeated aborts leave nothing behind.
    gone.reset();  // unread data: the close resets the connection under the sender
    ASSERT_TRUE(testsupport::wait_until([&] { return open_connections() == 0; }));
  }
  // A plain request answered after the aborts shows the server kept serving.
  EXPECT_TRUE(get("/health").starts_with("HTTP/1.1 200 OK\r\n"));  // the process is still there
}

TEST_P(FileRouteTest, AnUnmountedShareStillFinishesADownloadThatBegan) {
  const std::string big = pattern(8 << 20, 9);
  lantest::write_file(share() / "big.bin", big);
  start_sharing();
  RawClient reader(port_);
  ASSERT_TRUE(reader.send("GET " + file_target("big.bin") + " HTTP/1.1\r\nHost: " + host() +
                          "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n"));
  // Reading the head first makes sure the reply has begun before the unmount, so the test checks a
  // download already under way. The body is 8 MiB = 8388608 bytes.
  std::string got = reader.read_until("\r\n\r\n");
  ASSERT_TRUE(lan_unmount_folder(*state_, mount_id_).value());
  got += reader.read_all();
  EXPECT_EQ(testsupport::reply_body(got), big);
  // Once unmounted, a new request gets the 404 JSON body.
  EXPECT_EQ(testsupport::reply_body(fetch("big.bin")), R"({"error":"Mount not found"})");
}

// Names that are not UTF-8 (and the characters that stand for such bytes, taken literally): each entry of a
// folder is listed under a name of its own, and each listed path downloads that very file.
TEST_P(FileRouteTest, EveryListedNameDownloadsWhateverItsBytes) {
  // Some names are not valid UTF-8, and two files sit in a folder whose own name is not either.
  // Each file holds the hex of its own name, so a downloaded body shows which file answered.
  const std::string names[] = {
      "caf\xe9.txt",  "caf\xe8.txt",           "caf\xc3\xa9.txt",     "\xff\xfe", "\x80", "\xee\xbe\x80",
      "\xed\xa0\x80", "dir\xe9/inner\xfc.txt", "dir\xe9/\xee\xbf\xbc"};
  // Each byte becomes two lowercase hex digits, high half first. For example, "." (0x2e) becomes
  // "2e".
  auto hex = [](const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  for (const auto& n : names) lantest::write_file(share() / n, hex(n));
  start_sharing();

  const std::string tree = get("/api/tree?mount_id=" + mount_id_, "Authorization: Bearer " + token_ + "\r\n");
  ASSERT_TRUE(tree.starts_with("HTTP/1.1 200 OK\r\n")) << tree;
  const Json listed = Json::parse(testsupport::reply_body(tree));  // throws on a reply that is not UTF-8
  std::vector<std::string> files;
  // Folders are walked recursively, and names must be unique within each folder. The listed path,
  // not the name, is what later gets downloaded.
  std::function<void(const Json&)> collect = [&](const Json& node) {
    std::set<std::string> seen;
    for (const Json& c : node["children"]) {
      EXPECT_TRUE(seen.insert(c["name"].get<std::string>()).second) << c["name"];
      if (c["isDir"].get<bool>()) collect(c);
      else files.push_back(c["path"].get<std::string>());
    }
  };
  collect(listed["root"]);
  ASSERT_EQ(files.size(), std::size(names));
  std::set<std::string> downloaded;
  for (const std::string& path : files) {
    std::string query;
    // Every byte is percent-encoded with uppercase hex, plain ASCII included, so one decode gives
    // back exactly the listed path.
    for (unsigned char c : path) query += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
    const std::string got(testsupport::reply_body(fetch(query)));
    EXPECT_TRUE(downloaded.insert(got).second) << path;
  }
  std::set<std::string> expected;
  for (const auto& n : names) expected.insert(hex(n));
  // Equal sets, together with the insert checks above, mean each file was downloaded exactly once
  // and none was missed.
  EXPECT_EQ(downloaded, expected);
}

// The two instances run every TEST_P above, once with sendfile and once with reads.
INSTANTIATE_TEST_SUITE_P(SentBy, FileRouteTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Sendfile" : "Reads"; });

// curl as a real client: single ranges with -r, and a transfer cut short, then resumed with -C -.
class FileRouteCurlTest : public lantest::ServerTest {
 protected:
  platform::ProcessResult curl(std::vector<std::string> args) {
    // These options make curl quiet but still show errors, skip any proxy and cap a run at 15 s.
    // Caller arguments follow them, so the later --max-time 1 of the cut-short download comes
    // after this default.
    std::vector<std::string> all{"-sS", "--noproxy", "*", "--max-time", "15"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = runner_.run(platform::ProcessSpec{.program = "curl",
                                               .args = all,
                                               .out = platform::OutputMode::Capture,
                                               .err = platform::OutputMode::Capture,
                                               .timeout = 30s});
    // Only a failure to start throws. A non-zero exit is returned for the test to judge.
    if (!r) throw std::runtime_error("curl did not start: " + r.error());
    return *r;
  }
  platform::PosixProcessRunner runner_;
};

TEST_F(FileRouteCurlTest, RangesAndAResumedDownload) {
  // The check is on this fixed path, and the test is skipped if curl is not there.
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed (scripts/install-deps)";
  const std::string big = pattern(16 << 20, 11);
  lantest::write_file(tmp_ / "share" / "digits.txt", "0123456789");
  lantest::write_file(tmp_ / "share" / "big.bin", big);
  start();
  const std::string token = grant();
  auto mounted = runtime::block_on(rt_, lan_mount_folder(*state_, (tmp_ / "share").string(), std::nullopt));
  ASSERT_TRUE(mounted);
  // The token goes in the query because these curl calls send no Authorization header. The file
  // name is appended last.
  const std::string url = "http://" + host() + "/api/file?mount_id=" + mounted->id + "&token=" + token + "&path=";

  const struct {
    std::string range;
    std::string status;
    std::string body;
  } cases[] = {{"0-0", "206", "0"},
               {"5-", "206", "56789"},
               {"-3", "206", "789"},
               {"-30", "206", "0123456789"},
               {"0-999", "206", "0123456789"},
               {"10-", "416", ""},
               {"5-2", "416", ""}};
  for (const auto& c : cases) {
    // -w adds a newline and the status code after the body, so one string checks both. A 416
    // leaves the body empty.
    const auto r = curl({"-r", c.range, "-w", "\n%{http_code}", url + "digits.txt"});
    EXPECT_EQ(r.out, c.body + "\n" + c.status) << c.range << ": " << r.err;
  }

  // Cut short by the time limit while the rate is held down, then resumed where the file on disk ends.
  const fs::path out = tmp_ / "download.bin";
  // At about 100 KB/s for one second, roughly 100 KB arrives, far less than the 16 MiB file.
  const auto cut = curl({"--limit-rate", "100k", "--max-time", "1", "-o", out.string(), url + "big.bin"});
  EXPECT_EQ(cut.exit_code.value_or(-1), 28) << cut.err;  // timed out
  // If nothing arrived, the file may not exist, and the 0 then fails the next check.
  const auto partial = fs::exists(out) ? fs::file_size(out) : 0;
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, big.size());
  // "-C -" makes curl take the resume offset from the existing file's size and request a range
  // from there. The route's 206 supplies the rest.
  const auto resumed = curl({"-C", "-", "-o", out.string(), url + "big.bin"});
  EXPECT_TRUE(resumed.succeeded()) << resumed.err;
  // Plain == is used so that a mismatch does not print two 16 MiB strings.
  EXPECT_TRUE(testsupport::read_file(out) == big) << "the resumed file differs";
}

}  // namespace
