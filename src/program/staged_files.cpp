#include "program/staged_files.h"

#include <windows.h>

#include <iterator>
#include <set>
#include <unordered_map>

#include "platform/scoped.h"
#include "platform/text.h"

namespace update {
namespace {

constexpr char kJournalFolder[] = "obupdate_rollback\\";
constexpr char kJournalName[] = "journal";
constexpr char kDraftName[] = "journal.tmp";
constexpr char kCommittedName[] = "committed";
// Antivirus scanners and indexers open new files for moments: a busy file
// gets a few more tries before the update counts as failed.
constexpr DWORD kRetryDelaysMs[] = {100, 200, 400, 800};
constexpr size_t kMaxListedFailures = 10;
constexpr DWORD kCopyBlockSize = 1 << 20;

bool IsRetryable(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

DWORD Result(BOOL ok) { return ok ? ERROR_SUCCESS : ::GetLastError(); }

std::string WithoutTrailingBackslash(std::string path) {
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

unsigned long long Combine(DWORD high, DWORD low) { return (static_cast<unsigned long long>(high) << 32) | low; }

// Whether something is at `path`, told apart from "can't tell" (access
// denied on a parent, a network error): the undo must never guess.
enum class Presence { kAbsent, kFile, kFolder, kUnknown };

Presence Probe(const std::string& path, DWORD* error = nullptr) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES)
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Presence::kFolder : Presence::kFile;
  const DWORD reason = ::GetLastError();
  if (reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND) return Presence::kAbsent;
  if (error) *error = reason;
  return Presence::kUnknown;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
  platform::ScopedHandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  content->clear();
  char buffer[65536];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) content->append(buffer, read);
  return true;
}

// Retries a change that failed on a busy file.
template <typename Change>
DWORD WithRetries(Change change) {
  DWORD error = change();
  for (DWORD delay : kRetryDelaysMs) {
    if (!IsRetryable(error)) break;
    ::Sleep(delay);
    error = change();
  }
  return error;
}

// Every change the install makes to the disk goes through here, so that
// the tests can make any one of them fail, or stop the run before it.
class Disk {
 public:
  explicit Disk(DiskFaults* faults) : faults_(faults) {}
  InstallProgress* progress = nullptr;

  DWORD Rename(const std::string& from, const std::string& to, DWORD flags = 0) {
    return Change([&] { return Result(::MoveFileExA(from.c_str(), to.c_str(), flags)); });
  }

  // An existing folder counts as made.
  DWORD MakeFolder(const std::string& path) {
    return Change([&] {
      const std::string folder = WithoutTrailingBackslash(path);
      if (::CreateDirectoryA(folder.c_str(), nullptr)) return DWORD{ERROR_SUCCESS};
      const DWORD error = ::GetLastError();
      return error == ERROR_ALREADY_EXISTS && Probe(folder) == Presence::kFolder ? DWORD{ERROR_SUCCESS} : error;
    });
  }

  DWORD RemoveFolder(const std::string& path) {
    return Change([&] { return Result(::RemoveDirectoryA(WithoutTrailingBackslash(path).c_str())); });
  }

  // Deletes a file, a read-only one too.
  DWORD Delete(const std::string& path) {
    return Change([&] {
      if (::DeleteFileA(path.c_str())) return DWORD{ERROR_SUCCESS};
      const DWORD error = ::GetLastError();
      const DWORD attributes = ::GetFileAttributesA(path.c_str());
      if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
          !(attributes & FILE_ATTRIBUTE_READONLY))
        return error;
      ::SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
      return Result(::DeleteFileA(path.c_str()));
    });
  }

