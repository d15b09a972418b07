// The executable: settles single instance with libc and the socket alone, so that a second start hands its
// command line over without loading the desktop's libraries. Only the running copy loads the program's
// module, found beside this executable, and hands it the listener.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "lib/app_run.hpp"
#include "shell/command_line.hpp"
#include "shell/restart_wait.hpp"
#include "shell/signals.hpp"
#include "util/diag.hpp"
#include "util/executable.hpp"
#include "util/utf8.hpp"

namespace {

[[noreturn]] void not_started(const std::string& why) {
  util::eprint_line("not started: " + why);
  ::_exit(app_lib::kNotStartedExitCode);
}

// The executable's own folder, never a search path: what the environment says cannot change the code we run.
std::filesystem::path module_path() {
  const auto exe = util::executable_path();
  if (exe.empty()) not_started("cannot find the program's own file");
  return exe.parent_path() / VORNA_APP_MODULE;
}

// A start with a standard stream closed (a unit, `vorna >&-`) would give that number to the next descriptor
// opened: the single-instance socket could become standard output, and printed lines would go into it.
void open_missing_std_streams() {
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // the lowest free number: this one
}

[[noreturn]] void app_main() {
  open_missing_std_streams();
  shell::ignore_broken_pipe_signal();       // a line printed for a reader that has gone must not end us
  shell::wait_for_restarted_predecessor();  // a restart's new copy settles single instance once the old one is gone
  auto decided = shell::single_instance_acquire(app_lib::single_instance_options(), shell::process_command_line(),
                                                util::from_utf8_lossy(shell::current_directory()));
  if (!decided) not_started(decided.error());
  if (std::holds_alternative<shell::HandedOver>(*decided)) {
    util::flush_std_streams();
    ::_exit(0);
  }
  const int listener = std::get<shell::SingleInstanceServer>(*decided).release();

  const std::string path = module_path().string();
  void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module) not_started(std::string("cannot load the program: ") + ::dlerror());
  using Entry = void (*)(int);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, "vorna_app_main"));
  if (!entry) not_started(path + " has no entry point");
  entry(listener);
  ::_exit(app_lib::kNotStartedExitCode);  // the entry never returns
}

}  // namespace

int main() { app_main(); }
