// A folder for the tests that hangs or crawls on demand: a read-only FUSE mirror of a backing folder,
// steered by lines on standard input (each answered by a line on standard output):
//   hang         every call from now on waits until "normal" (or the end)
//   crawl <ms>   every call from now on waits <ms> first
//   normal       releases the held calls; calls answer at once again
//   count        prints "calls=<n> held=<n> readdirs=<n> reads=<n>"
//   quit         releases everything, unmounts and ends (so does the end of input or --max-seconds)
// Usage: fuse_folder <backing folder> <mount point> [--max-seconds <n>]; prints "ready" once mounted.
#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

int g_backing = -1;
fuse* g_fuse = nullptr;

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_hang = false;
bool g_ending = false;
long g_crawl_ms = 0;
unsigned long g_release = 0;  // bumped on every release, so a crawl that was waiting ends too

std::atomic<unsigned long> g_calls{0}, g_held{0}, g_readdirs{0}, g_reads{0};

// Every call passes here first: the place where it hangs or crawls.
void gate() {
  ++g_calls;
  std::unique_lock lock(g_mutex);
  const unsigned long seen = g_release;
  ++g_held;
  if (g_hang) {
    g_changed.wait(lock, [&] { return !g_hang || g_ending || g_release != seen; });
  } else if (g_crawl_ms > 0) {
    g_changed.wait_for(lock, std::chrono::milliseconds(g_crawl_ms), [&] { return g_ending || g_release != seen; });
  }
  --g_held;
}

const char* rel(const char* path) { return path[1] ? path + 1 : "."; }

void* on_init(fuse_conn_info*, fuse_config* cfg) {
  // Nothing cached in the kernel: every look at the folder reaches the gate.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  gate();
  if (fi) return ::fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : -errno;
  return ::fstatat(g_backing, rel(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int on_readlink(const char* path, char* buf, size_t size) {
  gate();
  if (size == 0) return -EINVAL;
  const ssize_t n = ::readlinkat(g_backing, rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
  gate();
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  const int fd = ::openat(g_backing, rel(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = 1;
  return 0;
}

int on_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  gate();
  ++g_reads;
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int on_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int on_opendir(const char* path, fuse_file_info*) {
  gate();
  struct stat st {};
  if (::fstatat(g_backing, rel(path), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  gate();
  ++g_readdirs;
  const int fd = ::openat(g_backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return -errno;
  }
  while (dirent* e = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int on_statfs(const char*, struct statvfs* st) {
  gate();
  return ::fstatvfs(g_backing, st) == 0 ? 0 : -errno;
}

void release_all(bool ending) {
  std::lock_guard lock(g_mutex);
  g_hang = false;
  g_crawl_ms = 0;
  ++g_release;
  g_ending = g_ending || ending;
  g_changed.notify_all();
}

[[noreturn]] void finish(int code) {
  static std::atomic<bool> once{false};
  if (once.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // the first caller ends the process
  }
  release_all(true);
  // The calls just released may still answer into the closing device: nothing worth saying.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, STDERR_FILENO);
  // Unmounting as root detaches lazily, so a caller still inside the folder cannot keep it mounted.
  if (g_fuse) fuse_unmount(g_fuse);
  std::fflush(stdout);
  ::_exit(code);
}

void answer(const std::string& line) { std::cout << line << std::endl; }

void control() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "hang") {
      std::lock_guard lock(g_mutex);
      g_hang = true;
    } else if (line.rfind("crawl ", 0) == 0) {
      std::lock_guard lock(g_mutex);
      g_hang = false;
      g_crawl_ms = std::strtol(line.c_str() + 6, nullptr, 10);
    } else if (line == "normal") {
      release_all(false);
    } else if (line == "count") {
      answer("calls=" + std::to_string(g_calls.load()) + " held=" + std::to_string(g_held.load()) +
             " readdirs=" + std::to_string(g_readdirs.load()) + " reads=" + std::to_string(g_reads.load()));
      continue;
    } else if (line == "quit") {
      answer("ok quit");
      finish(0);
    } else {
      answer("unknown " + line);
      continue;
    }
    answer("ok " + line);
  }
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--max-seconds") == 0)) {
    std::fprintf(stderr, "usage: %s <backing folder> <mount point> [--max-seconds <n>]\n", argv[0]);
    return 2;
  }
  const long max_seconds = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 300;
  ::signal(SIGPIPE, SIG_IGN);
  g_backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_backing < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readlink = on_readlink;
  ops.open = on_open;
  ops.read = on_read;
  ops.release = on_release;
  ops.opendir = on_opendir;
  ops.readdir = on_readdir;
  ops.statfs = on_statfs;

  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, argv[0]);
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, "fsname=vorna_fuse_folder,subtype=vorna_test,ro");
  g_fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (!g_fuse) return 1;
  if (fuse_mount(g_fuse, argv[2]) != 0) {
    std::fprintf(stderr, "cannot mount on %s\n", argv[2]);
    return 1;
  }
  answer("ready");
  std::thread(control).detach();
  // However the tests go, the folder never outlives this limit.
  std::thread([max_seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(max_seconds));
    std::fprintf(stderr, "fuse_folder: time limit reached\n");
    finish(3);
  }).detach();
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, 256);
  fuse_loop_cfg_set_idle_threads(cfg, 16);
  fuse_loop_mt(g_fuse, cfg);
  finish(0);
}