  // Writes a new file and flushes it to the disk.
  DWORD WriteFlushed(const std::string& path, const std::string& content) {
    return Change([&] {
      DWORD error = ERROR_SUCCESS;
      {
        platform::ScopedHandle file(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return ::GetLastError();
        DWORD written = 0;
        if (!::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
            !::FlushFileBuffers(file.get()))
          error = ::GetLastError();
      }
      if (error != ERROR_SUCCESS) ::DeleteFileA(path.c_str());
      return error;
    });
  }

  // Copies a file to a new one with write-through, keeping its time and
  // attributes. A copy that fails is deleted at once: no partial file stays.
  DWORD Copy(const std::string& from, const std::string& to, unsigned long long* bytes) {
    return Change([&] {
      unsigned long long copied = 0;
      DWORD attributes = 0;
      const DWORD error = CopyContent(from, to, &copied, &attributes);
      if (error != ERROR_SUCCESS) {
        ::DeleteFileA(to.c_str());
        return error;
      }
      ::SetFileAttributesA(to.c_str(), attributes);
      *bytes += copied;
      return DWORD{ERROR_SUCCESS};
    });
  }

 private:
  template <typename Fn>
  DWORD Change(Fn change) {
    if (faults_) {
      if (faults_->abandon_after >= 0 && faults_->steps >= faults_->abandon_after) throw Abandoned();
      if (faults_->steps++ == faults_->fail_step) return faults_->fail_error;
    }
    return change();
  }

  DWORD CopyContent(const std::string& from, const std::string& to, unsigned long long* copied, DWORD* attributes) {
    platform::ScopedHandle in(::CreateFileA(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in) return ::GetLastError();
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!::GetFileInformationByHandle(in.get(), &info)) return ::GetLastError();
    *attributes = info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                           FILE_ATTRIBUTE_ARCHIVE);
    platform::ScopedHandle out(::CreateFileA(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN,
                                             nullptr));
    if (!out) return ::GetLastError();
    // Take the space first, so that a full disk shows before anything is written.
    LARGE_INTEGER size;
    size.QuadPart = static_cast<LONGLONG>(Combine(info.nFileSizeHigh, info.nFileSizeLow));
    if (!::SetFilePointerEx(out.get(), size, nullptr, FILE_BEGIN) || !::SetEndOfFile(out.get())) return ::GetLastError();
    LARGE_INTEGER zero = {};
    if (!::SetFilePointerEx(out.get(), zero, nullptr, FILE_BEGIN)) return ::GetLastError();
    if (buffer_.empty()) buffer_.resize(kCopyBlockSize);
    for (;;) {
      DWORD read = 0, written = 0;
      if (!::ReadFile(in.get(), buffer_.data(), kCopyBlockSize, &read, nullptr)) return ::GetLastError();
      if (read == 0) break;
      if (!::WriteFile(out.get(), buffer_.data(), read, &written, nullptr)) return ::GetLastError();
      if (written != read) return ERROR_DISK_FULL;
      *copied += read;
      if (progress) progress->BytesCopied(read);
    }
    if (*copied != static_cast<unsigned long long>(size.QuadPart)) return ERROR_HANDLE_EOF;  // changed meanwhile
    if (!::SetFileTime(out.get(), nullptr, nullptr, &info.ftLastWriteTime) || !::FlushFileBuffers(out.get()))
      return ::GetLastError();
    return ERROR_SUCCESS;
  }

  DiskFaults* faults_;
  std::vector<char> buffer_;
};

// Deletes a folder with everything in it, as far as it can: a file that
// can't be deleted (the old updater, still running) stays with its folders.
void DeleteTree(Disk& disk, const std::string& folder) {
  WIN32_FIND_DATAA data;
  {
    platform::ScopedFindHandle find(::FindFirstFileA((folder + "*").c_str(), &data));
    if (find) {
      do {
        const std::string name = data.cFileName;
        if (name == "." || name == "..") continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          DeleteTree(disk, folder + name + "\\");
        } else {
          disk.Delete(folder + name);
        }
      } while (::FindNextFileA(find.get(), &data));
    }
  }
  disk.RemoveFolder(folder);
}

// A name in `folder` that nothing has yet: `base`, or `base` with a number.
std::string FreeName(const std::string& folder, const std::string& base) {
  std::string name = base;
  for (int n = 2; Probe(folder + name) != Presence::kAbsent && n < 1000; ++n) name = base + "." + std::to_string(n);
  return name;
}

