// The floor of the start-up bench: exec, then load the program's module (given as the argument) the way the
// executable does, and end. What the running copy pays before any of its own code runs.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  if (!::dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL)) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  // Timed like the program's first reply: up to the line, not the teardown after it.
  const char line[] = "loaded\n";
  if (::write(STDOUT_FILENO, line, sizeof line - 1) != sizeof line - 1) ::_exit(1);
  ::_exit(0);
}
