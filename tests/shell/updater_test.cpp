// The updater against a local HTTPS server with a test CA, packages signed with the minisign tool, and a copy
// of "the program" in a temp folder that install replaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include "harness.hpp"
#include "shell/facilities/updater.hpp"
#include "shell/facilities/updater/release.hpp"
#include "support/child_process.hpp"
#include "support/https_server.hpp"
#include "support/shell/call_admission.hpp"
#include "support/temp_dir.hpp"
#include "util/executable.hpp"
#include "util/unique_fd.hpp"

namespace {

using shell::Json;
using namespace shell::facilities;
namespace fs = std::filesystem;

std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int n = 0;
  for (unsigned char c : in) {
    bits = (bits << 8) | c;
    n += 8;
    while (n >= 6) out += k[(bits >> (n -= 6)) & 63];
  }
  if (n > 0) out += k[(bits << (6 - n)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

void write(const fs::path& p, const std::string& text,
           fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Sets or clears a variable for one test and puts back what was there before.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::optional<std::string>& value) { value ? ::setenv(name_, value->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// What a command printed (standard error too) and its wait status.
std::pair<std::string, int> captured(const std::string& command) {
  std::string out;
  int status = -1;
  if (FILE* f = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    status = ::pclose(f);
  }
  return {out, status};
}

// The names moved into a folder (rename's target), in the order the kernel saw them.
class MovesInto {
 public:
  explicit MovesInto(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~MovesInto() {
    if (fd_ >= 0) ::close(fd_);
  }
  MovesInto(const MovesInto&) = delete;
  MovesInto& operator=(const MovesInto&) = delete;
  // What has come so far, of the names asked about.
  std::vector<std::string> names(const std::set<std::string>& of) {
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && of.contains(e->name)) seen_.emplace_back(e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return seen_;
  }

 private:
  int fd_;
  std::vector<std::string> seen_;
};

// "The program" is a launcher and its module, as the real one is: the new launcher prints the version its
// module holds, so only a whole new pair prints the new version.
const std::string kModule(kProgramModuleName);
const std::string kOldProgram = "#!/bin/sh\necho old launcher\n";
const std::string kOldModule = "7.8.0\n";
const std::string kNewProgram = "#!/bin/sh\nprintf 'vorna '\ncat \"$(dirname \"$0\")/" + kModule + "\"\n";
const std::string kNewModule = "7.9.0\n";
// A module far larger than the rest of the package, so that a disk can hold the package but not what it unpacks.
const std::string kBigModule = "7.9.0\n" + std::string(512 << 10, 'm');

// What a release's signature names (its trusted comment); the defaults are the release the tests offer.
struct SignedAs {
  std::string version = "7.9.0";
  std::string target = "linux-test";
  // The whole trusted comment instead, when set (minisign's own default when empty).
  std::optional<std::string> comment;
};

SignedAs signed_as(std::string version, std::string target = "linux-test") {
  return SignedAs{std::move(version), std::move(target), std::nullopt};
}
SignedAs signed_with_comment(std::string comment) { return SignedAs{"", "", std::move(comment)}; }

std::string trusted_comment(const SignedAs& as) {
  return as.comment ? *as.comment : "version:" + as.version + " target:" + as.target;
}

// Made once: certificates, two key pairs, the package and its signatures.
struct Material {
  testsupport::TempDir dir;
  bool ready = false;
  std::string pubkey;                       // the build setting's form: Base64 of the public key file
  std::map<std::string, std::string> sigs;  // each file signed as the offered release
  // The .minisig text of a file of the material folder, signed with the key "ours" or "other", pre-hashed
  // (minisign's default) or plain (`legacy`); "" when minisign failed.
  std::string sign(const std::string& file, const SignedAs& as = {}, const std::string& key = "ours",
                   bool legacy = false) {
    const std::string out = file + "." + std::to_string(++signed_) + ".minisig";
    std::string command = "cd '" + dir.path().string() + "' && minisign -S " + (legacy ? "-l " : "") + "-s " + key +
                          ".sec -m '" + file + "' -x '" + out + "'";
    if (!as.comment || !as.comment->empty()) command += " -t '" + trusted_comment(as) + "'";
    return sh(command) ? testsupport::read_file(dir / out) : std::string();
  }
  Material() {
    const std::string d = dir.path().string();
    if (!testsupport::make_test_certificates(d)) return;
    fs::create_directories(dir / "new");
    write(dir / "new" / "vorna", kNewProgram, fs::perms::owner_all);
    write(dir / "new" / kModule, kNewModule);
    write(dir / "new" / "extra", "surprise");
    fs::create_directories(dir / "big-module");
    write(dir / "big-module" / "vorna", kNewProgram, fs::perms::owner_all);
    write(dir / "big-module" / kModule, kBigModule);
    auto pack = [&](const std::string& name, const std::string& members, const std::string& from = "new") {
      return sh("tar --format=ustar -cf '" + d + "/" + name + "' -C '" + d + "/" + from + "' " + members);
    };
    if (!pack("pkg", "vorna " + kModule) || !pack("pkg-no-module", "vorna") ||
        !pack("pkg-extra", "vorna " + kModule + " extra") || !pack("pkg-big-module", "vorna " + kModule, "big-module"))
      return;
    std::string flipped = testsupport::read_file(dir / "pkg");
    flipped[512 + 12] ^= 1;  // inside the launcher's bytes
    write(dir / "pkg-flipped", flipped);
    write(dir / "pkg-bare", kNewProgram);  // a lone executable, as packages once were
    write(dir / "big", std::string(2 << 20, 'b'));
    for (const char* key : {"ours", "other"})
      if (!sh("cd '" + d + "' && minisign -G -W -p " + key + ".pub -s " + key + ".sec")) return;
    sigs["good"] = sign("pkg");
    sigs["legacy"] = sign("pkg", {}, "ours", true);
    sigs["other"] = sign("pkg", {}, "other");
    for (const char* file : {"big", "pkg-no-module", "pkg-extra", "pkg-bare", "pkg-big-module"})
      sigs[file] = sign(file);
    for (const auto& [name, text] : sigs)
      if (text.empty()) return;
    std::string good = sigs["good"];
    sigs["truncated"] = good.substr(0, good.rfind('\n', good.size() - 2) + 20);
    // The same signature of the package, its trusted comment changed but still naming the offered release:
    // only the global signature notices.
    std::string altered = good;
    const std::string comment = "trusted comment: " + trusted_comment({});
    const auto at = altered.find(comment);
    if (at == std::string::npos) return;
    altered.replace(at, comment.size(), "trusted comment: target:linux-test version:7.9.0");
    sigs["altered comment"] = altered;
    pubkey = base64(testsupport::read_file(dir / "ours.pub"));
    ready = true;
  }

 private:
  int signed_ = 0;
};

Material& material() {
  static Material m;
  return m;
}

class Updater : public testing::Test {
 protected:
  void SetUp() override {
    if (!material().ready) GTEST_SKIP() << "openssl or minisign is missing";
    // Both serve the package, so that a client that went to either would install it.
    auto package_only = [](const std::string& target) -> testsupport::HttpsResponse {
      if (target == "/pkg") return {200, testsupport::read_file(material().dir / "pkg")};
      return {404, "no"};
    };
    plain_.emplace(package_only);
    other_name_.emplace((material().dir / "other-name.pem").string(), (material().dir / "other-name.key").string(),
                        package_only);
    server_.emplace(
        (material().dir / "server.pem").string(), (material().dir / "server.key").string(),
        [this](const std::string& target) -> testsupport::HttpsResponse {
          if (target.starts_with("/?")) {
            std::lock_guard lock(manifest_mu_);
            return {200, manifest_.dump()};
          }
          if (target == "/endless") return {200, "", "", true};
          // Never done within the download's time: 10 KiB at 20 bytes a second.
          if (target == "/slow")
            return {200, testsupport::read_file(material().dir / "pkg"), "", false, std::chrono::milliseconds(50)};
          // "/hops/N/pkg": N redirects before the package.
          if (target.starts_with("/hops/") && target.ends_with("/pkg")) {
            const int n = std::stoi(target.substr(6));
            const std::string next = n > 1 ? "/hops/" + std::to_string(n - 1) + "/pkg" : "/pkg";
            return {302, "", server_->base() + next};
          }
          if (target == "/redirect-plain") return {302, "", plain_->base() + "/pkg"};
          const fs::path file = material().dir / target.substr(1);
          if (target.find("..") == std::string::npos && fs::exists(file)) return {200, testsupport::read_file(file)};
          return {404, "no"};
        });
    write(installed_, kOldProgram, fs::perms::owner_all);
    write(module_, kOldModule);
  }
  // A run of the program (the updater on an application of its own), in `run`.
  void start_in(shelltest::Harness& run, std::string pubkey, const std::function<void(UpdaterOptions&)>& adjust = {}) {
    UpdaterOptions o;
    o.executable = installed_;
    o.module = module_;
    o.cache_dir = cache_.path();
    o.ca_file = (material().dir / "ca.pem").string();
    o.target = "linux-test";
    o.max_package_bytes = 1 << 20;
    o.download_timeout = std::chrono::seconds(10);
    o.end_process = [this] { ended_ = true; };
    if (adjust) adjust(o);
    shell::Builder b;
    b.facility(updater_facility(o));
    auto ctx = shelltest::two_windows();
    ctx.version = "7.8.0";
    ctx.admission = testsupport::FakeCallAdmission::all();
    ctx.plugins["updater"] = {{"endpoints", {server_->base() + "/?target={{target}}&version={{current_version}}"}},
                              {"pubkey", pubkey}};
    run.start(std::move(b), std::move(ctx));
  }
  void start(std::string pubkey, const std::function<void(UpdaterOptions&)>& adjust = {}) {
    start_in(h, std::move(pubkey), adjust);
  }
  void offer(const std::string& version, const std::string& url, const std::string& signature) {
    std::lock_guard lock(manifest_mu_);  // the server's thread reads it
    manifest_ = {{"version", version},
                 {"notes", "Calmer timer"},
                 {"date", "2026-12-01T10:00:00Z"},
                 {"targets", {{"linux-test", {{"url", url}, {"signature", base64(signature)}}}}}};
  }
  shell::Reply call(const std::string& command) { return call_in(h, command); }
  static shell::Reply call_in(shelltest::Harness& run, const std::string& command) {
    return run.invoke(shelltest::call_from_main("plugin:updater|" + command));
  }
  std::string run_installed() {
    std::string out;
    if (FILE* f = ::popen(("'" + installed_.string() + "'").c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    return out;
  }

  void install_signed(const std::string& form) {
    start(material().pubkey);
    offer("7.9.0", server_->base() + "/pkg", material().sigs[form]);
    auto checked = call("check");
    ASSERT_TRUE(checked.ok) << checked.value;
    EXPECT_EQ(checked.value, Json::parse(R"({"version": "7.9.0", "currentVersion": "7.8.0",
                                            "date": "2026-12-01T10:00:00Z", "body": "Calmer timer"})"));
    EXPECT_EQ(server_->requests().back(), "/?target=linux-test&version=7.8.0");
    MovesInto moves(app_dir_.path());
    auto installed = call("download_and_install");
    ASSERT_TRUE(installed.ok) << installed.value;
    // Until the executable is replaced the old one still runs the old module's way; the new module first.
    EXPECT_EQ(moves.names({"vorna", kModule}), (std::vector<std::string>{kModule, "vorna"}));
    EXPECT_TRUE(testsupport::wait_until([&] { return ended_.load(); })) << "install ends the process";
    EXPECT_EQ(run_installed(), "vorna 7.9.0\n") << "the copy now runs as the new version";
    EXPECT_EQ(program_files(), (std::set<std::string>{"vorna", kModule})) << "no temp left";
    EXPECT_TRUE(fs::is_empty(cache_.path())) << "the installed download is not kept";
    h.sync();
    bool progressed = false;
    for (const auto& e : h.backend->events("main"))
      progressed |= e.name == "updater-download-progress" &&
                    e.payload["downloaded"] == Json(fs::file_size(material().dir / "pkg"));
    EXPECT_TRUE(progressed);
  }

  std::size_t cached_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(cache_.path()), fs::directory_iterator()));
  }
  // Whether a copy still holds a package it verified (a run's threads let go of it a moment after they answer;
  // a process that ended holds nothing).
  bool a_package_is_held() const {
    for (const auto& f : fs::directory_iterator(cache_.path())) {
      util::UniqueFd fd(::open(f.path().c_str(), O_RDONLY | O_CLOEXEC));
      if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
    }
    return false;
  }
  std::set<std::string> program_files() const {
    std::set<std::string> names;
    for (const auto& f : fs::directory_iterator(app_dir_.path())) names.insert(f.path().filename().string());
    return names;
  }
  void expect_old_program() const {
    EXPECT_EQ(testsupport::read_file(installed_), kOldProgram);
    EXPECT_EQ(testsupport::read_file(module_), kOldModule);
    EXPECT_EQ(program_files(), (std::set<std::string>{"vorna", kModule})) << "no temp left";
  }

  testsupport::TempDir app_dir_, cache_;
  fs::path installed_ = app_dir_ / "vorna";
  fs::path module_ = app_dir_ / kModule;
  std::mutex manifest_mu_;
  Json manifest_;
  std::optional<testsupport::HttpsServer> plain_, other_name_;  // before server_, whose handler names plain_
  std::optional<testsupport::HttpsServer> server_;
  std::atomic<bool> ended_{false};
  shelltest::Harness h;
};

TEST_F(Updater, APreHashedSignedReleaseIsCheckedDownloadedAndInstalled) { install_signed("good"); }

TEST_F(Updater, APlainSignedReleaseIsInstalledToo) { install_signed("legacy"); }

TEST_F(Updater, RefusesWhatDoesNotVerifyOrIsOutOfBoundsAndKeepsTheInstalledCopy) {
  start(material().pubkey);
  struct Case {
    const char* what;
    std::string version, url, sig, error;
  };
  const std::string base = server_->base();
  const auto& s = material().sigs;
  for (const Case& c :
       {Case{"flipped byte", "7.9.0", base + "/pkg-flipped", s.at("good"), "signature does not verify"},
        Case{"another key", "7.9.0", base + "/pkg", s.at("other"), "signed with another key"},
        Case{"truncated signature", "7.9.0", base + "/pkg", s.at("truncated"), "signature"},
        Case{"altered trusted comment", "7.9.0", base + "/pkg", s.at("altered comment"),
             "the signature's trusted comment does not verify"},
        Case{"plain http", "7.9.0", plain_->base() + "/pkg", s.at("good"), "not https"},
        Case{"redirect to http", "7.9.0", base + "/redirect-plain", s.at("good"), "refused a redirect away from https"},
        Case{"certificate for another name", "7.9.0", other_name_->base() + "/pkg", s.at("good"),
             "certificate subject name 'updates.other.test' does not match"},
        Case{"oversized", "7.9.0", base + "/big", s.at("big"), "larger than 1048576 bytes"},
        Case{"endless", "7.9.0", base + "/endless", s.at("good"), "larger than 1048576 bytes"},
        Case{"lone executable", "7.9.0", base + "/pkg-bare", s.at("pkg-bare"), "no ustar archive"},
        Case{"no module", "7.9.0", base + "/pkg-no-module", s.at("pkg-no-module"), "it has no \"" + kModule + "\""},
        Case{"extra file", "7.9.0", base + "/pkg-extra", s.at("pkg-extra"),
             "it holds \"extra\", which is no part of the program"},
        Case{"older", "7.7.0", base + "/pkg", s.at("good"), "there is no newer version"},
        Case{"equal", "7.8.0", base + "/pkg", s.at("good"), "there is no newer version"}}) {
    SCOPED_TRACE(c.what);
    offer(c.version, c.url, c.sig);
    auto checked = call("check");
    if (c.version != "7.9.0" && checked.ok) {
      EXPECT_EQ(checked.value, Json(nullptr)) << "an equal or older version is not offered";
    }
    auto r = call("download_and_install");
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.value.get<std::string>().find(c.error), std::string::npos) << r.value;
    EXPECT_FALSE(ended_);
    expect_old_program();
    EXPECT_TRUE(fs::is_empty(cache_.path())) << "nothing unverified or uninstallable is kept";
    EXPECT_EQ(call("install").value, Json("no verified update has been downloaded"));
  }
  EXPECT_TRUE(plain_->requests().empty()) << "nothing is asked over plain http";
  EXPECT_TRUE(other_name_->requests().empty()) << "nothing is asked of a server with another name's certificate";
}

TEST_F(Updater, ABuildWithoutAKeyInstallsNothing) {
  start("");
  offer("7.9.0", server_->base() + "/pkg", material().sigs["good"]);
  auto r = call("download_and_install");
  EXPECT_EQ(r.value, Json("this build has no update signing key, so it installs no update"));
  expect_old_program();
}

TEST_F(Updater, InstallsWhatASeparateDownloadVerifiedAndNothingWithoutOne) {
  start(material().pubkey);
  offer("7.9.0", server_->base() + "/pkg", material().sigs["good"]);
  EXPECT_EQ(call("install").value, Json("no verified update has been downloaded"));
  EXPECT_TRUE(server_->requests().empty()) << "install downloads nothing by itself";

  auto downloaded = call("download");
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  EXPECT_EQ(downloaded.value, Json(nullptr));
  EXPECT_EQ(cached_files(), 1u) << "the verified package waits in the cache";
  expect_old_program();
  EXPECT_FALSE(ended_);

  auto installed = call("install");
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_TRUE(testsupport::wait_until([&] { return ended_.load(); }));
  EXPECT_EQ(run_installed(), "vorna 7.9.0\n");
  EXPECT_EQ(program_files(), (std::set<std::string>{"vorna", kModule}));
  EXPECT_TRUE(fs::is_empty(cache_.path()));
  EXPECT_EQ(call("install").value, Json("no verified update has been downloaded")) << "a package installs once";
}

// A downloaded package is dropped once a check no longer offers its release (withdrawn or superseded).
TEST_F(Updater, AReleaseNoLongerOfferedIsNotInstalledFromAnEarlierDownload) {
  start(material().pubkey);
  offer("7.9.0", server_->base() + "/pkg", material().sigs["good"]);
  ASSERT_TRUE(call("download").ok);
  ASSERT_EQ(cached_files(), 1u);
  offer("7.9.0", server_->base() + "/pkg", material().sigs["good"]);
  ASSERT_TRUE(call("check").ok);
  EXPECT_EQ(cached_files(), 1u) << "the same release is still offered";
  offer("7.8.0", server_->base() + "/pkg", material().sigs["good"]);  // withdrawn: back to the running one
  auto checked = call("check");
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(checked.value, Json(nullptr));
  EXPECT_EQ(cached_files(), 0u);
  EXPECT_EQ(call("install").value, Json("no verified update has been downloaded"));
  expect_old_program();
  EXPECT_FALSE(ended_);
}

// libcurl follows 5 redirects at most; a longer chain ends before the package is asked for. A later
// download replaces the package an earlier one kept.
TEST_F(Updater, APackageIsFollowedThroughAtMostFiveRedirects) {
  start(material().pubkey);
  for (auto [hops, follows] : {std::pair{6, false}, std::pair{2, true}, std::pair{5, true}}) {
    SCOPED_TRACE(hops);
    const std::string url = server_->base() + "/hops/" + std::to_string(hops) + "/pkg";
    offer("7.9.0", url, material().sigs["good"]);
    ASSERT_TRUE(call("check").ok);
    const auto before = server_->requests().size();
    auto r = call("download");
    const auto asked = server_->requests();
    if (follows) {
      EXPECT_TRUE(r.ok) << r.value;
      EXPECT_EQ(asked.size() - before, static_cast<std::size_t>(hops) + 1);
      EXPECT_EQ(asked.back(), "/pkg");
      EXPECT_EQ(cached_files(), 1u);
    } else {
      EXPECT_EQ(r.value, Json("refused the update 7.9.0: too many redirects (" + url + ")"));
      EXPECT_EQ(asked.size() - before, 6u) << "five redirects followed, the sixth refused";
      EXPECT_EQ(asked.back(), "/hops/1/pkg");
      EXPECT_TRUE(fs::is_empty(cache_.path()));
    }
  }
  expect_old_program();
}

// One step at a time: while the download trickles in, every other call is turned away at once.
TEST_F(Updater, ADownloadOverItsTimeIsStoppedNothingIsKeptAndNoOtherStepRunsMeanwhile) {
  start(material().pubkey, [](UpdaterOptions& o) { o.download_timeout = std::chrono::seconds(2); });
  const std::string url = server_->base() + "/slow";
  offer("7.9.0", url, material().sigs["good"]);
  const auto began = std::chrono::steady_clock::now();
  auto running = h.backend->invoke(shelltest::call_from_main("plugin:updater|download_and_install"));
  ASSERT_TRUE(testsupport::wait_until([&] {
    const auto asked = server_->requests();
    return std::find(asked.begin(), asked.end(), "/slow") != asked.end();
  }));
  for (const char* other : {"check", "download", "install", "download_and_install"}) {
    auto refused = call(other);
    EXPECT_FALSE(refused.ok) << other;
    EXPECT_EQ(refused.value, Json("another update step is still running")) << other;
  }
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = running.get();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.value, Json("refused the update 7.9.0: the download took longer than 2 s (" + url + ")"));
  EXPECT_LT(took, std::chrono::seconds(8)) << "stopped at its limit, not when the body ends";
  EXPECT_FALSE(ended_);
  expect_old_program();
  EXPECT_TRUE(fs::is_empty(cache_.path())) << "the part that came is not kept";
  EXPECT_EQ(call("install").value, Json("no verified update has been downloaded"));
}

// Install checks the copy it unpacks, not only what the download checked: a package changed in the cache
// since then is refused.
TEST_F(Updater, APackageChangedAfterItsDownloadIsNotInstalled) {
  start(material().pubkey);
  offer("7.9.0", server_->base() + "/pkg", material().sigs["good"]);
  ASSERT_TRUE(call("download").ok);
  ASSERT_EQ(cached_files(), 1u);
  const fs::path cached = fs::directory_iterator(cache_.path())->path();
  write(cached, testsupport::read_file(material().dir / "pkg-flipped"));  // still a whole program package
  auto r = call("install");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("cannot install the update: the package's signature does not verify: it is not the "
                          "package that was signed"));
  EXPECT_FALSE(ended_);
  expect_old_program();
}

// One step at a time: while a download is held after its transfer, every step asked for is refused, and the
// guard goes with the held step's answer.
TEST_F(Updater, AStepAskedForWhileAnotherRunsIsRefused) {
  struct Gate {
    std::mutex mu;
    std::condition_variable changed;
    bool reached = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  start(material().pubkey, [gate](UpdaterOptions& o) {
    o.after_step = [gate](std::string_view done) {
      if (done != "downloaded") return;
      std::unique_lock lock(gate->mu);
      gate->reached = true;
      gate->changed.notify_all();
      // Bounded: a test that fails before it opens the gate leaves no step running past its end.
      gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
    };
  });
  offer("7.9.0", server_->base() + "/pkg", material().sigs.at("good"));
  auto held = h.backend->invoke(shelltest::call_from_main("plugin:updater|download"));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->reached; }));
  }
  for (const char* command : {"check", "download", "install", "download_and_install"})
    EXPECT_EQ(call(command).value, Json("another update step is still running")) << command;
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->changed.notify_all();
  }
  ASSERT_EQ(held.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const shell::Reply downloaded = held.get();
  EXPECT_TRUE(downloaded.ok) << downloaded.value;
  const shell::Reply checked = call("check");
  EXPECT_TRUE(checked.ok) << checked.value;
  EXPECT_FALSE(ended_);
}