// Lists everything the staging folder holds, and what each entry meets in
// the install folder. Whatever can't be read, or can't go where it belongs,
// is a failure: a plan that skipped it would install part of the update.
class Planner {
 public:
  Planner(Plan* plan, std::vector<MoveFailure>* failures) : plan_(plan), failures_(failures) {}

  void Walk(const std::string& relative, bool inside_new_folder) {
    const std::string folder = plan_->staging + relative;
    WIN32_FIND_DATAA data;
    platform::ScopedFindHandle find(::FindFirstFileA((folder + "*").c_str(), &data));
    if (!find) {
      const DWORD error = ::GetLastError();
      const bool nothing_there =
          error == ERROR_FILE_NOT_FOUND || (relative.empty() && error == ERROR_PATH_NOT_FOUND);  // no staging folder
      if (!nothing_there) failures_->push_back({folder, error});
      return;
    }
    // What the install folder holds here, listed once: cheaper than a lookup per entry.
    InstalledNames installed;
    if (!inside_new_folder && !ListInstalled(relative, &installed)) return;
    do {
      const std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      Entry entry;
      entry.path = relative + name;
      entry.size = Combine(data.nFileSizeHigh, data.nFileSizeLow);
      entry.write_time = Combine(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
      const bool is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (inside_new_folder) {
        entry.kind = is_folder ? EntryKind::kInnerFolder : EntryKind::kInnerFile;
      } else if (!Classify(is_folder, installed, &entry)) {
        continue;
      }
      plan_->entries.push_back(entry);
      if (is_folder) Walk(entry.path + "\\", entry.kind != EntryKind::kMergedFolder);
    } while (::FindNextFileA(find.get(), &data));
    const DWORD error = ::GetLastError();
    if (error != ERROR_NO_MORE_FILES) failures_->push_back({folder, error});
  }

  // The manifest swap, when there is a new manifest: staged, or left in the
  // install folder by an earlier run.
  void AddManifestSwap() {
    const bool staged_new = StagedAtTop(kNewManifestName);
    if (!staged_new && Probe(plan_->install + kNewManifestName) != Presence::kFile) return;
    Entry swap;
    swap.kind = EntryKind::kManifest;
    swap.replaces = StagedAtTop(kManifestName) || Probe(plan_->install + kManifestName) == Presence::kFile;
    plan_->entries.push_back(swap);
  }

 private:
  // Names in an install folder, folded for the file system's case-insensitive
  // comparison, with their attributes.
  using InstalledNames = std::unordered_map<std::wstring, DWORD>;

  static std::wstring Folded(const std::string& name) {
    std::wstring wide = platform::AnsiToWide(name);
    if (!wide.empty()) ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return wide;
  }

  bool ListInstalled(const std::string& relative, InstalledNames* names) {
    const std::string folder = plan_->install + relative;
    WIN32_FIND_DATAA data;
    platform::ScopedFindHandle find(::FindFirstFileA((folder + "*").c_str(), &data));
    if (!find) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
      failures_->push_back({folder, error});
      return false;
    }
    do {
      (*names)[Folded(data.cFileName)] = data.dwFileAttributes;
    } while (::FindNextFileA(find.get(), &data));
    const DWORD error = ::GetLastError();
    if (error == ERROR_NO_MORE_FILES) return true;
    failures_->push_back({folder, error});
    return false;
  }

  bool Classify(bool is_folder, const InstalledNames& installed_names, Entry* entry) {
    const std::string target = plan_->install + entry->path;
    const auto found = installed_names.find(Folded(platform::ExtractFileName(entry->path)));
    Presence installed = Presence::kAbsent;
    if (found != installed_names.end())
      installed = (found->second & FILE_ATTRIBUTE_DIRECTORY) ? Presence::kFolder : Presence::kFile;
    // Our own journal folder can't take part in the install it records.
    const bool reserved = platform::AsciiUpperCase(entry->path + "\\") == platform::AsciiUpperCase(kJournalFolder);
    // A file where a folder belongs, or the other way round.
    if (reserved || (installed == Presence::kFile && is_folder) || (installed == Presence::kFolder && !is_folder)) {
      failures_->push_back({target, ERROR_ALREADY_EXISTS});
      return false;
    }
    if (is_folder) {
      entry->kind = installed == Presence::kFolder ? EntryKind::kMergedFolder : EntryKind::kFolder;
    } else {
      entry->kind = EntryKind::kFile;
      entry->replaces = installed == Presence::kFile;
    }
    return true;
  }

