#include "lan_storage/host/mount_checks.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "lan_storage/text.hpp"
#include "util/utf8.hpp"

namespace app_lib::lan_storage {

namespace {

constexpr std::array<std::string_view, 10> kCredentialNames{
    ".SSH",  ".AWS",    ".GNUPG",          ".CONFIG",        ".AZURE",
    ".KUBE", ".DOCKER", ".PASSWORD-STORE", "LOCAL SETTINGS", "APPLICATION DATA"};
// Linux keeps its application data and secrets under ~/.local as well.
constexpr std::string_view kLinuxExtraCredentialName = ".LOCAL";

constexpr std::array<std::string_view, 3> kWindowsSystemPrefixes{"\\WINDOWS", "\\PROGRAM FILES", "\\PROGRAMDATA"};
constexpr std::string_view kWindowsAppData = "\\APPDATA";

// First components (upper-cased) of the folders that belong to the system.
constexpr std::array<std::string_view, 14> kLinuxSystemFolders{
    "ETC", "USR", "BIN", "SBIN", "LIB", "LIB32", "LIB64", "LIBX32", "BOOT", "PROC", "SYS", "DEV", "VAR", "RUN"};

std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find(separator, i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Byte length of the first `n` characters of UTF-8 text (all of it when shorter).
std::size_t char_prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

bool is_credential(std::string_view piece, PathFlavour flavour) {
  if (std::find(kCredentialNames.begin(), kCredentialNames.end(), piece) != kCredentialNames.end()) return true;
  return flavour == PathFlavour::Linux && piece == kLinuxExtraCredentialName;
}

std::optional<std::string_view> windows_refusal(const std::string& form) {
  if (form.empty() || form == "\\") return kDriveRootRefused;
  for (const auto prefix : kWindowsSystemPrefixes)
    if (form.starts_with(prefix)) return kSystemFolderRefused;
  if (form.find(kWindowsAppData) != std::string::npos) return kSystemFolderRefused;
  const auto parts = pieces(form, '\\');
  if (!parts.empty() && parts[0] == "USERS" && parts.size() < 3) return kProfileRootRefused;
  for (const auto p : parts)
    if (is_credential(p, PathFlavour::Windows)) return kCredentialFolderRefused;
  return std::nullopt;
}

std::optional<std::string_view> linux_refusal(const std::string& form, std::string_view home) {
  const auto parts = pieces(form, '/');
  if (parts.empty()) return kDriveRootRefused;
  if (std::find(kLinuxSystemFolders.begin(), kLinuxSystemFolders.end(), parts[0]) != kLinuxSystemFolders.end())
    return kSystemFolderRefused;
  if (parts[0] == "HOME" && parts.size() < 3) return kProfileRootRefused;
  if (parts[0] == "ROOT" && parts.size() == 1) return kProfileRootRefused;
  if (!home.empty() && pieces(mount_check_form(home, PathFlavour::Linux), '/') == parts) return kProfileRootRefused;
  for (const auto p : parts)
    if (is_credential(p, PathFlavour::Linux)) return kCredentialFolderRefused;
  return std::nullopt;
}

}  // namespace

std::string mount_check_form(std::string_view canonical, PathFlavour flavour) {
  std::string form = text_of(canonical);
  if (flavour == PathFlavour::Linux) return unicode_upper(form);
  std::string_view rest = form;
  while (rest.starts_with("\\\\?\\")) rest.remove_prefix(4);
  std::string upper = unicode_upper(rest);
  const std::size_t first = char_prefix_bytes(upper, 1);
  if (first < upper.size() && upper[first] == ':') upper.erase(0, char_prefix_bytes(upper, 2));
  return upper;
}

std::optional<std::string_view> mount_path_refusal(std::string_view canonical, PathFlavour flavour,
                                                   std::string_view home) {
  const std::string form = mount_check_form(canonical, flavour);
  if (flavour == PathFlavour::Windows) return windows_refusal(form);
  return linux_refusal(form, home);
}

std::string default_mount_label(std::string_view path_as_written) {
  if (auto last = last_path_component(path_as_written)) return text_of(*last);
  return "Local Folder";
}

}  // namespace app_lib::lan_storage
