#include "proxy/blocker.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "proxy/server.hpp"
#include "util/ascii.hpp"
#include "util/diag.hpp"
#include "util/unique_fd.hpp"

namespace app_lib::proxy {

namespace {

std::string_view without_trailing_dot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool is_host_character(UChar32 c) {
  if (c == '-' || c == '.') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_safe_host(std::string_view text) {
  if (text.empty()) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !is_host_character(c)) return false;
  }
  return true;
}

void print_command(const std::string& text) { util::print_line(std::string(kCommandTag) + text); }

struct Installed {
  std::mutex mutex;
  std::shared_ptr<platform::SystemProxySwitch> backend;
  std::string note;
};
Installed& installed() {
  static auto* i = new Installed;
  return *i;
}

std::shared_ptr<platform::SystemProxySwitch> current_backend(std::string* note = nullptr) {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  if (!i.backend) {
    auto choice = platform::choose_system_proxy(std::make_shared<platform::PosixProcessRunner>(),
                                                [](const char* name) { return std::getenv(name); });
    i.backend = std::move(choice.backend);
    i.note = std::move(choice.note);
  }
  if (note) *note = i.note;
  return i.backend;
}

// The flock of set_live_copy_lock. Main thread only (the commands, the start-up check, the exit step). The
// file is there only while a copy holds it: the first holder makes it, the last one removes it, and a check
// that finds it unheld (left by a copy that was killed) removes it too; each removes it only while holding it
// exclusively. A holder looks, once locked, whether the path still names its file: else the file was removed
// between its open and its lock, and it tries again with a new one.
class LiveLock {
 public:
  void set_path(std::filesystem::path path) {
    release();
    path_ = std::move(path);
  }
  bool held() const { return fd_.get() >= 0; }
  void hold() {
    if (held() || path_.empty()) return;
    // Another copy's check or release holds it exclusively for an instant at most: a few tries, never a wait.
    for (int tries = 0; tries < 5; ++tries) {
      util::UniqueFd fd(open_file(O_CREAT));
      if (fd.get() < 0) return;
      if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        if (names(fd.get())) {
          fd_ = std::move(fd);
          return;
        }
        continue;
      }
      if (errno != EWOULDBLOCK) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void release() {
    if (!held()) return;
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) remove_named(fd_.get());
    fd_.reset();
  }
  // Whether a copy other than this one holds the lock now. With the lock held, it asks by turning it into an
  // exclusive one, which may cost this copy its own lock: for the exit step, which lets it go anyway.
  bool others_hold() {
    if (path_.empty()) return false;
    if (held()) return ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    util::UniqueFd fd(open_file(0));
    if (fd.get() < 0) return false;  // no file: nobody holds it
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      remove_named(fd.get());
      return false;
    }
    return errno == EWOULDBLOCK;
  }

 private:
  int open_file(int create) const {
    return ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | create, 0600);
  }
  bool names(int fd) const {
    struct stat open_one {}, named {};
    return ::fstat(fd, &open_one) == 0 && ::stat(path_.c_str(), &named) == 0 && open_one.st_dev == named.st_dev &&
           open_one.st_ino == named.st_ino;
  }
  void remove_named(int fd) const {
    if (names(fd)) ::unlink(path_.c_str());
  }
  std::filesystem::path path_;
  util::UniqueFd fd_;
};

LiveLock& live_lock() {
  static auto* lock = new LiveLock;
  return *lock;
}

}  // namespace

void set_live_copy_lock(std::filesystem::path path) { live_lock().set_path(std::move(path)); }

std::filesystem::path live_copy_lock_path(std::string_view identifier) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || *dir != '/' || identifier.empty()) return {};
  return std::filesystem::path(dir) / (std::string(identifier) + ".site-blocker.lock");
}

void BlockList::replace(std::vector<std::string> hosts) {
  std::lock_guard lock(mutex_);
  hosts_ = std::move(hosts);
}

void BlockList::clear() {
  std::lock_guard lock(mutex_);
  hosts_.clear();
}

