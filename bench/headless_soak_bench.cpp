// The program without a display, driven through its control channel for a long run: 300,000 events (each
// also delivered to both windows) mixed with tray clicks that show and hide the main window. Memory must
// stay flat: the figure is the resident size at the end against the resident size after the first 30,000,
// measured in the same run. A second figure: one 32 MiB control line against the same bytes in 8 KiB lines,
// so that a long line costs what its bytes cost (each byte looked at once): goal at most 1.5 times.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 300'000;
constexpr int kWarmUp = 30'000;
constexpr int kBatch = 1'000;
constexpr int kLineRounds = 5;  // events in flight at most: the figure is about what is kept, not queued

class Program {
 public:
  Program() {
    std::string tmpl = (fs::temp_directory_path() / "vorna-soak-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("XDG_RUNTIME_DIR=") && !v.starts_with("HOME=") && !v.starts_with("DISPLAY=") &&
          !v.starts_with("VORNA_SINGLE_INSTANCE_NAME="))
        env_s.emplace_back(v);
    }
    // A copy of its own, never a hand-over to one the user runs.
    env_s.push_back("VORNA_SINGLE_INSTANCE_NAME=bench-soak-" + std::to_string(::getpid()));
    env_s.push_back("XDG_RUNTIME_DIR=" + dir_.string());
    env_s.push_back("HOME=" + dir_.string());
    env_s.push_back("VORNA_HEADLESS_CONTROL=stdio");
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string program = VORNA_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::fcntl(in_, F_SETFL, O_NONBLOCK);
    ::fcntl(in_, F_SETPIPE_SZ, 1 << 20);
  }
  ~Program() {
    ::close(in_);
    ::close(out_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes, reading (and counting) the output meanwhile so that the program never blocks on it.
  void send(std::string_view text) {
    while (!text.empty()) {
      pollfd p[2] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}};
      if (::poll(p, 2, 60'000) <= 0) throw std::runtime_error("the program takes no input");
      if (p[1].revents & POLLIN) drain();
      if (!(p[0].revents & POLLOUT)) continue;
      ssize_t n = ::write(in_, text.data(), text.size());
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) throw std::runtime_error("the program has gone");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `count` replies have come in all.
  void wait_replies(std::size_t count) {
    while (replies_ < count) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0 || !drain()) throw std::runtime_error("the program stopped answering");
    }
  }
  std::size_t replies() const { return replies_; }

  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    throw std::runtime_error("no VmRSS");
  }

 private:
  bool drain() {
    char buf[1 << 16];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    // Count whole reply lines; a marker split across reads is kept in tail_.
    tail_.append(buf, static_cast<std::size_t>(n));
    std::size_t line_start = 0;
    for (std::size_t nl; (nl = tail_.find('\n', line_start)) != std::string::npos; line_start = nl + 1)
      if (std::string_view(tail_).substr(line_start, 15) == "headless reply ") ++replies_;
    tail_.erase(0, line_start);
    return true;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string tail_;
  std::size_t replies_ = 0;
};

// Sends `count` events (every tenth command a tray click) in batches, each batch answered before the next.
void soak(Program& p, int count, int& sent) {
  for (int done = 0; done < count; done += kBatch) {
    std::string batch;
    for (int i = 0; i < kBatch; ++i, ++sent) {
      if (sent % 10 == 0) batch += "tray main click left up\n";
      batch += "invoke main plugin:event|emit {\"event\":\"soak\",\"payload\":{\"n\":" + std::to_string(sent) + "}}\n";
    }
    p.send(batch);
    p.wait_replies(static_cast<std::size_t>(sent));
  }
}

double seconds_for(Program& p, const std::string& text) {
  const std::size_t before = p.replies();
  const auto start = Clock::now();
  p.send(text);
  p.send("invoke main get_idle_time\n");
  p.wait_replies(before + 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main() {
  Program p;
  p.send("invoke main get_idle_time\n");
  p.wait_replies(1);
  int sent = 0;
  const long start_kib = p.rss_kib();
  const auto started = Clock::now();
  soak(p, kWarmUp, sent);
  const long warm_kib = p.rss_kib();
  soak(p, kEvents - kWarmUp, sent);
  const long end_kib = p.rss_kib();
  const double soak_s = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("resident at start: %ld KiB, after %d events: %ld KiB, after %d events: %ld KiB (%.1f s)\n", start_kib,
              kWarmUp, warm_kib, kEvents, end_kib, soak_s);
  std::printf("resident end / after warm-up: %.3f (goal: 1.0, flat)\n",
              static_cast<double>(end_kib) / static_cast<double>(warm_kib));

  // One line holding a string argument of 16 or 32 MiB, and 32 MiB in 4,096 lines of 8 KiB; the three take
  // turns over several rounds and the figures are medians (the machine is shared: one run says little).
  const std::string head = "invoke main get_idle_time {\"pad\":\"", tail = "\"}\n";
  auto line_of = [&](std::size_t size) { return head + std::string(size - head.size() - tail.size(), 'p') + tail; };
  constexpr std::size_t kLong = 32u << 20, kShort = 8u << 10;
  std::string many;
  many.reserve(kLong);
  while (many.size() < kLong) many += line_of(kShort);
  const std::string half = line_of(kLong / 2), one = line_of(kLong);
  std::vector<double> many_s, half_s, one_s;
  for (int round = 0; round < kLineRounds; ++round) {
    if (round % 2 == 0) {
      many_s.push_back(seconds_for(p, many));
      half_s.push_back(seconds_for(p, half));
      one_s.push_back(seconds_for(p, one));
    } else {
      one_s.push_back(seconds_for(p, one));
      half_s.push_back(seconds_for(p, half));
      many_s.push_back(seconds_for(p, many));
    }
    std::printf("round %d: one 32 MiB line %.3f s, one 16 MiB line %.3f s, 32 MiB in 8 KiB lines %.3f s\n", round + 1,
                one_s.back(), half_s.back(), many_s.back());
  }
  const double one_m = median(one_s), half_m = median(half_s), many_m = median(many_s);
  std::printf("medians of %d rounds: one 32 MiB line: %.3f s, one 16 MiB line: %.3f s, 32 MiB in 8 KiB lines: %.3f s\n",
              kLineRounds, one_m, half_m, many_m);
  std::printf("32 MiB line / 16 MiB line: %.2f (2 when each byte is looked at once)\n", one_m / half_m);
  std::printf("32 MiB line / 32 MiB in short lines: %.2f (goal <= 1.50)\n", one_m / many_m);
  return 0;
}
