#pragma once
// The site blocker's process-wide state and its commands: the block list, the running flag, switching the
// user's system proxy to the local proxy and back, and the two steps the application core runs at start-up
// and at an exit request.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_proxy.hpp"

namespace app_lib::proxy {

inline constexpr std::string_view kProxyHost = "127.0.0.1";
inline constexpr std::uint16_t kProxyPort = 8899;
inline constexpr std::string_view kProxyServerValue = "127.0.0.1:8899";

// Console tags: the commands' and the proxy's.
inline constexpr std::string_view kCommandTag = "[Blocker] ";
inline constexpr std::string_view kProxyTag = "[Blocker Proxy] ";

// Whether the blocking proxy should run. Constant-initialised and trivially destructible, so the proxy
// thread may read it until the process is gone.
inline constinit std::atomic<bool> PROXY_RUNNING{false};

// A host as it is compared: an address in its standard text, or a name in A-labels.
struct ComparedHost {
  std::string text;
  bool address = false;
};

// The block list, its entries in their compared form.
class BlockList {
 public:
  // Entries that have no compared form (entry_form) are left out.
  void replace(const std::vector<std::string>& hosts);
  void clear();
  std::vector<std::string> entries() const;
  // One test of a connection's name against the entries, under the lock.
  bool blocks(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<ComparedHost> hosts_;
};

// Never destroyed: connection tasks of a detached proxy thread may still test it while the process ends.
BlockList& BLOCKED_HOSTS();

// name equals an entry, or ends with "." and an entry; ASCII letters compare without case and one trailing
// dot on either side is ignored. Empty entries (after that dot) match nothing.
bool host_matches_entry(std::string_view name, std::string_view entry);

// Keeps, in order, the entries that are not empty and hold only Unicode letters and digits, "-" and ".".
std::vector<std::string> filter_safe_hosts(const std::vector<std::string>& hosts);

// An IPv4 address in any spelling inet_aton reads (and so getaddrinfo and, for URLs, browsers): one to four
// parts of decimal, octal (leading 0) or hexadecimal (0x) digits, the last filling the bytes left; one
// trailing dot allowed. The dotted-quad text; nullopt for anything else.
std::optional<std::string> ipv4_form(std::string_view text);
// A name that is an address: an IPv4 spelling (ipv4_form), or an IPv6 literal in brackets, which is its
// IPv4 address when it is IPv4-mapped and else "[" + the standard text + "]"; nullopt for a name.
std::optional<std::string> address_form(std::string_view name);
// An entry's compared form: its address (address_form), or its name in A-labels (IDNA, UTS #46 as browsers
// apply it: nontransitional, bidi and joiner rules checked, hyphen rules not) in lower case without one
// trailing dot. Fails with the reason when the name cannot be turned into A-labels.
std::expected<ComparedHost, std::string> entry_form(std::string_view entry);
// A request's name as it is compared: as entry_form, or when that fails the name as it came, ASCII lower
// case and without one trailing dot (it can then equal no entry's form that needed turning).
ComparedHost request_form(std::string_view name);
// The host without its port: up to the first ":", or an IPv6 literal's brackets and what they hold.
std::string_view host_name_of(std::string_view host);

// Bytes of a host for a console line: controls and backslashes escaped, so a request cannot write
// terminal sequences or fake lines.
std::string escape_for_console(std::string_view text);

// The system proxy backend; chosen from the environment on first use unless one was installed before.
platform::SystemProxySwitch& system_proxy();
void install_system_proxy(std::shared_ptr<platform::SystemProxySwitch> backend, std::string note = {});

// The file that a copy holds a shared flock on while it has the system proxy switched on. The proxy's
// address and the system proxy are the user's, not the network namespace's: a copy in another namespace
// (whose single-instance name is its own) sees the same setting, but not that copy's 127.0.0.1:8899. The
// kernel drops the lock however the holder ends, so a lock that can be taken means nobody serves the proxy.
// Empty (the default): no lock is held or looked at.
void set_live_copy_lock(std::filesystem::path path);
// $XDG_RUNTIME_DIR/<identifier>.site-blocker.lock; empty without an absolute XDG_RUNTIME_DIR.
std::filesystem::path live_copy_lock_path(std::string_view identifier);

std::expected<void, std::string> block_hosts(const std::vector<std::string>& hosts);
// Blocking off; the error names the reset steps that failed (each also printed), so that a system proxy left
// pointing at a stopped proxy is not reported as switched off.
std::expected<void, std::string> unblock_hosts();
// Start-up: when the system proxy's server value is exactly 127.0.0.1:8899, a run before us left it: reset,
// unless a live copy holds the lock (it serves that proxy).
void cleanup_stale_proxy();
// Exit request: stop the proxy and switch the system proxy off while it still points at us (and no other live
// copy serves it). A switch-off that cannot be written is said on standard error.
void switch_off_at_exit();

}  // namespace app_lib::proxy
