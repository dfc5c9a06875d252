// How far the install is, published by the install's thread and read by the
// splash window's thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace update {

class InstallProgress {
 public:
  // The work ahead: entries to put in place, and bytes to copy across volumes.
  // May be called again (an install that turns to copying); the position
  // never moves back.
  void Plan(std::uint64_t entries, std::uint64_t bytes_to_copy) {
    entries_.store(entries);
    bytes_.store(bytes_to_copy);
  }
  void EntryPlaced() { ++entries_done_; }
  void BytesCopied(std::uint64_t bytes) { bytes_done_ += bytes; }
  void Committed() { committed_.store(true); }

 private:
  std::atomic<std::uint64_t> entries_{0}, bytes_{0}, entries_done_{0}, bytes_done_{0};
  std::atomic<bool> committed_{false};
};

}  // namespace update