// OpenSSL's convention, which libcurl does not follow by itself: without a CA file, SSL_CERT_FILE names the
// trust store. The system's store does not know the test CA.
TEST_F(Updater, SslCertFileIsTheTrustStoreWhenNoCaFileIsGiven) {
  ScopedEnv env("SSL_CERT_FILE");
  start(material().pubkey, [](UpdaterOptions& o) { o.ca_file.clear(); });
  offer("7.9.0", server_->base() + "/pkg", material().sigs["good"]);
  const std::string ca = (material().dir / "ca.pem").string();
  struct Case {
    const char* what;
    std::optional<std::string> value;
    bool trusted;
  };
  for (const Case& c : {Case{"the test CA", ca, true}, Case{"unset", std::nullopt, false}, Case{"empty", "", false},
                        Case{"the test CA again", ca, true}}) {
    SCOPED_TRACE(c.what);
    env.set(c.value);
    auto r = call("check");
    if (c.trusted) {
      ASSERT_TRUE(r.ok) << r.value;
      EXPECT_EQ(r.value["version"], Json("7.9.0"));
    } else {
      ASSERT_FALSE(r.ok);
      EXPECT_NE(r.value.get<std::string>().find("SSL certificate problem"), std::string::npos) << r.value;
    }
  }
  auto downloaded = call("download");
  EXPECT_TRUE(downloaded.ok) << "the package comes through the same store: " << downloaded.value;
}

