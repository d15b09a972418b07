// The updater against a local HTTPS server with a test CA, packages signed with the minisign tool, and a copy
// of "the program" in a temp folder that install replaces.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>

#include "harness.hpp"
#include "shell/facilities/updater.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using shell::Json;
using namespace shell::facilities;
namespace fs = std::filesystem;

class AdmitAll final : public shell::CallAdmission {
 public:
  bool allows_builtin(const shell::Invoke&) const override { return true; }
};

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

void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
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
  void set(const std::optional<std::string>& value) {
    value ? ::setenv(name_, value->c_str(), 1) : ::unsetenv(name_);
  }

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

// Made once: certificates, two key pairs, the package and its signatures.
struct Material {
  testsupport::TempDir dir;
  bool ready = false;
  std::string pubkey;  // the build setting's form: Base64 of the public key file
  std::map<std::string, std::string> sigs;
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
    for (auto [name, flags] : {std::pair{"good", "-s ours.sec"}, std::pair{"legacy", "-l -s ours.sec"},
                               std::pair{"other", "-s other.sec"}}) {
      if (!sh("cd '" + d + "' && minisign -S " + flags + " -m pkg -x " + name + ".minisig -t 'vorna 7.9.0'")) return;
      sigs[name] = testsupport::read_file(dir / (std::string(name) + ".minisig"));
    }
    for (const char* file : {"big", "pkg-no-module", "pkg-extra", "pkg-bare", "pkg-big-module"}) {
      if (!sh("cd '" + d + "' && minisign -S -s ours.sec -m " + std::string(file) + " -x " + file + ".minisig")) return;
      sigs[file] = testsupport::read_file(dir / (std::string(file) + ".minisig"));
    }
    std::string good = sigs["good"];
    sigs["truncated"] = good.substr(0, good.rfind('\n', good.size() - 2) + 20);
    // The same signature of the package, its trusted comment changed: only the global signature notices.
    std::string altered = good;
    const auto comment = altered.find("trusted comment: vorna 7.9.0");
    if (comment == std::string::npos) return;
    altered[comment + std::string_view("trusted comment: vorna 7.9.").size()] = '1';
    sigs["altered comment"] = altered;
    pubkey = base64(testsupport::read_file(dir / "ours.pub"));
    ready = true;
  }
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
    plain_.emplace("", "", package_only);
    other_name_.emplace((material().dir / "other-name.pem").string(), (material().dir / "other-name.key").string(),
                        package_only);
    server_.emplace((material().dir / "server.pem").string(), (material().dir / "server.key").string(),
                    [this](const std::string& target) -> testsupport::HttpsResponse {
                      if (target.starts_with("/?")) {
                        std::lock_guard lock(manifest_mu_);
                        return {200, manifest_.dump()};
                      }
                      if (target == "/endless") return {200, "", "", true};
                      // Never done within the download's time: 10 KiB at 20 bytes a second.
                      if (target == "/slow") return {200, testsupport::read_file(material().dir / "pkg"), "", false,
                                                     std::chrono::milliseconds(50)};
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
  void start(std::string pubkey, const std::function<void(UpdaterOptions&)>& adjust = {}) {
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
    ctx.admission = std::make_shared<AdmitAll>();
    ctx.plugins["updater"] = {{"endpoints", {server_->base() + "/?target={{target}}&version={{current_version}}"}},
                              {"pubkey", pubkey}};
    h.start(std::move(b), std::move(ctx));
  }
  void offer(const std::string& version, const std::string& url, const std::string& signature) {
    std::lock_guard lock(manifest_mu_);  // the server's thread reads it
    manifest_ = {{"version", version}, {"notes", "Calmer timer"}, {"date", "2026-12-01T10:00:00Z"},
                 {"targets", {{"linux-test", {{"url", url}, {"signature", base64(signature)}}}}}};
  }
  shell::Reply call(const std::string& command) {
    return h.invoke(shelltest::call_from_main("plugin:updater|" + command));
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
  for (const Case& c : {Case{"flipped byte", "7.9.0", base + "/pkg-flipped", s.at("good"), "signature does not verify"},
                        Case{"another key", "7.9.0", base + "/pkg", s.at("other"), "signed with another key"},
                        Case{"truncated signature", "7.9.0", base + "/pkg", s.at("truncated"), "signature"},
                        Case{"altered trusted comment", "7.9.0", base + "/pkg", s.at("altered comment"),
                             "the signature's trusted comment does not verify"},
                        Case{"plain http", "7.9.0", plain_->base() + "/pkg", s.at("good"), "not https"},
                        Case{"redirect to http", "7.9.0", base + "/redirect-plain", s.at("good"),
                             "refused a redirect away from https"},
                        Case{"certificate for another name", "7.9.0", other_name_->base() + "/pkg", s.at("good"),
                             "certificate subject name 'updates.other.test' does not match"},
                        Case{"oversized", "7.9.0", base + "/big", s.at("big"), "larger than 1048576 bytes"},
                        Case{"endless", "7.9.0", base + "/endless", s.at("good"), "larger than 1048576 bytes"},
                        Case{"lone executable", "7.9.0", base + "/pkg-bare", s.at("pkg-bare"), "no ustar archive"},
                        Case{"no module", "7.9.0", base + "/pkg-no-module", s.at("pkg-no-module"),
                             "it has no \"" + kModule + "\""},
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
  for (const Case& c : {Case{"the test CA", ca, true}, Case{"unset", std::nullopt, false},
                        Case{"empty", "", false}, Case{"the test CA again", ca, true}}) {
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
    const auto [out, status] =
        captured(std::string(kInside) + "=1 unshare --mount --propagation private '" +
                 fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=" + test->test_suite_name() + "." +
                 test->name());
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
}

}  // namespace