  bool StagedAtTop(const char* name) const {
    const std::string wanted = platform::AsciiUpperCase(name);
    for (const Entry& e : plan_->entries)
      if (e.kind == EntryKind::kFile && platform::AsciiUpperCase(e.path) == wanted) return true;
    return false;
  }

  Plan* plan_;
  std::vector<MoveFailure>* failures_;
};

bool IsPlaced(EntryKind kind) {
  return kind == EntryKind::kFile || kind == EntryKind::kFolder || kind == EntryKind::kManifest;
}

class Installer {
 public:
  Installer(DiskFaults* faults, InstallReport* report, bool tidy_later = false,
            InstallProgress* progress = nullptr)
      : disk_(faults), report_(report), tidy_later_(tidy_later), progress_(progress) {
    disk_.progress = progress;
  }

  // Undoes the install an interrupted run left half done, or finishes tidying
  // one it committed. False when the undo could not finish.
  bool Recover(const std::string& install) {
    const std::string folder = install + kJournalFolder;
    DWORD error = ERROR_SUCCESS;
    const Presence journal_folder = Probe(WithoutTrailingBackslash(folder), &error);
    if (journal_folder == Presence::kAbsent) return true;
    if (journal_folder == Presence::kUnknown) return Unrecoverable(folder, error);

    const Presence journal = Probe(folder + kJournalName, &error);
    if (journal == Presence::kUnknown) return Unrecoverable(folder + kJournalName, error);
    std::string text;
    Plan plan;
    if (journal == Presence::kFile) {
      if (!ReadWholeFile(folder + kJournalName, &text)) return Unrecoverable(folder + kJournalName, ::GetLastError());
      if (!ParseJournal(text, &plan)) return Unrecoverable(folder + kJournalName, ERROR_INVALID_DATA);
      report_->recovered = true;
      return RollBack(plan);
    }
    if (ReadWholeFile(folder + kCommittedName, &text) && ParseJournal(text, &plan)) {
      report_->recovered = true;
      Tidy(plan);
      return true;
    }
    // No journal: what is left (the old updater, an unfinished draft) is no longer needed.
    DeleteTree(disk_, folder);
    return true;
  }

  void Install(const std::string& staging, const std::string& install) {
    Plan plan;
    plan.staging = staging;
    plan.install = install;
    Planner planner(&plan, &report_->failures);
    planner.Walk("", false);
    planner.AddManifestSwap();
    if (!report_->failures.empty()) {
      report_->status = InstallStatus::kRolledBack;  // nothing was changed
      return;
    }
    bool anything = false;
    for (const Entry& e : plan.entries) anything = anything || IsPlaced(e.kind);
    if (!anything) {
      TidyStaging(plan);  // empty staged folders, left by an earlier run
      return;
    }

    const std::string folder = install + kJournalFolder;
    plan.source = staging;
    plan.backup = folder + FreeName(folder, "old") + "\\";
    if (Run(plan) != ERROR_NOT_SAME_DEVICE) return;
    // The install folder is on another volume: copy, then rename there.
    report_->failures.clear();
    report_->entries_moved = report_->files_replaced = 0;
    plan.source = folder + FreeName(folder, "new") + "\\";
    Run(plan);
  }

 private:
  std::string JournalFolder(const Plan& plan) const { return plan.install + kJournalFolder; }

