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
  ::_exit(0);  // as the program ends: without the libraries' exit-time destructors
}
