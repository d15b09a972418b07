#include "proxy/blocker.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "proxy/server.hpp"
#include "util/ascii.hpp"
#include "util/diag.hpp"
#include "util/gcc12_string_warnings.hpp"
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

// One part of an inet_aton spelling: decimal, octal after a leading 0, hexadecimal after 0x (no digits: 0).
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) return std::nullopt;  // no part of an address is larger; also stops overflow
  }
  return value;
}

// Browsers compare names as UTS #46 puts them on the wire. The hyphen rules are theirs to skip too.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

const UIDNA* uts46() {
  // Never closed: a detached proxy thread may test a host while the process ends. Its use is thread-safe.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

std::string idna_failure(std::uint32_t errors) {
  struct Reason {
    std::uint32_t bits;
    const char* text;
  };
  static constexpr Reason kReasons[] = {
      {UIDNA_ERROR_EMPTY_LABEL, "an empty label"},
      {UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG, "too long a label or name"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "a label that begins with a combining mark"},
      {UIDNA_ERROR_DISALLOWED, "a character that names may not hold"},
      {UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL, "an xn-- label that is no valid A-label"},
      {UIDNA_ERROR_BIDI, "right-to-left text that breaks the rules for names"},
      {UIDNA_ERROR_CONTEXTJ | UIDNA_ERROR_CONTEXTO_PUNCTUATION | UIDNA_ERROR_CONTEXTO_DIGITS,
       "a joiner or a character out of place"},
  };
  std::string out;
  for (const auto& r : kReasons)
    if (errors & r.bits) out += (out.empty() ? "" : ", ") + std::string(r.text);
  return out.empty() ? "a name IDNA cannot read" : out;
}

// The name in A-labels, lower case, without one trailing dot; or why it cannot be.
std::expected<std::string, std::string> to_a_labels(std::string_view name) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::unexpected(std::string("IDNA is not available"));
  std::string out(name.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<std::int32_t>(name.size()), out.data(),
                                                  static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::unexpected(std::string("a name IDNA cannot read"));
    if (const auto errors = info.errors & ~kIgnoredIdnaErrors; errors != 0)
      return std::unexpected(idna_failure(errors));
    out.resize(static_cast<std::size_t>(n));
    return std::string(without_trailing_dot(out));
  }
  return std::unexpected(std::string("a name IDNA cannot read"));
}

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
    struct stat open_one {
    }, named{};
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

void BlockList::replace(const std::vector<std::string>& hosts) {
  std::vector<ComparedHost> forms;
  for (const auto& h : hosts)
    if (auto form = entry_form(h)) forms.push_back(std::move(*form));
  std::lock_guard lock(mutex_);
  hosts_ = std::move(forms);
}

void BlockList::clear() {
  std::lock_guard lock(mutex_);
  hosts_.clear();
}

std::vector<std::string> BlockList::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& h : hosts_) texts.push_back(h.text);
  return texts;
}

bool BlockList::blocks(std::string_view name) const {
  const ComparedHost form = request_form(name);  // outside the lock: ICU's work is the request's
  std::lock_guard lock(mutex_);
  for (const auto& entry : hosts_) {
    // An address names one host: no subdomains, no suffix that happens to read like one.
    if (entry.address || form.address ? entry.text == form.text : host_matches_entry(form.text, entry.text))
      return true;
  }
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

std::optional<std::string> ipv4_form(std::string_view text) {
  text = without_trailing_dot(text);
  std::uint64_t parts[4];
  std::size_t count = 0;
  for (;;) {
    const auto dot = text.find('.');
    if (count == 4) return std::nullopt;
    const auto part = ipv4_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Every part but the last is one byte; the last fills the bytes left.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
    value |= parts[i] << (8 * (3 - i));
  }
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - count);
  if (parts[count - 1] >> last_bits != 0) return std::nullopt;
  value |= parts[count - 1];
  return asio::ip::address_v4(static_cast<std::uint32_t>(value)).to_string();
}

std::optional<std::string> address_form(std::string_view name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    asio::error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
    if (ec) return std::nullopt;
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    VORNA_GCC12_STRING_WARNINGS_BEGIN
    return "[" + v6.to_string() + "]";
    VORNA_GCC12_STRING_WARNINGS_END
  }
  return ipv4_form(name);
}

std::expected<ComparedHost, std::string> entry_form(std::string_view entry) {
  if (auto address = address_form(entry)) return ComparedHost{std::move(*address), true};
  auto labels = to_a_labels(entry);
  if (!labels) return std::unexpected(labels.error());
  if (labels->empty()) return std::unexpected(std::string("an empty name"));
  return ComparedHost{std::move(*labels), false};
}

ComparedHost request_form(std::string_view name) {
  if (auto form = entry_form(name)) return std::move(*form);
  std::string text(without_trailing_dot(name));
  for (char& c : text) c = util::ascii_lower(c);
  return ComparedHost{std::move(text), false};
}

std::string_view host_name_of(std::string_view host) {
  if (host.starts_with('[')) {
    if (const auto close = host.find(']'); close != std::string_view::npos) return host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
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
  // Browsers ask for A-labels: an entry is kept in that form, or refused when it has none.
  std::vector<std::string> kept;
  for (const auto& host : filter_safe_hosts(hosts)) {
    auto form = entry_form(host);
    if (form) {
      kept.push_back(std::move(form->text));
    } else {
      print_command("Not blocking \"" + escape_for_console(host) + "\": it holds " + form.error());
    }
  }
  if (kept.empty()) {
    print_command("No safe hosts to block. Aborting.");
    return {};
  }
  std::string list;
  for (const auto& k : kept) list += (list.empty() ? "" : ", ") + escape_for_console(k);
  print_command("Blocking " + std::to_string(kept.size()) + (kept.size() == 1 ? " host: " : " hosts: ") + list);
  BLOCKED_HOSTS().replace(kept);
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