  // Runs the install of `plan`. Returns ERROR_NOT_SAME_DEVICE when renaming
  // turned out to be impossible and everything was put back (try copying).
  DWORD Run(const Plan& plan) {
    report_->across_volumes = plan.CopiesAcrossVolumes();
    made_.clear();
    const std::string folder = JournalFolder(plan);
    DWORD error = disk_.MakeFolder(folder);
    if (error != ERROR_SUCCESS) return Fail(plan, folder, error);
    error = disk_.WriteFlushed(folder + kDraftName, FormatJournal(plan));
    if (error == ERROR_SUCCESS) error = disk_.Rename(folder + kDraftName, folder + kJournalName, MOVEFILE_WRITE_THROUGH);
    if (error != ERROR_SUCCESS) return Fail(plan, folder + kJournalName, error);
    if (progress_) {
      unsigned long long entries = 0, bytes = 0;
      for (const Entry& e : plan.entries) {
        entries += IsPlaced(e.kind) ? 1 : 0;
        bytes += e.size;
      }
      progress_->Plan(entries, plan.CopiesAcrossVolumes() ? bytes : 0);
    }

    if (plan.CopiesAcrossVolumes() && !CopyIn(plan)) return ERROR_GEN_FAILURE;

    for (const Entry& entry : plan.entries) {
      if (!IsPlaced(entry.kind)) continue;
      std::string culprit;
      error = Place(plan, entry, &culprit);
      if (error == ERROR_NOT_SAME_DEVICE && !plan.CopiesAcrossVolumes()) {
        if (RollBack(plan)) return error;
        report_->failures.push_back({culprit, error});
        return ERROR_GEN_FAILURE;
      }
      if (error != ERROR_SUCCESS) return Fail(plan, culprit, error);
      if (progress_) progress_->EntryPlaced();
      if (entry.kind == EntryKind::kManifest) {
        report_->manifest_swapped = true;
      } else {
        ++report_->entries_moved;
      }
    }

    // The commit: from here on the update counts as installed, even after a crash.
    error = disk_.Rename(folder + kJournalName, folder + kCommittedName, MOVEFILE_WRITE_THROUGH);
    if (error != ERROR_SUCCESS) return Fail(plan, folder + kJournalName, error);
    if (progress_) progress_->Committed();
    report_->status = InstallStatus::kInstalled;
    if (!tidy_later_) Tidy(plan);
    return ERROR_SUCCESS;
  }

  // Copies every staged file into the journal folder, on the install volume.
  bool CopyIn(const Plan& plan) {
    DWORD error = disk_.MakeFolder(plan.source);
    if (error != ERROR_SUCCESS) {
      Fail(plan, plan.source, error);
      return false;
    }
    for (const Entry& e : plan.entries) {
      switch (e.kind) {
        case EntryKind::kFile:
        case EntryKind::kInnerFile:
          error = WithRetries([&] { return disk_.Copy(plan.staging + e.path, plan.source + e.path, &report_->bytes_copied); });
          break;
        case EntryKind::kFolder:
        case EntryKind::kInnerFolder:
        case EntryKind::kMergedFolder:
          error = disk_.MakeFolder(plan.source + e.path);
          break;
        case EntryKind::kManifest:
          break;
      }
      if (error != ERROR_SUCCESS) {
        Fail(plan, TargetPath(plan, e), error);
        return false;
      }
    }
    return true;
  }

  // Puts one entry in place, backing up the installed file it replaces.
  DWORD Place(const Plan& plan, const Entry& entry, std::string* culprit) {
    const std::string source = SourcePath(plan, entry);
    const std::string target = TargetPath(plan, entry);
    DWORD error = ERROR_SUCCESS;
    if (entry.replaces) {
      const std::string backup = BackupPath(plan, entry);
      *culprit = backup;
      error = MakeFolders(plan.backup, entry.kind == EntryKind::kManifest ? "" : entry.path);
      if (error != ERROR_SUCCESS) return error;
      *culprit = target;
      error = WithRetries([&] { return disk_.Rename(target, backup); });
      if (error != ERROR_SUCCESS) return error;
      if (entry.kind != EntryKind::kManifest) ++report_->files_replaced;
    }
    // Name what the user would look for: the staged file, or where it was going.
    *culprit = plan.CopiesAcrossVolumes() ? target : source;
    return WithRetries([&] { return disk_.Rename(source, target); });
  }

