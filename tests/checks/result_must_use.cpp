// Compiled by result_must_use.cmake: with DROP the unit leaves a shell::Result unread, which must not build.
#include "shell/types.hpp"

shell::Result<int> answer() { return 42; }

int main() {
#ifdef DROP
  answer();
#else
  (void)answer();
#endif
}
