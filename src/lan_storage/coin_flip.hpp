#pragma once
// The locker's waits on two things at once take them in a random order when both are ready.
#include <random>

namespace app_lib::lan_storage {

inline bool coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1u) != 0;
}

}  // namespace app_lib::lan_storage