  // Makes `root` and the folders of `relative_file` below it.
  DWORD MakeFolders(const std::string& root, const std::string& relative_file) {
    std::string folder = root;
    for (size_t next = 0;;) {
      if (made_.insert(folder).second) {
        const DWORD error = disk_.MakeFolder(folder);
        if (error != ERROR_SUCCESS) {
          made_.erase(folder);
          return error;
        }
      }
      const size_t slash = relative_file.find('\\', next);
      if (slash == std::string::npos) return ERROR_SUCCESS;
      folder = root + relative_file.substr(0, slash + 1);
      next = slash + 1;
    }
  }

  DWORD Fail(const Plan& plan, const std::string& path, DWORD error) {
    report_->failures.push_back({path, error});
    RollBack(plan);
    return error;
  }

  bool Unrecoverable(const std::string& path, DWORD error) {
    report_->undo_failures.push_back({path, error});
    return false;
  }

  // Undoes the install of `plan` and removes its journal folder. False, with
  // the journal kept for the next run, when something could not be put back.
  bool RollBack(const Plan& plan) {
    if (!Undo(plan)) {
      report_->status = InstallStatus::kUndoIncomplete;
      return false;
    }
    const std::string folder = JournalFolder(plan);
    const DWORD error = disk_.Delete(folder + kJournalName);
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      report_->undo_failures.push_back({folder + kJournalName, error});
      report_->status = InstallStatus::kUndoIncomplete;
      return false;
    }
    DeleteTree(disk_, folder);
    report_->status = InstallStatus::kRolledBack;
    return true;
  }

  // Puts back, in reverse order, whatever the plan's entries show on disk as
  // done. Every pass works from the disk alone, so a pass may be repeated.
  bool Undo(const Plan& plan) {
    for (size_t attempt = 0;; ++attempt) {
      report_->undo_failures.clear();
      bool busy = false;
      for (auto it = plan.entries.rbegin(); it != plan.entries.rend(); ++it) {
        MoveFailure failure;
        if (UndoEntry(plan, *it, &failure)) continue;
        report_->undo_failures.push_back(failure);
        busy = busy || IsRetryable(failure.error);
      }
      if (report_->undo_failures.empty()) return true;
      if (!busy || attempt == std::size(kRetryDelaysMs)) return false;
      ::Sleep(kRetryDelaysMs[attempt]);
    }
  }

  bool UndoEntry(const Plan& plan, const Entry& entry, MoveFailure* failure) {
    if (!IsPlaced(entry.kind)) return true;
    const std::string source = SourcePath(plan, entry);
    const std::string target = TargetPath(plan, entry);
    DWORD error = ERROR_SUCCESS;
    const Presence at_target = Probe(target, &error);
    if (at_target == Presence::kUnknown) return Failed(failure, target, error);
    if (entry.replaces) {
      // The backup tells whether the installed file was moved at all.
      const std::string backup = BackupPath(plan, entry);
      const Presence backed_up = Probe(backup, &error);
      if (backed_up == Presence::kUnknown) return Failed(failure, backup, error);
      if (backed_up == Presence::kAbsent) return true;
      if (at_target != Presence::kAbsent) {
        error = disk_.Rename(target, source);
        if (error != ERROR_SUCCESS) return Failed(failure, target, error);
      }
      error = disk_.Rename(backup, target);
      return error == ERROR_SUCCESS || Failed(failure, target, error);
    }
    // Nothing was installed here before: what is there now is ours.
    if (at_target == Presence::kAbsent) return true;
    const Presence at_source = Probe(source, &error);
    if (at_source == Presence::kUnknown) return Failed(failure, source, error);
    if (at_source != Presence::kAbsent) return true;  // not moved yet
    error = disk_.Rename(target, source);
    return error == ERROR_SUCCESS || Failed(failure, target, error);
  }

  static bool Failed(MoveFailure* failure, const std::string& path, DWORD error) {
    *failure = {path, error};
    return false;
  }

  // After the commit: empties the staging folder of what was installed and
  // deletes the journal folder. Repeated by the next run if interrupted.
  void Tidy(const Plan& plan) {
    // The replaced files' backups go by name: cheaper than finding them.
    for (const Entry& e : plan.entries)
      if (e.replaces) disk_.Delete(BackupPath(plan, e));
    TidyStaging(plan);
    const std::string folder = JournalFolder(plan);
    disk_.Delete(folder + kCommittedName);
    DeleteTree(disk_, folder);
  }

  void TidyStaging(const Plan& plan) {
    for (auto it = plan.entries.rbegin(); it != plan.entries.rend(); ++it) {
      const std::string staged = plan.staging + it->path;
      switch (it->kind) {
        case EntryKind::kFile:
        case EntryKind::kInnerFile:
          // Copied, so still staged; unless another update was staged since under the same name.
          if (plan.CopiesAcrossVolumes() && StillStaged(staged, *it)) disk_.Delete(staged);
          break;
        case EntryKind::kFolder:
        case EntryKind::kInnerFolder:
          if (plan.CopiesAcrossVolumes()) disk_.RemoveFolder(staged);
          break;
        case EntryKind::kMergedFolder:
          disk_.RemoveFolder(staged);  // only an empty one goes
          break;
        case EntryKind::kManifest:
          break;
      }
    }
  }

  static bool StillStaged(const std::string& path, const Entry& entry) {
    WIN32_FIND_DATAA data;
    platform::ScopedFindHandle find(::FindFirstFileA(path.c_str(), &data));
    return find && Combine(data.nFileSizeHigh, data.nFileSizeLow) == entry.size &&
           Combine(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime) == entry.write_time;
  }

  Disk disk_;
  InstallReport* report_;
  const bool tidy_later_;
  InstallProgress* const progress_;
  std::set<std::string> made_;  // backup folders made this run
};

