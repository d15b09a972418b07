// Stand-in for system tools in tests (copied or linked as reg, xdg-open, zenity...). Everything it
// does is driven by FAKE_TOOL_* environment variables, never by its own name; see docs/processes.md.
// Exits with 125 when it cannot do what it was told, so a broken fixture is not mistaken for the tool.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kFixtureFailure = 125;

[[noreturn]] void fail(const std::string& what) {
  const std::string text = "fake_tool: " + what + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  std::_Exit(kFixtureFailure);
}

const char* env(const char* name) { return std::getenv(name); }

unsigned long long number_env(const char* name, unsigned long long fallback) {
  const char* text = env(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || *text == '-') fail(std::string(name) + " is not a number: " + text);
  return value;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(std::string("write: ") + std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One write on an O_APPEND descriptor, so lines from concurrent invocations never interleave.
void append_line(const char* path, const std::string& line) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(std::string("open ") + path + ": " + std::strerror(errno));
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) fail(std::string("short write to ") + path);
  ::close(fd);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;  // bytes >= 0x80 go through as they are
    }
  }
  out += '"';
}

std::string current_dir() {
  char* dir = ::getcwd(nullptr, 0);
  if (dir == nullptr) return {};
  std::string text(dir);
  std::free(dir);
  return text;
}

std::string open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) fail(std::string("opendir /proc/self/fd: ") + std::strerror(errno));
  std::vector<long> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const long fd = std::strtol(entry->d_name, nullptr, 10);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (const long fd : fds) {
    if (!text.empty()) text += ' ';
    text += std::to_string(fd);
  }
  return text + "\n";
}

std::string stdin_report() {
  unsigned long long total = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("error ") + std::strerror(errno) + "\n";
    if (n == 0) break;
    total += static_cast<unsigned long long>(n);
  }
  return std::to_string(total) + "\n";
}

// Byte i is the digit i % 10, so a test can tell which part of a long output was kept.
void write_filler(int fd, unsigned long long count) {
  std::string chunk;
  for (int i = 0; i < 6553 * 10; ++i) chunk += static_cast<char>('0' + i % 10);  // whole cycles only
  while (count > 0) {
    const std::size_t n = count < chunk.size() ? static_cast<std::size_t>(count) : chunk.size();
    write_all(fd, std::string_view(chunk).substr(0, n));
    count -= n;
  }
}

void emit(int fd, const char* text_var, const char* bytes_var) {
  if (const char* text = env(text_var)) write_all(fd, text);
  write_filler(fd, number_env(bytes_var, 0));
}

}  // namespace

int main(int argc, char** argv) {
  // First, before this program opens anything of its own.
  if (const char* path = env("FAKE_TOOL_FDS_LOG")) append_line(path, open_fds());

  if (const char* path = env("FAKE_TOOL_LOG")) {
    std::string line = "{\"argv\":[";
    for (int i = 0; i < argc; ++i) {
      if (i > 0) line += ',';
      append_json_string(line, argv[i]);
    }
    line += "],\"cwd\":";
    append_json_string(line, current_dir());
    line += "}\n";
    append_line(path, line);
  }

  if (const char* path = env("FAKE_TOOL_PID_LOG")) append_line(path, std::to_string(::getpid()) + "\n");

  if (const char* path = env("FAKE_TOOL_STDIN_LOG")) append_line(path, stdin_report());

  emit(STDOUT_FILENO, "FAKE_TOOL_STDOUT", "FAKE_TOOL_STDOUT_BYTES");
  emit(STDERR_FILENO, "FAKE_TOOL_STDERR", "FAKE_TOOL_STDERR_BYTES");

  if (const auto delay = number_env("FAKE_TOOL_DELAY_MS", 0); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));

  return static_cast<int>(number_env("FAKE_TOOL_EXIT", 0) & 0xff);
}
