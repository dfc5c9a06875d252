// Every change the install makes to the disk goes through a Disk: the one
// place where busy files are waited for, and where the tests make any change
// fail, or stop the run before it as a kill would (DiskFaults, in install.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "program/install/install.h"

namespace update {

// Sharing and lock violations, and access denied: what an antivirus or
// backup scan holding a file for a moment gives.
bool IsBusyError(DWORD error);

class Disk {
 public:
  explicit Disk(DiskFaults* faults) : faults_(faults) {}

  // How long busy files may be waited for from now on, in all (back-off
  // from 100 ms; nothing is waited for on the normal road).
  // Returns what was left of the budget before.
  DWORD SetBusyBudget(DWORD ms) {
    const DWORD left = busy_budget_ms_;
    busy_budget_ms_ = ms;
    return left;
  }
  // Log every file deleted (recovery says what it throws away).
  void LogDeletes(bool on) { log_deletes_ = on; }

  DWORD Rename(const std::string& from, const std::string& to, DWORD flags = 0);
  // A rename that reports a busy file at once instead of waiting for it.
  DWORD RenameWithoutWaiting(const std::string& from, const std::string& to);
  DWORD MakeFolder(const std::string& path);
  // `base` and the folders of `relative_file` below it; remembered, so each is made once.
  DWORD MakeFolders(const std::string& base, const std::string& relative_file);
  DWORD RemoveEmptyFolder(const std::string& path);
  DWORD Delete(const std::string& path);
  DWORD WriteFlushed(const std::string& path, const std::string& content);
  DWORD Copy(const std::string& from, const std::string& to, const std::function<void(std::uint64_t)>& copied);
  // Deletes a folder with everything in it, as far as it can; a link in it
  // is removed itself, never followed.
  void DeleteTree(const std::string& folder);

 private:
  template <typename Fn>
  DWORD Change(const std::string& path, Fn change);

  DiskFaults* faults_;
  DWORD busy_budget_ms_ = 0;
  bool log_deletes_ = false;
  std::set<std::string> made_;
  std::vector<char> buffer_;
};

}  // namespace update