void AppendFailures(const std::vector<MoveFailure>& failures, std::string* text) {
  for (size_t i = 0; i < failures.size() && i < kMaxListedFailures; ++i)
    *text += "\r\n" + failures[i].path + ": " +
             (failures[i].reason.empty() ? platform::SystemErrorMessage(failures[i].error) : failures[i].reason) + ".";
  if (failures.size() > kMaxListedFailures)
    *text += "\r\n... and " + std::to_string(failures.size() - kMaxListedFailures) + " more.";
}

}  // namespace

InstallReport MoveStagedFiles(const std::string& staging_folder, const std::string& install_folder,
                              const InstallOptions& options) {
  InstallReport report;
  Installer installer(options.faults, &report, options.tidy_later, options.progress);
  if (!installer.Recover(install_folder)) {
    report.status = InstallStatus::kUndoIncomplete;
    return report;
  }
  report.status = InstallStatus::kNothingStaged;
  installer.Install(staging_folder, install_folder);
  return report;
}

void TidyAfterInstall(const std::string& install_folder) {
  InstallReport report;
  Installer(nullptr, &report).Recover(install_folder);  // the committed journal says what is left to do
}

std::string DescribeInstallFailure(const InstallReport& report) {
  std::string text;
  if (report.status != InstallStatus::kUndoIncomplete) {
    text = "The update could not be installed. The previous version of Orbelin was kept.\r\n";
    AppendFailures(report.failures, &text);
    return text;
  }
  text = report.failures.empty()
             ? "An earlier update was interrupted and could not be undone yet, so this update was not installed."
             : "The update could not be installed, and the previous version could not be fully put back yet.";
  text += " The next run of the update will finish putting it back.\r\n";
  AppendFailures(report.undo_failures, &text);
  if (!report.failures.empty()) {
    text += "\r\n\r\nWhat made the update fail:";
    AppendFailures(report.failures, &text);
  }
  return text;
}

}  // namespace update
