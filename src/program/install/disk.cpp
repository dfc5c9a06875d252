/*
 * Runs nearly every change as a small function: Change lets the test faults stop or fail it,
 * Retried repeats it while it meets a busy error, and Recorded notes it for the tests if it
 * succeeded. Flushes skip the first stage, and hard links have a batch path of their own without
 * any wait. The busy budget is zero until a BusyWait sets it, so outside one a busy error comes
 * straight back. Other threads run only the bare platform calls; the budget, the fault counts and
 * the remembered folders and holders have no lock.
 */
#include "program/install/disk.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "platform/text.h"
#include "platform/two_threads.h"
#include "program/install/holders.h"
#include "program/runlog.h"

namespace update {

// Access denied may also mean a missing right, which no wait cures; then the budget alone ends the
// retries.
bool IsBusyError(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

template <typename Fn>
DWORD Disk::Change(const std::string& path, Fn change) {
  // The kill is tested before the count goes up: with `abandon_after` 3, changes 0, 1 and 2 run
  // and the next one throws. A change made to fail still counts as a step, and its error returns
  // from here without a retry, even a busy one.
  if (faults_) {
    if (faults_->abandon_after >= 0 && faults_->steps >= faults_->abandon_after) throw Abandoned();
    if (faults_->steps++ == faults_->fail_step) return faults_->fail_error;
    if (!faults_->fail_path.empty() && path == faults_->fail_path) return faults_->fail_path_error;
  }
  return Retried(path, change);
}

// The budget belongs to the Disk, not to the call: what one busy path uses up, the next one lacks.
// With 1000 ms left and looks and attempts that take no time, the waits are 100, 200, 400 and then
// the remaining 300 ms, with an attempt after each.
template <typename Fn>
DWORD Disk::Retried(const std::string& path, Fn attempt) {
  DWORD error = attempt();
  // The budget is of time that passes: a look at who holds the file (up to
  // kHoldersLookMs), and an attempt that looks at what is open, count in it
  // as the waits do.
  for (DWORD delay = 100; IsBusyError(error) && busy_budget_ms_ > 0; delay = std::min<DWORD>(delay * 2, 3200)) {
    const ULONGLONG start = ::GetTickCount64();
    TellHolders(path);
    // Held to the budget, since the subtraction below is unsigned and would wrap if a look overran
    // it.
    const DWORD looked = static_cast<DWORD>(std::min<ULONGLONG>(::GetTickCount64() - start, busy_budget_ms_));
    const DWORD wait = std::min(delay, busy_budget_ms_ - looked);
    runlog::Write("busy: " + path + " (" + platform::SystemErrorMessage(error) + "), waiting " + std::to_string(wait) +
                  " ms");
    if (wait > 0) ::Sleep(wait);
    error = attempt();
    busy_budget_ms_ -= static_cast<DWORD>(std::min<ULONGLONG>(::GetTickCount64() - start, busy_budget_ms_));
  }
  return error;
}

DWORD Disk::Recorded(DWORD error, DiskEvent::Kind kind, const std::string& path, const std::string& to) {
  if (error == ERROR_SUCCESS && faults_ && faults_->record) faults_->record->push_back({kind, path, to});
  return error;
}

DWORD Disk::WaitWhileBusy(const std::string& path, const std::function<DWORD()>& busy) { return Retried(path, busy); }

void Disk::TellHolders(const std::string& path) {
  const std::vector<platform::PathHolders> looked = LookAtHolders({path}, HoldersLookMs());
  // No answer leaves the holders seen earlier in place, so HoldersSeen can still name them.
  if (looked.empty()) return;
  const auto seen = holders_seen_.find(path);
  if (seen != holders_seen_.end() && SameHolders(seen->second, looked.front())) return;
  runlog::Write("busy: " + path + " is open in: " + HoldersForLog(looked.front()));
  holders_seen_[path] = looked.front();
}

const platform::PathHolders* Disk::HoldersSeen(const std::string& path) const {
  const auto seen = holders_seen_.find(path);
  return seen == holders_seen_.end() ? nullptr : &seen->second;
}

DWORD Disk::HoldersLookMs() const {
  return faults_ && faults_->holders_look_ms >= 0 ? static_cast<DWORD>(faults_->holders_look_ms) : kHoldersLookMs;
}

DWORD Disk::Rename(const std::string& from, const std::string& to, DWORD flags) {
  return Recorded(Change(from, [&] { return platform::Rename(from, to, flags); }), DiskEvent::kRename, from, to);
}

DWORD Disk::RenameWithoutWaiting(const std::string& from, const std::string& to, DWORD flags) {
  const BusyWait none(*this, 0);
  return Rename(from, to, flags);
}

DWORD Disk::MakeFolder(const std::string& path) {
  return Recorded(Change(path, [&] { return platform::MakeFolder(path); }), DiskEvent::kMakeFolder, path);
}

void Disk::MakeHardLinks(const std::vector<std::pair<std::string, std::string>>& links, std::vector<DWORD>* errors) {
  // From about this many, a second thread pays for its start.
  constexpr size_t kLinksWorthASecondThread = 64;
  errors->assign(links.size(), ERROR_SUCCESS);
  size_t allowed = links.size();
  // The faults are settled here first, in order and on one thread, so that their counts don't
  // depend on which link is made first. With `steps` 3 and `abandon_after` 5, two links are
  // allowed: these are made and recorded, and only then does the throw come. A link given an error
  // here is never tried.
  if (faults_) {
    for (size_t i = 0; i < links.size(); ++i) {
      if (faults_->abandon_after >= 0 && faults_->steps >= faults_->abandon_after) {
        allowed = i;
        break;
      }
      DWORD& error = (*errors)[i];
      if (faults_->steps++ == faults_->fail_step) error = faults_->fail_error;
      if (!faults_->fail_path.empty() && links[i].first == faults_->fail_path) error = faults_->fail_path_error;
      if (error == ERROR_SUCCESS && faults_->hard_link_error) error = faults_->hard_link_error;
    }
  }
  platform::OnTwoThreads(allowed, allowed >= kLinksWorthASecondThread, [&](size_t i) {
    if ((*errors)[i] == ERROR_SUCCESS) (*errors)[i] = platform::MakeHardLink(links[i].first, links[i].second);
  });
  for (size_t i = 0; i < allowed; ++i) Recorded((*errors)[i], DiskEvent::kHardLink, links[i].first, links[i].second);
  if (allowed < links.size()) throw Abandoned();
}

DWORD Disk::MakeFoldersBelow(const std::string& root, const std::string& path) {
  // The search starts just past the root's own backslash. Below "C:\app\", the path
  // "C:\app\a\b.txt" makes "C:\app\a\" alone, as no backslash follows the file's name. `path` must
  // begin with `root`; this is not checked.
  for (size_t slash = path.find('\\', root.size()); slash != std::string::npos; slash = path.find('\\', slash + 1)) {
    const std::string folder = path.substr(0, slash + 1);
    if (!made_.insert(folder).second) continue;
    const DWORD error = MakeFolder(folder);
    if (error != ERROR_SUCCESS) {
      // Forgotten again, so that a later call tries this folder anew.
      made_.erase(folder);
      return error;
    }
  }
  return ERROR_SUCCESS;
}

DWORD Disk::RemoveEmptyFolder(const std::string& path, bool even_read_only) {
  // Otherwise MakeFoldersBelow would take the folder as still there and skip it. The spelling must
  // match, final backslash included.
  made_.erase(path);
  return Recorded(Change(path, [&] { return platform::RemoveEmptyFolder(path, even_read_only); }),
                  DiskEvent::kRemoveFolder, path);
}

DWORD Disk::Delete(const std::string& path) {
  const DWORD error = Recorded(Change(path, [&] { return platform::DeleteFileOnly(path); }), DiskEvent::kDelete, path);
  if (log_deletes_ && error == ERROR_SUCCESS) runlog::Write("deleted " + path);
  return error;
}

DWORD Disk::WriteFlushed(const std::string& path, const std::string& content) {
  const DWORD error =
      Recorded(Change(path, [&] { return platform::WriteFlushed(path, content); }), DiskEvent::kWrite, path);
  return Recorded(error, DiskEvent::kFlush, path);
}

DWORD Disk::Flush(const std::string& path) {
  size_t failed = 0;
  return FlushAll({path}, &failed);
}

DWORD Disk::FlushAll(const std::vector<std::string>& paths, size_t* failed) {
  constexpr size_t kThreads = 4, kPathsPerThread = 16;
  std::vector<DWORD> errors(paths.size(), ERROR_SUCCESS);
  std::atomic<size_t> next{0};
  const auto flush = [&] {
    for (size_t i; (i = next++) < paths.size();) errors[i] = platform::FlushToDisk(paths[i]);
  };
  std::vector<std::thread> helpers;
  // A helper starts for each further 16 paths begun, three at most: 16 paths need none, 17 one, 49
  // three. All take their next index from `next`, so no two threads write the same error.
  for (size_t n = 1; n < kThreads && n * kPathsPerThread < paths.size(); ++n) {
    try {
      helpers.emplace_back(flush);
    } catch (const std::system_error&) {
      break;  // fewer at a time
    }
  }
  flush();
  for (std::thread& helper : helpers) helper.join();
  // After the joins, one thread goes through the results in order, which keeps the fault count and
  // the record the same from run to run. Busy paths are waited for only now, one by one, as the
  // budget has no lock.
  for (size_t i = 0; i < paths.size(); ++i) {
    DWORD error = errors[i];
    if (faults_ && faults_->flushes++ == faults_->fail_flush) {
      error = faults_->fail_flush_error;
    } else if (IsBusyError(error)) {
      error = Retried(paths[i], [&] { return platform::FlushToDisk(paths[i]); });
    }
    if (Recorded(error, DiskEvent::kFlush, paths[i]) != ERROR_SUCCESS) {
      *failed = i;
      return error;
    }
  }
  return ERROR_SUCCESS;
}

bool Disk::FileSystemNameOf(const std::string& path, std::string* name) const {
  if (faults_ && !faults_->file_system.empty()) {
    *name = faults_->file_system;
    return true;
  }
  const auto known = file_systems_.find(path);
  if (known != file_systems_.end()) {
    *name = known->second;
    return true;
  }
  // A failed question is not remembered, so the next call asks again.
  if (!platform::FileSystemNameOf(path, name)) return false;
  file_systems_[path] = *name;
  return true;
}

DWORD Disk::Copy(const std::string& from, const std::string& to, const std::function<void(std::uint64_t)>& copied) {
  const DWORD error = Recorded(Change(from, [&] { return platform::CopyWriteThrough(from, to, &buffer_, copied); }),
                               DiskEvent::kCopy, from, to);
  return Recorded(error, DiskEvent::kFlush, to);  // written through
}

DWORD Disk::DeleteTree(const std::string& folder, const std::function<bool(const std::string& name)>& spare) {
  DWORD error = ERROR_SUCCESS;
  switch (platform::Probe(folder, nullptr, &error)) {
    case platform::Presence::kAbsent:
      return ERROR_SUCCESS;
    case platform::Presence::kFolder:
      break;
    case platform::Presence::kUnknown:
      return error;
    default:
      return ERROR_DIRECTORY;  // never through a link
  }
  // `folder` must end with a backslash, as names are appended to it directly. Results inside the
  // walk are dropped: whatever stays behind, spared or stuck, keeps its folder from being removed,
  // and so in the end `folder` itself, whose error is the answer.
  platform::WalkTree(
      folder,
      [&](const std::string& relative, const platform::FileFacts& facts) {
        // Only a name without a backslash lies directly in `folder`; a deeper one of the same name
        // is not spared.
        if (spare && relative.find('\\') == std::string::npos && spare(relative)) return false;
        if (facts.IsFile()) Delete(folder + relative);
        if (facts.IsLink())
          Recorded(Change(folder + relative, [&] { return platform::RemoveLinkItself(folder + relative); }),
                   DiskEvent::kRemoveLink, folder + relative);
        return facts.IsFolder();
      },
      [&](const std::string& relative) { RemoveEmptyFolder(folder + relative + "\\", true); });
  error = RemoveEmptyFolder(folder, true);
  // Gone already by now counts as deleted.
  return error == ERROR_PATH_NOT_FOUND ? DWORD{ERROR_SUCCESS} : error;
}

}  // namespace update
