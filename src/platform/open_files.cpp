#include "platform/open_files.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include "platform/fs.h"
#include "platform/handle_table.h"
#include "platform/scoped.h"
#include "platform/text.h"

namespace platform {
namespace {

// The longest path the system names.
constexpr DWORD kMostPathCharacters = 32768;

struct OtherHandle {
  ULONG_PTR process_id;
  ULONG_PTR handle_value;
};

// One look's state, shared by the caller and the worker: the last of the two
// to let go frees it, so a worker left behind at the deadline writes only
// into memory of its own.
struct Look {
  std::function<void()> before_each_handle;
  std::atomic<bool> abandoned{false};
  OpenFiles result;
};

// The fixed drives' roots ("C:"), by volume serial number, read once.
class DriveRoots {
 public:
  std::string Of(DWORD serial) {
    if (!read_) Read();
    const auto found = roots_.find(serial);
    return found == roots_.end() ? std::string() : found->second;
  }

 private:
  void Read() {
    read_ = true;
    wchar_t root[] = L"A:\\";
    const DWORD drives = ::GetLogicalDrives();
    for (int letter = 0; letter < 26; ++letter) {
      if (!(drives & (1u << letter))) continue;
      root[0] = static_cast<wchar_t>(L'A' + letter);
      DWORD serial = 0;
      if (::GetDriveTypeW(root) == DRIVE_FIXED &&
          ::GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        roots_.emplace(serial, std::string(1, static_cast<char>('A' + letter)) + ":");
    }
  }

  bool read_ = false;
  std::map<DWORD, std::string> roots_;
};

// The path the system gives an open file or folder, "" when it has none.
// Wine's GetFinalPathNameByHandleW fails past MAX_PATH whatever the buffer
// (ERROR_MORE_DATA): the handle's path on its volume, and the drive of that
// volume, name it then.
std::string FinalPathOf(HANDLE file, DriveRoots* roots) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length > 0 && length < path.size()) {
      path.resize(length);
      return FullPath(WideToUtf8(path));
    }
    if (length > 0 && length <= kMostPathCharacters) {
      path.resize(length);  // the size needed, with the final NUL
      continue;
    }
    if (::GetLastError() != ERROR_MORE_DATA) return {};
    break;
  }
  BY_HANDLE_FILE_INFORMATION facts;
  std::vector<unsigned char> name(sizeof(FILE_NAME_INFO) + kMostPathCharacters * sizeof(wchar_t));
  if (!::GetFileInformationByHandle(file, &facts) ||
      !::GetFileInformationByHandleEx(file, FileNameInfo, name.data(), static_cast<DWORD>(name.size())))
    return {};
  const std::string root = roots->Of(facts.dwVolumeSerialNumber);
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(name.data());
  if (root.empty()) return {};
  return root + WideToUtf8(std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t)));
}