TEST_F(Updater, AGivenCaFileWinsOverSslCertFile) {
  ScopedEnv env("SSL_CERT_FILE");
  env.set((material().dir / "no-such-store.pem").string());
  start(material().pubkey);
  offer("7.9.0", server_->base() + "/pkg", material().sigs["good"]);
  auto r = call("check");
  EXPECT_TRUE(r.ok) << r.value;
}

// An offer the program could not carry as its own version is no update: check and download say why, and
// nothing is fetched for it.
TEST_F(Updater, AnIllFormedOfferedVersionIsRefused) {
  start(material().pubkey);
  for (const std::string version : {"8.0.0-rc.01", "8.0.0+"}) {
    SCOPED_TRACE(version);
    offer(version, server_->base() + "/pkg", material().sigs["good"]);
    for (const char* command : {"check", "download"}) {
      auto r = call(command);
      ASSERT_FALSE(r.ok) << command;
      EXPECT_EQ(r.value, Json("the release manifest from " + server_->base() +
                              "/?target=linux-test&version=7.8.0 is not valid: \"" + version + "\" is not a version"))
          << command;
    }
  }
  const auto requests = server_->requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/pkg"), 0);
  EXPECT_TRUE(fs::is_empty(cache_.path()));
}

// The module goes in place before the executable (see install_signed): whichever of the two cannot be
// replaced, the old pair is left whole, the old module put back when the executable failed.
TEST_F(Updater, AnInstallThatFailsAtEitherFileLeavesTheOldPair) {
  start(material().pubkey);
  offer("7.9.0", server_->base() + "/pkg", material().sigs["good"]);
  for (const auto& [in_the_way, error] :
       {std::pair{installed_, "cannot replace "}, std::pair{module_, "cannot keep the old "}}) {
    SCOPED_TRACE(in_the_way.filename().string());
    write(installed_, kOldProgram, fs::perms::owner_all);
    write(module_, kOldModule);
    fs::remove(in_the_way);
    fs::create_directories(in_the_way / "in-the-way");  // rename() cannot put a file over a folder, nor link() one
    auto r = call("download_and_install");
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.value.get<std::string>().find(error + in_the_way.string()), std::string::npos) << r.value;
    EXPECT_FALSE(ended_);
    const bool exe_in_the_way = in_the_way == installed_;
    EXPECT_EQ(testsupport::read_file(exe_in_the_way ? module_ : installed_), exe_in_the_way ? kOldModule : kOldProgram);
    EXPECT_EQ(program_files(), (std::set<std::string>{"vorna", kModule})) << "no temp left";
    EXPECT_TRUE(fs::is_directory(in_the_way / "in-the-way"));
    fs::remove_all(in_the_way);
  }
}

