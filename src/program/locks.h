// The two locks that keep one updater at a time on the install folder: a
// per-user mutex (Orbelin started twice starts us twice) and a lock file in
// the install folder (an updater of another session or user sharing it).
// Both are held for the rest of the run; both wait pumping the splash
// window's messages.
#pragma once

#include <windows.h>

#include <string>

#include "platform/application.h"
#include "platform/scoped.h"

namespace locks {

// Holds the per-user updater mutex for the rest of the run.
class RunLock {
 public:
  // Waits until no other updater runs, at most `timeout_ms`. A mutex
  // abandoned by a killed updater is ours too: its interrupted work is
  // recovered from the install folder's journal.
  RunLock(ui::Application& app, DWORD timeout_ms);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  bool TimedOut() const { return timed_out_; }

 private:
  platform::ScopedHandle mutex_;
  bool owned_ = false;
  bool timed_out_ = false;
};

// Holds the install folder's lock file for the rest of the run: held open
// exclusively and deleted on close.
class FolderLock {
 public:
  // Waits while another updater holds it, at most `timeout_ms`. Only a
  // sharing violation means another updater: a folder where the file can't
  // be made (read-only, missing) is worked on without it rather than never
  // updated.
  FolderLock(ui::Application& app, const std::string& install_folder, DWORD timeout_ms);
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool TimedOut() const { return timed_out_; }

 private:
  platform::ScopedHandle file_;
  bool timed_out_ = false;
};

}  // namespace locks
