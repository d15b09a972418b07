#include "support/fuse_folder.hpp"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace testsupport {

namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(10);

std::string unavailable(const std::filesystem::path& helper) {
  struct stat st {};
  if (::stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) return "/dev/fuse is absent: no FUSE folder here";
  if (::access("/dev/fuse", R_OK | W_OK) != 0 && ::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0)
    return "/dev/fuse is not open to this user and fusermount3 is missing";
  if (::access(helper.c_str(), X_OK) != 0) return helper.string() + " was not built (libfuse3-dev is missing)";
  return {};
}

void detach(const std::filesystem::path& mount_point) {
  if (::geteuid() == 0) {
    (void)::umount2(mount_point.c_str(), MNT_DETACH);
    return;
  }
  ChildProcess unmount({"fusermount3", "-u", "-z", "-q", mount_point.string()}, environment_without({}));
  (void)unmount.wait_exit(std::chrono::seconds(5));
}

}  // namespace

FuseFolder::FuseFolder(const std::filesystem::path& backing, const std::filesystem::path& helper) {
  skip_reason_ = unavailable(helper);
  if (!skip_reason_.empty()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorna-fuse-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    skip_reason_ = "no folder for the mount point";
    return;
  }
  mount_point_ = tmpl;
  // The helper's own limit stays below the test's (ctest gives each 120 s), so it never outlives a test.
  helper_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{helper.string(), backing.string(), mount_point_.string(), "--max-seconds", "110"},
      environment_without({}));
  if (!helper_->started() || !helper_->wait_for("ready\n", kAnswerLimit)) {
    skip_reason_ = "mounting a FUSE folder failed here (see the helper's message above)";
    end();
    return;
  }
  struct stat inner {
  }, outer{};
  if (::stat(mount_point_.c_str(), &inner) != 0 || ::stat(mount_point_.parent_path().c_str(), &outer) != 0 ||
      inner.st_dev == outer.st_dev) {
    skip_reason_ = "the FUSE folder did not appear at its mount point";
    end();
    return;
  }
  mounted_ = true;
}

FuseFolder::~FuseFolder() { end(); }

void FuseFolder::end() {
  mounted_ = false;
  if (helper_) {
    // Releases the held calls and unmounts; ending the helper aborts whatever the kernel still waits for.
    (void)helper_->send_line("quit");
    helper_->close_stdin();
    if (helper_->wait_exit(std::chrono::seconds(5)) < 0) helper_.reset();  // killed and reaped
    helper_.reset();
  }
  if (!mount_point_.empty()) {
    detach(mount_point_);
    std::error_code ec;
    std::filesystem::remove(mount_point_, ec);  // empty once unmounted; never a walk into the folder
    mount_point_.clear();
  }
}

bool FuseFolder::command(const std::string& line) {
  if (!helper_) return false;
  const std::size_t from = helper_->output().size();
  return helper_->send_line(line) && helper_->wait_for("ok " + line + "\n", kAnswerLimit, from);
}

bool FuseFolder::hang() { return command("hang"); }
bool FuseFolder::crawl(std::chrono::milliseconds per_call) {
  return command("crawl " + std::to_string(per_call.count()));
}
bool FuseFolder::normal() { return command("normal"); }

std::optional<FuseFolder::Counts> FuseFolder::counts() {
  if (!helper_) return std::nullopt;
  const std::size_t from = helper_->output().size();
  if (!helper_->send_line("count") || !helper_->wait_for("calls=", kAnswerLimit, from)) return std::nullopt;
  const std::size_t at = helper_->output().find("calls=", from);
  if (!helper_->wait_for("\n", kAnswerLimit, at)) return std::nullopt;
  Counts c;
  if (std::sscanf(helper_->output().c_str() + at, "calls=%lu held=%lu readdirs=%lu reads=%lu", &c.calls, &c.held,
                  &c.readdirs, &c.reads) != 4)
    return std::nullopt;
  return c;
}

}  // namespace testsupport
