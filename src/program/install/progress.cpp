/*
 * Publishes install counts from one thread to others without a lock: a reading that overlaps a new
 * plan is thrown away and taken again.
 */
#include "program/install/progress.h"

#include <thread>

namespace update {

void InstallProgress::Plan(std::uint64_t entries, std::uint64_t bytes_to_copy) {
  ++plan_changes_;
  entries_.store(entries);
  bytes_to_copy_.store(bytes_to_copy);
  entries_placed_.store(0);
  bytes_copied_.store(0);
  ++plan_changes_;
}

ProgressCounts InstallProgress::Read() const {
  for (;;) {
    const unsigned before = plan_changes_.load();
    ProgressCounts counts;
    counts.entries = entries_.load();
    counts.bytes_to_copy = bytes_to_copy_.load();
    counts.entries_placed = entries_placed_.load();
    counts.bytes_copied = bytes_copied_.load();
    counts.committed = committed_.load();
    // Even alone is not enough: 2 before and 4 after means a whole plan was written between the
    // loads.
    if (before % 2 == 0 && plan_changes_.load() == before) return counts;
    std::this_thread::yield();  // Plan is a few stores away from done
  }
}

}  // namespace update
