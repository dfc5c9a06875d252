// How far the install is, published by the install's thread and read by the
// splash window's thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace update {

// What the install has told so far: one consistent reading.
struct ProgressCounts {
  std::uint64_t entries = 0;         // to put in place
  std::uint64_t bytes_to_copy = 0;   // across volumes
  std::uint64_t entries_placed = 0;
  std::uint64_t bytes_copied = 0;
  bool committed = false;
};

class InstallProgress {
 public:
  // The install's thread, one at a time.
  // The work ahead: entries to put in place, and bytes to copy across volumes.
  // May be called again (an install that turns to copying): the work done is
  // then counted afresh; the position never moves back.
  void Plan(std::uint64_t entries, std::uint64_t bytes_to_copy);
  void EntryPlaced() { ++entries_placed_; }
  void EntriesPlaced(std::uint64_t entries) { entries_placed_ += entries; }
  void BytesCopied(std::uint64_t bytes) { bytes_copied_ += bytes; }
  void Committed() { committed_.store(true); }

  // Any thread: never a new plan with the old plan's counts, or the other way round.
  ProgressCounts Read() const;

 private:
  std::atomic<unsigned> plan_changes_{0};  // odd while Plan writes
  std::atomic<std::uint64_t> entries_{0}, bytes_to_copy_{0}, entries_placed_{0}, bytes_copied_{0};
  std::atomic<bool> committed_{false};
};

}  // namespace update
