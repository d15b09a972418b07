#include "lib/app_run.hpp"

namespace {
[[noreturn]] void app_main() { app_lib::run(); }
}  // namespace

int main() { app_main(); }
