#include "runtime/cpu_budget.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace runtime {
namespace {

namespace fs = std::filesystem;

// Files here are a few lines; anything longer is not what we look for.
constexpr std::size_t kMaxFileBytes = 1 << 20;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::optional<long long> parse_integer(std::string_view text) {
  text = trim(text);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// mountinfo writes blanks and a few other bytes in paths as \ooo.
std::string unescape_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Mount {
  std::string root;         // the hierarchy's path that is mounted
  std::string mount_point;  // where it is mounted
};

// The cgroup2 mount (cpu_v1 false) or the cgroup v1 mount that holds the cpu controller.
std::optional<Mount> find_cgroup_mount(std::string_view mountinfo, bool cpu_v1) {
  for (std::string_view line : split(mountinfo, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto fields = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.empty()) continue;
    if (!cpu_v1) {
      if (tail[0] != "cgroup2") continue;
    } else {
      if (tail[0] != "cgroup" || tail.size() < 3) continue;
      const auto options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    }
    return Mount{unescape_octal(fields[3]), unescape_octal(fields[4])};
  }
  return std::nullopt;
}

// The folder of the process's cgroup inside the mount; the mount point itself when the path lies outside
// the mounted part (a namespace that hides the rest).
fs::path cgroup_folder(const fs::path& root, const Mount& mount, std::string_view cgroup_path) {
  std::string_view relative = cgroup_path;
  if (mount.root != "/") {
    if (relative.starts_with(mount.root) &&
        (relative.size() == mount.root.size() || relative[mount.root.size()] == '/')) {
      relative.remove_prefix(mount.root.size());
    } else {
      relative = {};
    }
  }
  fs::path folder = root / fs::path(mount.mount_point).relative_path();
  for (std::string_view part : split(relative, '/')) {
    if (part.empty() || part == "." || part == "..") continue;
    folder /= std::string(part);
  }
  return folder;
}

// One level's limit in CPUs, nullopt for none.
using LevelReader = std::optional<double> (*)(const fs::path& folder);

std::optional<double> read_v2_level(const fs::path& folder) {
  auto text = read_small_file(folder / "cpu.max");
  if (!text) return std::nullopt;
  const auto parts = split(trim(*text), ' ');
  if (parts.empty() || parts[0] == "max") return std::nullopt;
  auto quota = parse_integer(parts[0]);
  auto period = parts.size() > 1 ? parse_integer(parts[1]) : std::optional<long long>(100'000);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> read_v1_level(const fs::path& folder) {
  auto quota_text = read_small_file(folder / "cpu.cfs_quota_us");
  auto period_text = read_small_file(folder / "cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  auto quota = parse_integer(*quota_text);
  auto period = parse_integer(*period_text);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The smallest limit from the process's own cgroup up to the mount point.
std::optional<double> smallest_limit(const fs::path& folder, const fs::path& top, LevelReader read_level) {
  std::optional<double> smallest;
  fs::path at = folder;
  for (int depth = 0; depth < 256; ++depth) {
    if (auto limit = read_level(at); limit && (!smallest || *limit < *smallest)) smallest = limit;
    if (at == top || !at.has_parent_path() || at.parent_path() == at) break;
    const fs::path up = at.parent_path();
    if (up.native().size() < top.native().size()) break;
    at = up;
  }
  return smallest;
}

}  // namespace

std::size_t affinity_cpus() {
  // Machines with more CPUs than a cpu_set_t holds need a bigger set.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    CPU_ZERO_S(bytes, set);
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return static_cast<std::size_t>(std::max(count, 1));
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

std::optional<double> cgroup_cpu_quota(const fs::path& root) {
  auto own = read_small_file(root / "proc/self/cgroup");
  auto mountinfo = read_small_file(root / "proc/self/mountinfo");
  if (!own || !mountinfo) return std::nullopt;
  std::optional<double> smallest;
  const auto consider = [&smallest](std::optional<double> limit) {
    if (limit && (!smallest || *limit < *smallest)) smallest = limit;
  };
  for (std::string_view line : split(*own, '\n')) {
    // "<hierarchy id>:<controllers>:<path>"; the path may itself hold colons.
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      if (auto mount = find_cgroup_mount(*mountinfo, false)) {
        consider(smallest_limit(cgroup_folder(root, *mount, path), root / fs::path(mount->mount_point).relative_path(),
                                read_v2_level));
      }
    } else {
      const auto names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
      if (auto mount = find_cgroup_mount(*mountinfo, true)) {
        consider(smallest_limit(cgroup_folder(root, *mount, path), root / fs::path(mount->mount_point).relative_path(),
                                read_v1_level));
      }
    }
  }
  return smallest;
}

std::size_t usable_cpus(std::size_t affinity, std::optional<double> quota) {
  std::size_t count = std::max<std::size_t>(affinity, 1);
  if (quota && *quota > 0) {
    const double rounded = std::ceil(*quota - 1e-9);
    if (rounded < static_cast<double>(count)) count = static_cast<std::size_t>(rounded);
  }
  return std::max<std::size_t>(count, 1);
}

std::size_t usable_cpus() { return usable_cpus(affinity_cpus(), cgroup_cpu_quota()); }

}  // namespace runtime
