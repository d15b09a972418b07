// The desktop program's memory with both windows loaded, and its start to first paint: the windows sharing one
// web process (the program's way) against one web process per window (VORNA_WEBVIEW_PROCESSES=separate, the
// old way), measured in the same run, rounds alternated, medians. Each round starts the program on a private X
// server and session bus, waits until the main window shows the front end's accent colour on the screen (first
// paint), lets both pages settle, and sums PSS over the program's whole process tree (web, network processes).
// Goal: shared PSS <= 0.75x separate. Usage: desktop_memory_bench [rounds per way, default 3]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Declared here because Helper passes the parent's environment to its children and one_round
// builds the program's environment from a filtered copy of it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSettle = 4s;  // after the first paint: the hidden quick-dump page loads meanwhile
// How long one_round keeps polling the screen for the accent colour before it throws and gives up
// on the round.
constexpr auto kPaintLimit = 120s;

// The pointers point into the strings of `v`, so they are valid only while `v` lives and is not
// resized. The trailing null is the terminator that posix_spawn needs for argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A helper that writes one line on its descriptor 3 once it is ready (Xvfb -displayfd, dbus-daemon).
struct Helper {
  pid_t pid = -1;
  std::string line;
  // The helper's stdout and stderr go to /dev/null, so only the line on descriptor 3 is read.
  // Reading stops at the first newline, at end of file, or after 20 s of silence. For example,
  // Xvfb writes "1\n", so `line` becomes "1", and main turns it into ":1".
  explicit Helper(std::vector<std::string> argv) {
    int fds[2];
    // Both ends are close-on-exec so that neither leaks into the child. adddup2 onto 3 gives the
    // child a copy without that flag, so only descriptor 3 survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto a = c_strings(argv);
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0)
      throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    char buf[256];
    while (line.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      // A timeout or a poll error ends the loop, and an empty `line` then raises "said nothing".
      if (::poll(&p, 1, 20'000) <= 0) break;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    if (line.empty()) throw std::runtime_error(argv[0] + " said nothing");
  }
  // In main, `bus` is destroyed before `xvfb`, so the bus daemon gets SIGTERM and is reaped first.
  ~Helper() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// Maps every numeric /proc entry to its parent pid. A process that exits between listing and
// reading leaves empty text and is skipped at the ')' check.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // rfind finds the last ')', so a command name holding spaces or parentheses cannot shift the
    // state and ppid fields. The +2 skips the ") " that follows it.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

// PSS of the process and all its descendants, in KiB.
long tree_pss_kib(pid_t root) {
  // Takes one snapshot of the process table, so processes started after this call are not counted.
  const auto ppid = parents();
  std::set<pid_t> tree{root};
  // Passes repeat until nothing new joins, so descendants are found whatever the map's order. For
  // example, with root 100, child 120 and grandchild 115 (whose parent is 120), the first pass
  // adds 120 but misses 115, and the second pass adds 115.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : ppid)
      if (tree.contains(parent) && tree.insert(pid).second) grew = true;
  }
  long total = 0;
  // A process whose smaps_rollup cannot be read, or has no Pss line, adds nothing. Values are in
  // kB as the kernel prints them.
  for (pid_t pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    while (in >> key) {
      if (key == "Pss:") {
        in >> value >> unit;
        total += value;
        break;
      }
      // Discards the rest of a line that is not Pss, so the next `>>` reads the next key.
      std::getline(in, unit);
    }
  }
  return total;
}

// Whether the front end's accent colour (the primary buttons, #4f46e5) is on the screen.
bool painted(Display* d) {
  XWindowAttributes root;
  XGetWindowAttributes(d, DefaultRootWindow(d), &root);
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(root.width),
                          static_cast<unsigned>(std::min(root.height, 600)), AllPlanes, ZPixmap);
  if (!img) return false;
  bool found = false;
  for (int y = 0; y < img->height && !found; y += 2)
    for (int x = 0; x < img->width && !found; x += 2) {
      const unsigned long p = XGetPixel(img, x, y);
      // Red is taken from bits 16–23, green from bits 8–15 and blue from bits 0–7 of the pixel
      // value, matching the 24-bit screen that main gives Xvfb.
      found = ((p >> 16) & 0xFF) == 0x4f && ((p >> 8) & 0xFF) == 0x46 && (p & 0xFF) == 0xe5;
    }
  XDestroyImage(img);
  return found;
}

struct Figures {
  double paint_s = 0;
  double pss_mib = 0;
};

// Each round gets its own home and XDG folders under the temp directory. The folder name carries
// this process's pid, the round and "s" or "o", so shared and separate rounds never reuse each
// other's state. The folder is wiped before use and after the measurement.
Figures one_round(bool separate, const std::string& display, const std::string& bus, int round) {
  const fs::path dir = fs::temp_directory_path() / ("vorna-memory-bench-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(round) + (separate ? "s" : "o"));
  fs::remove_all(dir);
  fs::create_directories(dir / "run");
  // Owner-only access (0700) is what the XDG base directory specification requires of
  // XDG_RUNTIME_DIR.
  fs::permissions(dir / "run", fs::perms::owner_all);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    bool ours = false;
    // These are prefix matches, so every XDG_ and VORNA_ variable of the caller is dropped,
    // including ones that are not set again below.
    for (const char* name : {"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_", "HOME=", "VORNA_"})
      ours = ours || v.starts_with(name);
    if (!ours) env.push_back(v);
  }
  for (const std::string& v :
       {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + bus, "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        "HOME=" + dir.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
        std::string("VORNA_BACKEND=gtk"), std::string("NO_AT_BRIDGE=1"), std::string("GDK_BACKEND=x11")})
    env.push_back(v);
  // This is the only difference between the two ways.
  if (separate) env.emplace_back("VORNA_WEBVIEW_PROCESSES=separate");

  Display* d = XOpenDisplay(display.c_str());
  if (!d) throw std::runtime_error("cannot open " + display);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{VORNA_PROGRAM};
  auto a = c_strings(argv);
  auto e = c_strings(env);
  pid_t pid = -1;
  // The clock starts just before the spawn, so the paint time includes process start-up.
  const auto start = Clock::now();
  if (posix_spawn(&pid, VORNA_PROGRAM, &fa, nullptr, a.data(), e.data()) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  Figures f;
  while (!painted(d)) {
    int status = 0;
    // WNOHANG checks without blocking, so a program that exits early fails the round instead of
    // the loop spinning until kPaintLimit.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      throw std::runtime_error("the program ended before it painted (is it built with VORNA_DESKTOP=ON?)");
    if (Clock::now() - start > kPaintLimit) throw std::runtime_error("the main window never painted");
    std::this_thread::sleep_for(5ms);
  }
  f.paint_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(kSettle);
  // PSS is read while the program is still running, and only then is it terminated and reaped.
  f.pss_mib = static_cast<double>(tree_pss_kib(pid)) / 1024.0;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  XCloseDisplay(d);
  fs::remove_all(dir);
  return f;
}

// Returns the upper of the two middle values for an even count, and 0 when empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or zero argument gives atoi's 0, which max turns into 1 round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  try {
    // With -displayfd 3, Xvfb picks a free display number and writes it to descriptor 3, where
    // Helper reads it. One X server and one bus serve every round.
    Helper xvfb({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    Helper bus(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3", "--address=unix:tmpdir=/tmp"});
    const std::string display = ":" + xvfb.line;
    // Index 0 holds the shared way, index 1 the separate way.
    std::vector<double> paint[2], pss[2];
    for (int r = 0; r < rounds; ++r)
      for (int way : {r % 2, 1 - r % 2}) {  // alternated, so neither way always runs on a warmer cache
        const Figures f = one_round(way == 1, display, bus.line, r);
        paint[way].push_back(f.paint_s);
        pss[way].push_back(f.pss_mib);
        std::printf("round %d %-8s first paint %.2f s, process-tree PSS %.1f MiB\n", r + 1, way ? "separate" : "shared",
                    f.paint_s, f.pss_mib);
      }
    const double shared_pss = median(pss[0]), separate_pss = median(pss[1]);
    const double shared_paint = median(paint[0]), separate_paint = median(paint[1]);
    std::printf(
        "process-tree PSS, both windows loaded, one web process / one per window: %.2f (goal <= 0.75; "
        "%.1f MiB / %.1f MiB)\n",
        shared_pss / separate_pss, shared_pss, separate_pss);
    std::printf("start to first paint of main, one web process / one per window: %.2f (%.2f s / %.2f s)\n",
                shared_paint / separate_paint, shared_paint, separate_paint);
    // Exit status 0 means the goal is met and 1 means it is missed; any exception gives 2. For
    // example, 300 MiB against 450 MiB is a ratio of 0.67, which gives 0.
    return shared_pss / separate_pss <= 0.75 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "desktop_memory_bench: %s\n", e.what());
    return 2;
  }
}
