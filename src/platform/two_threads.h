// Work that waits on the system for much of its time (under Wine each call
// is a wineserver request) shared by two threads, where it is worth one's
// start and the machine has more than one core.
#pragma once

#include <cstddef>
#include <thread>

namespace platform {

// Calls `each(i)` for every i below `count`: the even ones on this thread
// and the odd ones on a second where `worth_a_second`, all on this one else.
template <typename Each>
void OnTwoThreads(size_t count, bool worth_a_second, const Each& each) {
  const auto share = [&](size_t first, size_t step) {
    for (size_t i = first; i < count; i += step) each(i);
  };
  if (!worth_a_second || count < 2 || std::thread::hardware_concurrency() < 2) return share(0, 1);
  std::thread second(share, 1, 2);
  share(0, 2);
  second.join();
}

}  // namespace platform
