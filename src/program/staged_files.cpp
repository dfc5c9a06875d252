#include "program/staged_files.h"

#include <windows.h>

#include "platform/scoped.h"
#include "platform/text.h"

namespace update {
namespace {

// Antivirus scanners and indexers open new files for moments: a file that is
// busy gets a few more tries after everything else has moved.
constexpr DWORD kRetryDelaysMs[] = {100, 200, 400, 800};
constexpr size_t kMaxListedFailures = 10;

struct PendingFile {
  std::string source;
  std::string target;
  DWORD error;
};

bool IsDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsRetryable(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Renames `source` over whatever file is at `target`; across volumes the
// file is copied and flushed to disk before the source is deleted, so a crash
// in between never leaves the update without its data.
DWORD MoveOrCopyFile(const std::string& source, const std::string& target) {
  if (::MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return ERROR_SUCCESS;
  DWORD error = ::GetLastError();
  if (error != ERROR_NOT_SAME_DEVICE) return error;
  constexpr DWORD kCopyFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
  return ::MoveFileExA(source.c_str(), target.c_str(), kCopyFlags) ? ERROR_SUCCESS : ::GetLastError();
}

// Moves one file over whatever file is at `target`, a read-only one too.
DWORD MoveOneFile(const std::string& source, const std::string& target) {
  DWORD error = MoveOrCopyFile(source, target);
  if (error != ERROR_ACCESS_DENIED) return error;
  const DWORD attributes = ::GetFileAttributesA(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || IsDirectory(attributes) || !(attributes & FILE_ATTRIBUTE_READONLY))
    return error;
  ::SetFileAttributesA(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  error = MoveOrCopyFile(source, target);
  if (error != ERROR_SUCCESS) ::SetFileAttributesA(target.c_str(), attributes);
  return error;
}

class Mover {
 public:
  explicit Mover(std::vector<MoveFailure>* failures) : failures_(failures) {}

  void MoveMatches(const std::string& pattern, const std::string& target_folder) {
    const std::string source_folder = platform::ExtractFilePath(pattern);
    WIN32_FIND_DATAA data;
    platform::ScopedFindHandle find(::FindFirstFileA(pattern.c_str(), &data));
    if (!find) return;  // nothing staged
    do {
      const std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      MoveEntry(source_folder + name, JoinPath(target_folder, name), data.dwFileAttributes);
    } while (::FindNextFileA(find.get(), &data));
  }

  // Tries the busy files again, then reports what still could not be moved.
  void Finish() {
    for (DWORD delay : kRetryDelaysMs) {
      if (pending_.empty()) break;
      ::Sleep(delay);
      std::vector<PendingFile> still_pending;
      for (PendingFile& file : pending_) {
        file.error = MoveOneFile(file.source, file.target);
        if (file.error != ERROR_SUCCESS) still_pending.push_back(file);
      }
      pending_.swap(still_pending);
    }
    for (const PendingFile& file : pending_) failures_->push_back({file.source, file.error});
    pending_.clear();
    // Staged folders whose files moved late are removed now, children first
    // (they were recorded in that order); one still holding a file stays.
    for (const std::string& folder : emptied_later_) ::RemoveDirectoryA(folder.c_str());
  }

 private:
  static std::string JoinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() != '\\' && folder.back() != ':') return folder + "\\" + name;
    return folder + name;
  }

  void MoveEntry(const std::string& source, const std::string& target, DWORD attributes) {
    if (IsDirectory(attributes)) {
      MoveFolder(source, target);
      return;
    }
    const DWORD error = MoveOneFile(source, target);
    if (error == ERROR_SUCCESS) return;
    if (IsRetryable(error) && !IsDirectory(::GetFileAttributesA(target.c_str()))) {
      pending_.push_back({source, target, error});
    } else {
      failures_->push_back({source, error});
    }
  }

  void MoveFolder(const std::string& source, const std::string& target) {
    const DWORD target_attributes = ::GetFileAttributesA(target.c_str());
    if (target_attributes == INVALID_FILE_ATTRIBUTES) {
      // A folder that is new to the install folder moves in one rename.
      if (::MoveFileExA(source.c_str(), target.c_str(), 0)) return;
      if (!::CreateDirectoryA(target.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        failures_->push_back({source, ::GetLastError()});
        return;
      }
    } else if (!IsDirectory(target_attributes)) {
      failures_->push_back({source, ERROR_ALREADY_EXISTS});  // a file stands where the folder belongs
      return;
    }
    const size_t pending_before = pending_.size();
    MoveMatches(source + "\\*", target);
    if (!::RemoveDirectoryA(source.c_str()) && pending_.size() != pending_before) emptied_later_.push_back(source);
  }

  std::vector<MoveFailure>* failures_;
  std::vector<PendingFile> pending_;
  std::vector<std::string> emptied_later_;
};

}  // namespace

bool MoveStagedFiles(const std::string& source_pattern, const std::string& target_folder,
                     std::vector<MoveFailure>* failures) {
  const size_t failures_before = failures->size();
  Mover mover(failures);
  mover.MoveMatches(source_pattern, target_folder);
  mover.Finish();
  return failures->size() == failures_before;
}

bool MoveStagedFiles(const std::string& source_pattern, const std::string& target_folder) {
  std::vector<MoveFailure> failures;
  if (MoveStagedFiles(source_pattern, target_folder, &failures)) return true;
  const std::wstring text = platform::AnsiToWide(DescribeMoveFailures(target_folder, failures));
  ::MessageBoxW(nullptr, text.c_str(), L"Orbelin", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  return false;
}

std::string DescribeMoveFailures(const std::string& target_folder, const std::vector<MoveFailure>& failures) {
  std::string text = "Some files of the update could not be moved into " + target_folder + ":\r\n";
  for (size_t i = 0; i < failures.size() && i < kMaxListedFailures; ++i)
    text += "\r\n" + failures[i].path + ": " + platform::SystemErrorMessage(failures[i].error) + ".";
  if (failures.size() > kMaxListedFailures)
    text += "\r\n... and " + std::to_string(failures.size() - kMaxListedFailures) + " more.";
  return text;
}

}  // namespace update
