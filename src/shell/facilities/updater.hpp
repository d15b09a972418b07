#pragma once
// The "updater" facility: "check" asks the configured endpoints for the release manifest (docs/updater.md)
// and offers a newer version; "download" streams its package into the app's cache folder with
// "updater-download-progress" events and keeps it only when its minisign signature verifies against the
// configured key; "install" puts the package's executable and module in place of this program's (same
// folders, temp + rename) and ends the process directly; "download_and_install" does both.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace shell::facilities {

inline constexpr std::string_view kUpdaterFacility = "updater";

// The names of the program's two files inside an update package (a ustar archive).
inline constexpr std::string_view kPackageExecutableName = "vorna";
inline constexpr std::string_view kProgramModuleName = VORNA_APP_MODULE;

struct UpdaterOptions {
  std::filesystem::path executable;  // what install replaces; empty: this process's own
  std::filesystem::path module;      // the module install replaces; empty: kProgramModuleName beside it
  std::filesystem::path cache_dir;   // empty: $XDG_CACHE_HOME (else ~/.cache)/<identifier>/updates
  std::string ca_file;               // empty: SSL_CERT_FILE when set, else the system's trust store
  std::string target;                // empty: "linux-<machine>"
  std::uint64_t max_manifest_bytes = 64 * 1024;
  std::uint64_t max_package_bytes = 512ull << 20;
  std::chrono::seconds check_timeout{30};
  std::chrono::seconds download_timeout{900};
  // How install ends the process; empty: at once, exit code 0, without an exit request.
  std::function<void()> end_process;
  // Called on the step's thread after each part of a download and an install that leaves files behind
  // ("downloaded", "copied", "unpacked", "module replaced"): tests end the process there, as a kill would.
  std::function<void(std::string_view step)> after_step;
};

// "1.2.3", "1.2.3-beta.1+build": -1, 0 or 1 as a is older, equal or newer than b; nothing when one is no version
// by util::parse_semantic_version's rules ("1.0.0-rc.01" and "1.0.0+" are none).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// "linux-x86_64", "linux-aarch64", ...
std::string default_update_target();

Facility updater_facility(UpdaterOptions options = {});

}  // namespace shell::facilities
