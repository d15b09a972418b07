// A second start for the single-instance tests: `single_instance_probe <name> [args...]`. Hands its args and
// working folder to a running copy that holds the same name.
// Exit 0: handed over. 1: failed (reason on stderr). 2: became the primary, and ended on the spot without
// closing anything, the way a primary crashes.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "shell/single_instance.hpp"
#include "util/diag.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    util::eprint_line("usage: single_instance_probe <name> [args...]");
    return 64;
  }
  shell::SingleInstanceOptions options;
  options.identifier = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).native();
  auto r = shell::single_instance_acquire(options, args, cwd);
  if (!r) {
    util::eprint_line(r.error());
    return 1;
  }
  if (std::holds_alternative<shell::HandedOver>(*r)) return 0;
  ::_exit(2);
}
