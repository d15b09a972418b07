// The program's module: everything but the single-instance decision, which the executable has made.
#include <unistd.h>

#include "lib/app_run.hpp"
#include "util/diag.hpp"

extern "C" [[noreturn]] __attribute__((visibility("default"))) void vorna_app_main(int listener) {
  auto primary = shell::SingleInstanceServer::adopt(listener, app_lib::single_instance_options());
  if (!primary) {
    util::eprint_line("not started: cannot become the running copy: " + primary.error());
    ::_exit(app_lib::kNotStartedExitCode);
  }
  app_lib::run(std::move(*primary));
}
