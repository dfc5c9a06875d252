#include "program/progress.h"

#include <algorithm>
#include <thread>

namespace update {

int GaugePosition(const ProgressCounts& counts, int shown) {
  int position = kGaugeStart;
  if (counts.committed) {
    position = kGaugeFull;
  } else {
    // In doubles: byte counts times weights may pass 64 bits.
    const double entries = static_cast<double>(counts.entries);
    const double to_copy = static_cast<double>(counts.bytes_to_copy);
    const double placing = entries * kBytesPerEntry;
    // Across volumes every file is copied first: its bytes, and about an
    // entry's worth of opening and flushing; measured by the bytes copied.
    const double copying = to_copy > 0 ? placing + to_copy : 0;
    const double copied =
        to_copy > 0 ? static_cast<double>(std::min(counts.bytes_copied, counts.bytes_to_copy)) / to_copy : 0;
    const double placed = static_cast<double>(std::min(counts.entries_placed, counts.entries)) * kBytesPerEntry;
    const double work = placing + copying;
    if (work > 0) position += static_cast<int>((kGaugeBeforeCommit - kGaugeStart) * (placed + copying * copied) / work);
  }
  return std::max(position, shown);
}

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
    if (before % 2 == 0 && plan_changes_.load() == before) return counts;
    std::this_thread::yield();  // Plan is a few stores away from done
  }
}

}  // namespace update