std::vector<std::string> BlockList::entries() const {
  std::lock_guard lock(mutex_);
  return hosts_;
}

bool BlockList::blocks(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : hosts_)
    if (host_matches_entry(name, entry)) return true;
  return false;
}

BlockList& BLOCKED_HOSTS() {
  static auto* list = new BlockList;
  return *list;
}

bool host_matches_entry(std::string_view name, std::string_view entry) {
  name = without_trailing_dot(name);
  entry = without_trailing_dot(entry);
  if (entry.empty()) return false;
  if (util::ascii_iequals(name, entry)) return true;
  return name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
         util::ascii_iequals(name.substr(name.size() - entry.size()), entry);
}

std::vector<std::string> filter_safe_hosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> kept;
  for (const auto& h : hosts)
    if (is_safe_host(h)) kept.push_back(h);
  return kept;
}

std::string escape_for_console(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls arrive as C2 80..C2 9F; a terminal may act on them as it does on ESC sequences.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80;
    char buf[8];
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c1) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[++i]));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

platform::SystemProxySwitch& system_proxy() { return *current_backend(); }

void install_system_proxy(std::shared_ptr<platform::SystemProxySwitch> backend, std::string note) {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  i.backend = std::move(backend);
  i.note = std::move(note);
}

std::expected<void, std::string> block_hosts(const std::vector<std::string>& hosts) {
  print_command("block_hosts called with " + std::to_string(hosts.size()) + " hosts");
  auto kept = filter_safe_hosts(hosts);
  if (kept.empty()) {
    print_command("No safe hosts to block. Aborting.");
    return {};
  }
  BLOCKED_HOSTS().replace(std::move(kept));
  if (auto started = start_proxy_server(kProxyPort); !started) return std::unexpected(started.error());

  std::string note;
  auto backend = current_backend(&note);
  if (backend->name() == "none") {
    print_command("Proxy listening on " + std::string(kProxyServerValue) + "; the system proxy was not changed" +
                  (note.empty() ? std::string() : " (" + note + ")"));
    return {};
  }
  live_lock().hold();  // before the switch: another copy's stale check must never see it unheld and ours
  if (auto on = backend->switch_on(kProxyHost, kProxyPort); !on) {
    // Half-written settings would point the user's programs at a proxy the front end thinks is off.
    (void)unblock_hosts();
    return std::unexpected("Could not set the system proxy: " + on.error());
  }
  return {};
}

std::expected<void, std::string> unblock_hosts() {
  PROXY_RUNNING.store(false);
  BLOCKED_HOSTS().clear();
  auto failed = current_backend()->reset(kProxyHost, kProxyPort);
  live_lock().release();
  if (failed.empty()) return {};
  std::string all;
  for (const auto& f : failed) {
    print_command("Could not reset the system proxy: " + f);
    all += (all.empty() ? "" : "; ") + f;
  }
  return std::unexpected("Could not reset the system proxy: " + all);
}

void cleanup_stale_proxy() {
  auto server = current_backend()->server();
  if (!server || *server != kProxyServerValue) return;
  if (live_lock().others_hold()) {
    print_command("The system proxy points at " + std::string(kProxyServerValue) +
                  ", which a running copy serves; left as it is.");
    return;
  }
  print_command("Detected stale Vorna proxy settings on startup. Cleaning up...");
  (void)unblock_hosts();
}

void switch_off_at_exit() {
  PROXY_RUNNING.store(false);
  auto& lock = live_lock();
  // Another copy that serves the same setting (from another network namespace) keeps it on.
  if (lock.others_hold()) return lock.release();
  if (auto off = current_backend()->switch_off(kProxyHost, kProxyPort); !off) {
    std::string line(kCommandTag);
    line += "Could not switch the system proxy off: ";
    line += off.error();
    line += ". It may still point at ";
    line += kProxyServerValue;
    line += "; the next start sets it back.";
    util::eprint_line(line);
  }
  lock.release();
}

}  // namespace app_lib::proxy