// Names the disk files of one process's handles into `look->result`.
void NameFilesOf(HANDLE process, const OtherHandle* first, const OtherHandle* end, DriveRoots* roots, Look* look) {
  for (const OtherHandle* handle = first; handle != end && !look->abandoned; ++handle) {
    if (look->before_each_handle) look->before_each_handle();
    ScopedHandle copy;
    // The copy lives for a moment only, but keeps the file open while it does.
    if (!::DuplicateHandle(process, reinterpret_cast<HANDLE>(handle->handle_value), ::GetCurrentProcess(),
                           copy.receive(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      // A handle closed since the table was read is simply gone.
      if (::GetLastError() != ERROR_INVALID_HANDLE) ++look->result.files_not_named;
      continue;
    }
    // Pipes, consoles and devices have no path on a disk, and naming a pipe can block.
    if (::GetFileType(copy.get()) != FILE_TYPE_DISK) continue;
    std::string path = FinalPathOf(copy.get(), roots);
    if (path.empty()) {
      ++look->result.files_not_named;
    } else {
      look->result.paths.push_back(std::move(path));
    }
  }
}

void LookOnWorker(Look* look) {
  // A handle of our own to a folder tells which object type number the
  // system gives files: it differs between Windows versions.
  wchar_t system_folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system_folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  const ScopedHandle marker(::CreateFileW(system_folder, FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!marker) return;
  const std::vector<unsigned char> table = ReadHandleTable();
  if (table.empty()) return;
  const auto entries = Entries(table);
  const ULONG_PTR self = ::GetCurrentProcessId();
  const HandleEntry* const end = entries.first + entries.second;
  const HandleEntry* const own = std::find_if(entries.first, end, [&](const HandleEntry& entry) {
    return entry.process_id == self && entry.handle_value == reinterpret_cast<ULONG_PTR>(marker.get());
  });
  if (own == end) return;
  const USHORT file_type = own->object_type_index;

  // This process's handles count too (its current folder, a file a caller
  // holds): Windows refuses the rename of a folder any process is using.
  std::vector<OtherHandle> files;
  for (const HandleEntry* entry = entries.first; entry != end; ++entry) {
    if (entry->object_type_index == file_type && entry != own) files.push_back({entry->process_id, entry->handle_value});
  }
  DriveRoots roots;
  // Each process opened once: the table lists a process's handles together, but needn't.
  std::stable_sort(files.begin(), files.end(),
                   [](const OtherHandle& a, const OtherHandle& b) { return a.process_id < b.process_id; });
  for (size_t first = 0; first < files.size() && !look->abandoned;) {
    size_t next = first + 1;
    while (next < files.size() && files[next].process_id == files[first].process_id) ++next;
    const ScopedHandle process(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(files[first].process_id)));
    if (process) {
      NameFilesOf(process.get(), files.data() + first, files.data() + next, &roots, look);
    } else if (::GetLastError() != ERROR_INVALID_PARAMETER) {  // that one has ended since
      ++look->result.processes_not_inspected;
    }
    first = next;
  }
  if (look->abandoned) return;
  std::vector<std::string>& paths = look->result.paths;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  look->result.complete = true;
}

DWORD WINAPI LookWorker(void* parameter) {
  const std::unique_ptr<std::shared_ptr<Look>> look(static_cast<std::shared_ptr<Look>*>(parameter));
  try {
    LookOnWorker(look->get());
  } catch (...) {  // out of memory: the look stays incomplete
  }
  return 0;
}

// `text` up to its last character other than a backslash.
std::wstring WithoutTrailingBackslashes(std::wstring text) {
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  return text;
}

// Case-insensitive as names on a Windows volume: the system's upper-case
// table, character by character, with no locale.
bool IsAtOrBelow(const std::wstring& path, const std::wstring& folder) {
  if (path.size() < folder.size()) return false;
  if (path.size() > folder.size() && path[folder.size()] != L'\\') return false;
  return ::CompareStringOrdinal(path.data(), static_cast<int>(folder.size()), folder.data(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

// The path the system gives `folder`, "" when it can't be opened.
std::string FinalFolderPath(const std::string& folder) {
  const ScopedHandle handle(::CreateFileW(ExtendedPath(folder).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  DriveRoots roots;
  return handle ? FinalPathOf(handle.get(), &roots) : std::string();
}

}  // namespace

OpenFiles LookForOpenFiles(DWORD timeout_ms, const std::function<void()>& before_each_handle) {
  auto look = std::make_shared<Look>();
  look->before_each_handle = before_each_handle;
  auto worker_share = std::make_unique<std::shared_ptr<Look>>(look);
  const ScopedHandle worker(::CreateThread(nullptr, 0, LookWorker, worker_share.get(), 0, nullptr));
  if (!worker) return {};
  worker_share.release();  // the worker's now
  if (::WaitForSingleObject(worker.get(), timeout_ms) != WAIT_OBJECT_0) {
    look->abandoned = true;
    return {};
  }
  return std::move(look->result);
}

bool AnyOpenAtOrBelow(const OpenFiles& open, const std::string& folder) {
  if (!open.complete) return true;
  std::vector<std::wstring> names = {WithoutTrailingBackslashes(Utf8ToWide(FullPath(folder)))};
  const std::wstring final_name = WithoutTrailingBackslashes(Utf8ToWide(FinalFolderPath(folder)));
  if (!final_name.empty() && final_name != names.front()) names.push_back(final_name);
  for (const std::string& path : open.paths) {
    const std::wstring wide = Utf8ToWide(path);
    for (const std::wstring& name : names) {
      if (!name.empty() && IsAtOrBelow(wide, name)) return true;
    }
  }
  return false;
}

}  // namespace platform