// A disk that fills while the package is unpacked: the program's folder is a small tmpfs, mounted in a mount
// namespace of its own by a copy of this test under unshare, so that nothing outside the test sees it.
TEST_F(Updater, ADiskThatFillsWhileUnpackingKeepsTheOldPairAndTheDownload) {
  static constexpr const char* kInside = "VORNA_TEST_UPDATER_SMALL_DISK";
  if (!std::getenv(kInside)) {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    const auto [out, status] = captured(std::string(kInside) + "=1 unshare --mount --propagation private '" +
                                        fs::read_symlink("/proc/self/exe").string() +
                                        "' --gtest_filter=" + test->test_suite_name() + "." + test->name());
    if (out.find("[  PASSED  ] 1 test") == std::string::npos && out.find("[  SKIPPED ] 1 test") != std::string::npos)
      GTEST_SKIP() << out.substr(0, 2000);
    if (out.find("unshare failed") != std::string::npos) GTEST_SKIP() << "no mount namespace here: " << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  // Room for the old pair, the package's copy beside it and the new launcher, and half the new module.
  const auto package = fs::file_size(material().dir / "pkg-big-module");
  const std::string room = "size=" + std::to_string(package + kBigModule.size() / 2 + (16 << 10));
  if (::mount("tmpfs", app_dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, room.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{app_dir_.path()};
  write(installed_, kOldProgram, fs::perms::owner_all);
  write(module_, kOldModule);
  start(material().pubkey);
  offer("7.9.0", server_->base() + "/pkg-big-module", material().sigs["pkg-big-module"]);
  ASSERT_TRUE(call("download").ok);

  auto r = call("install");
  EXPECT_EQ(r.value, Json("cannot install the update: cannot write the update: No space left on device"));
  EXPECT_FALSE(ended_);
  expect_old_program();
  EXPECT_EQ(cached_files(), 1u) << "the download is kept for another try";

  ASSERT_EQ(::mount(nullptr, app_dir_.path().c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=8m"), 0)
      << std::strerror(errno);
  auto again = call("install");
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_TRUE(testsupport::wait_until([&] { return ended_.load(); }));
  EXPECT_TRUE(testsupport::read_file(module_) == kBigModule) << "the whole module is in place";
  EXPECT_EQ(program_files(), (std::set<std::string>{"vorna", kModule}));
}

// The host answers for the manifest, not for the signature: a release is taken only as the version and for
// the target its signed part names, and nothing is fetched for one that names another.
TEST_F(Updater, APackageIsTakenOnlyAsTheVersionAndTargetItsSignatureNames) {
  start(material().pubkey);
  std::string forged = material().sigs.at("good");
  const auto line = forged.find("\ntrusted comment: ") + 1;
  forged.replace(line, forged.find('\n', line) - line, "trusted comment: version:99.0.0 target:linux-test");
  struct Case {
    const char* what;
    std::string offered, sig, error;
  };
  for (const Case& c :
       {Case{"an older release offered as new", "99.0.0", material().sign("pkg", signed_as("7.7.0")),
             "it is signed as version 7.7.0, not 99.0.0"},
        Case{"another machine's", "7.9.0", material().sign("pkg", signed_as("7.9.0", "linux-aarch64")),
             "it is signed for linux-aarch64, not for linux-test"},
        Case{"minisign's own comment", "7.9.0", material().sign("pkg", signed_with_comment("")), "names no version"},
        Case{"two versions", "7.9.0",
             material().sign("pkg", signed_with_comment("version:7.9.0 version:99.0.0 target:linux-test")),
             "names version: twice"},
        Case{"a comment changed after signing", "99.0.0", forged, "trusted comment does not verify"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.sig.empty());
    offer(c.offered, server_->base() + "/pkg", c.sig);
    auto checked = call("check");
    ASSERT_TRUE(checked.ok) << checked.value;
    EXPECT_EQ(checked.value["version"], Json(c.offered)) << "the manifest alone offers it";
    const auto asked = server_->requests().size();
    auto r = call("download_and_install");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().find("refused the update " + c.offered + ": "), 0u) << r.value;
    EXPECT_NE(r.value.get<std::string>().find(c.error), std::string::npos) << r.value;
    const auto requests = server_->requests();
    EXPECT_EQ(std::count(requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end(), "/pkg"), 0)
        << "nothing is fetched for it";
    EXPECT_FALSE(ended_);
    expect_old_program();
    EXPECT_TRUE(fs::is_empty(cache_.path()));
  }
}

TEST(SignedRelease, NamesTheOfferedVersionNewerThanTheRunningOneForOurTarget) {
  if (!material().ready) GTEST_SKIP() << "openssl or minisign is missing";
  auto key = parse_minisign_key(*decode_base64(material().pubkey));
  ASSERT_TRUE(key) << key.error();
  auto sig = parse_minisign_signature(material().sigs.at("good"));  // version:7.9.0 target:linux-test
  ASSERT_TRUE(sig) << sig.error();
  struct Case {
    std::string offered, running, target, error;  // error "": taken
  };
  for (const Case& c :
       {Case{"7.9.0", "7.8.0", "linux-test", ""}, Case{"v7.9.0", "7.8.0", "linux-test", ""},
        Case{"7.9.0", "7.9.0", "linux-test", "the signed version 7.9.0 is not newer than the running 7.9.0"},
        Case{"7.9.0", "8.0.0-rc.1", "linux-test", "is not newer than the running 8.0.0-rc.1"},
        Case{"7.9.1", "7.8.0", "linux-test", "it is signed as version 7.9.0, not 7.9.1"},
        Case{"7.9.0+build.2", "7.8.0", "linux-test", "it is signed as version 7.9.0, not 7.9.0+build.2"},
        Case{"7.9.0", "7.8.0", "linux-x86_64", "it is signed for linux-test, not for linux-x86_64"}}) {
    SCOPED_TRACE(c.offered + " over " + c.running + " on " + c.target);
    auto r = check_signed_release(*sig, *key, c.offered, c.running, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  struct Comment {
    std::string text, version, error;
  };
  for (const Comment& c :
       {Comment{"timestamp:1700000000\tfile:pkg\tversion:v7.9.0\ttarget:linux-test", "7.9.0", ""},
        Comment{"  target:linux-test   version:7.9.0 ", "7.9.0", ""}, Comment{"version:7.9.0", "", "names no target"},
        Comment{"", "", "names no version"}, Comment{"version: target:linux-test", "", "an empty version:"},
        Comment{"vorna 7.9.0", "", "names no version"},
        Comment{"version:1.0.0 target:a version:1.0.0", "", "names version: twice"},
        Comment{std::string(60'000, '\t') + "version:7.9.0 target:linux-test", "7.9.0", ""}}) {
    SCOPED_TRACE(c.text);
    auto read = read_signed_release(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->version, c.version);
      EXPECT_EQ(read->target, "linux-test");
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

// What a host may answer instead of a manifest, each refused with its reason (the caller names the address).
TEST(ReleaseManifest, HostileShapesAreRefusedWithAReason) {
  const std::string sig = "\"signature\": \"" + base64("untrusted comment: x\n") + "\"";
  struct Case {
    std::string body, error;  // error "": an offer of 99.0.0
  };
  for (const Case& c :
       {Case{std::string(30'000, '[') + std::string(30'000, ']'), "it is not a JSON object"},
        Case{"{\"version\": 7}", "it has no version"},
        Case{"{\"version\": \"" + std::string(60'000, '9') + "\"}", "is not a version"},
        Case{"{\"version\": \"99.0.0-rc.01\"}", "\"99.0.0-rc.01\" is not a version"},
        Case{"{\"version\": \"v99.0.0+\"}", "\"99.0.0+\" is not a version"},
        Case{"{\"version\": \"99.0.0\", \"targets\": []}", "release 99.0.0 has no package for linux-test"},
        Case{"{\"version\": \"99.0.0\", \"targets\": {\"linux-test\": [1]}}", "needs a url and a signature"},
        Case{"{\"version\": \"99.0.0\", \"targets\": {\"linux-test\": {\"url\": \"file:///etc/passwd\", " + sig + "}}}",
             "its package address is not https: file:///etc/passwd"},
        Case{"{\"version\": \"99.0.0\", \"targets\": {\"linux-test\": {\"url\": \"https://h/p\", \"signature\": "
             "\"**\"}}}",
             "the signature is not Base64"},
        Case{"{\"version\": \"v99.0.0\", \"notes\": [\"not text\"], \"targets\": {\"linux-test\": {\"url\": "
             "\"https://h/p\", " +
                 sig + "}}}",
             ""}}) {
    SCOPED_TRACE(c.body.substr(0, 120));
    auto offer = parse_release_manifest(c.body, "7.8.0", "linux-test");
    if (c.error.empty()) {
      ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error());
      EXPECT_EQ((*offer)->version, "99.0.0");
      EXPECT_EQ((*offer)->notes, "");
      EXPECT_EQ((*offer)->signature, "untrusted comment: x\n");
    } else {
      ASSERT_FALSE(offer);
      EXPECT_NE(offer.error().find(c.error), std::string::npos) << offer.error();
    }
  }
  auto older = parse_release_manifest(R"({"version": "7.7.0", "targets": "never looked at"})", "7.8.0", "linux-test");
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older) << "an older release is no offer";
}

// A run installs only what it verified itself: what an earlier run downloaded goes at the next start.
TEST_F(Updater, DownloadOnlyRunsLeaveOnePackageAtMost) {
  offer("7.9.0", server_->base() + "/pkg", material().sigs.at("good"));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    {
      shelltest::Harness run;
      start_in(run, material().pubkey);
      auto r = call_in(run, "download");
      ASSERT_TRUE(r.ok) << r.value;
      EXPECT_EQ(cached_files(), 1u);
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return !a_package_is_held(); })) << "the run has ended";
  }
  shelltest::Harness next;
  start_in(next, material().pubkey);
  EXPECT_TRUE(testsupport::wait_until([&] { return cached_files() == 0; })) << "the next start takes the last one away";
  expect_old_program();
}

constexpr const char* kKillAt = "VORNA_TEST_UPDATE_KILL_AT";
constexpr const char* kKilledAppDir = "VORNA_TEST_UPDATE_APP_DIR";
constexpr const char* kKilledCacheDir = "VORNA_TEST_UPDATE_CACHE_DIR";

// A kill at each step of a download and an install: what it leaves beside the program and in the cache is
// gone once the program starts again, the pair left starts, and nothing the next run keeps adds up.
TEST_F(Updater, WhatAKilledInstallLeavesGoesAtTheNextStart) {
  if (const char* step = std::getenv(kKillAt)) {
    // The copy that is killed: it works on the folders of the test that started it.
    const fs::path app = std::getenv(kKilledAppDir), cache = std::getenv(kKilledCacheDir);
    start(material().pubkey, [&](UpdaterOptions& o) {
      o.executable = app / "vorna";
      o.module = app / kModule;
      o.cache_dir = cache;
      o.after_step = [at = std::string(step)](std::string_view done) {
        if (done == at) ::kill(::getpid(), SIGKILL);
      };
    });
    offer("7.9.0", server_->base() + "/pkg", material().sigs.at("good"));
    auto r = call("download_and_install");
    FAIL() << "not killed at " << step << ": " << r.value;
  }
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::string(info->test_suite_name()) + "." + info->name();
  for (const char* step : {"downloaded", "copied", "unpacked", "module replaced"}) {
    SCOPED_TRACE(step);
    testsupport::ChildProcess killed(
        {util::executable_path().string(), "--gtest_filter=" + self},
        testsupport::environment_without(
            {kKillAt, kKilledAppDir, kKilledCacheDir, "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS"},
            {std::string(kKillAt) + "=" + step, std::string(kKilledAppDir) + "=" + app_dir_.path().string(),
             std::string(kKilledCacheDir) + "=" + cache_.path().string()}));
    ASSERT_TRUE(killed.started());
    ASSERT_EQ(killed.wait_exit(std::chrono::seconds(60)), 128 + SIGKILL) << killed.output();
    EXPECT_GT(program_files().size() + cached_files(), 2u) << "the kill left something behind";
    EXPECT_NE(run_installed(), "") << "the pair left starts";
    {
      shelltest::Harness next;
      start_in(next, material().pubkey);
      EXPECT_TRUE(testsupport::wait_until([&] { return program_files().size() == 2 && cached_files() == 0; }))
          << testing::PrintToString(program_files()) << " and " << cached_files() << " in the cache";
    }
    EXPECT_TRUE(program_files().contains("vorna") && program_files().contains(kModule));
    write(installed_, kOldProgram, fs::perms::owner_all);
    write(module_, kOldModule);
  }
}

// Another copy's step holds its folders, and its verified package, while it runs: a sweep leaves them, and
// takes them once they are let go.
TEST_F(Updater, ASweepLeavesWhatAStepOfAnotherCopyHolds) {
  auto leftover = [](const fs::path& p) {
    write(p, "left");
    return p;
  };
  const fs::path beside = leftover(app_dir_ / ".vorna.update.k2PzQ1");
  const fs::path theirs = leftover(cache_ / ".download.Hx81aB");
  const fs::path unlike = leftover(cache_ / ".download.x");  // not a name we make
  util::UniqueFd step(::open(app_dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  util::UniqueFd kept(::open(theirs.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(step.get(), LOCK_SH), 0);
  ASSERT_EQ(::flock(kept.get(), LOCK_SH), 0);
  const fs::path stray = leftover(cache_ / ".download.Gq3xT0");
  start(material().pubkey);
  offer("7.7.0", server_->base() + "/pkg", material().sigs.at("good"));  // checks answer at once: nothing new
  ASSERT_TRUE(testsupport::wait_until([&] { return !fs::exists(stray); })) << "the start's sweep";
  const fs::path ours_too = leftover(cache_ / ".download.Ux7l1c");
  ASSERT_TRUE(call("check").ok);  // each step ends with a sweep
  EXPECT_TRUE(fs::exists(beside)) << "a step of another copy runs in the program's folder";
  EXPECT_TRUE(fs::exists(theirs)) << "another copy keeps its verified package";
  EXPECT_FALSE(fs::exists(ours_too));
  EXPECT_TRUE(fs::exists(unlike));
  step.reset();
  kept.reset();
  ASSERT_TRUE(call("check").ok);
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_FALSE(fs::exists(theirs));
  EXPECT_TRUE(fs::exists(unlike));
}

TEST(Versions, CompareBySemanticVersionRules) {
  EXPECT_EQ(compare_versions("7.9.0", "7.8.0"), 1);
  EXPECT_EQ(compare_versions("7.8.0", "7.8.0+build.5"), 0);
  EXPECT_EQ(compare_versions("7.10.0", "7.9.9"), 1);
  EXPECT_EQ(compare_versions("8.0.0-beta.2", "8.0.0-beta.11"), -1);
  EXPECT_EQ(compare_versions("8.0.0-rc.1", "8.0.0"), -1);
  EXPECT_EQ(compare_versions("8.0.0-alpha", "8.0.0-alpha.1"), -1);
  EXPECT_FALSE(compare_versions("7.8", "7.8.0"));
  EXPECT_FALSE(compare_versions("07.8.0", "7.8.0"));
  EXPECT_FALSE(compare_versions("7.8.0-", "7.8.0"));
  EXPECT_FALSE(compare_versions("8.0.0-rc.01", "7.8.0"));
  EXPECT_FALSE(compare_versions("8.0.0+", "7.8.0"));
  EXPECT_EQ(compare_versions("18446744073709551615.0.0", "7.8.0"), 1);
}

}  // namespace
