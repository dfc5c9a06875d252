#include "platform/open_files.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include "platform/fs.h"
#include "platform/system_tables.h"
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

// A path one process holds open.
struct Held {
  std::string path;
  DWORD process_id;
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

// Names the disk files of one process's handles into `held`.
void NameFilesOf(HANDLE process, DWORD process_id, const OtherHandle* first, const OtherHandle* end, DriveRoots* roots,
                 Look* look, std::vector<Held>* held) {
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
      held->push_back({std::move(path), process_id});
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
  std::vector<Held> held;
  // Each process opened once: the table lists a process's handles together, but needn't.
  std::stable_sort(files.begin(), files.end(),
                   [](const OtherHandle& a, const OtherHandle& b) { return a.process_id < b.process_id; });
  for (size_t first = 0; first < files.size() && !look->abandoned;) {
    size_t next = first + 1;
    while (next < files.size() && files[next].process_id == files[first].process_id) ++next;
    const DWORD process_id = static_cast<DWORD>(files[first].process_id);
    const ScopedHandle process(::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    if (process) {
      // Read while the handle keeps the id from being given to another process.
      look->result.processes.push_back({process_id, StartTimeOf(process.get())});
      NameFilesOf(process.get(), process_id, files.data() + first, files.data() + next, &roots, look, &held);
    } else if (::GetLastError() != ERROR_INVALID_PARAMETER) {  // that one has ended since
      ++look->result.processes_not_inspected;
    }
    first = next;
  }
  if (look->abandoned) return;
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return a.path != b.path ? a.path < b.path : a.process_id < b.process_id;
  });
  std::vector<std::string>& paths = look->result.paths;
  std::vector<std::vector<DWORD>>& holders = look->result.holders;
  for (Held& one : held) {
    if (paths.empty() || paths.back() != one.path) {
      paths.push_back(std::move(one.path));
      holders.emplace_back();
    }
    // A process holding a path twice counts once.
    if (holders.back().empty() || holders.back().back() != one.process_id) holders.back().push_back(one.process_id);
  }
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
std::string WithoutTrailingBackslashes(std::string text) {
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

// The path the system gives `folder`, "" when it can't be opened.
std::string FinalFolderPath(const std::string& folder) {
  const ScopedHandle handle(::CreateFileW(ExtendedPath(folder).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  DriveRoots roots;
  return handle ? FinalPathOf(handle.get(), &roots) : std::string();
}

// `folder` as given and as the system names it, without trailing backslashes.
std::vector<std::string> NamesOf(const std::string& folder) {
  std::vector<std::string> names = {WithoutTrailingBackslashes(FullPath(folder))};
  const std::string final_name = WithoutTrailingBackslashes(FinalFolderPath(folder));
  if (!final_name.empty() && final_name != names.front()) names.push_back(final_name);
  return names;
}

// Compared as Windows compares names (text.h), whole names only.
bool IsAtOrBelowAny(const std::string& path, const std::vector<std::string>& names) {
  const std::string open = WithoutTrailingBackslashes(path);
  for (const std::string& name : names) {
    if (!name.empty() && (SameName(open, name) || IsBelow(open, name + "\\"))) return true;
  }
  return false;
}

}  // namespace

OpenFiles LookForOpenFiles(DWORD timeout_ms, const std::function<void()>& before_each_handle) {
  OpenFiles incomplete;
  incomplete.timeout_ms = timeout_ms;
  auto look = std::make_shared<Look>();
  look->before_each_handle = before_each_handle;
  auto worker_share = std::make_unique<std::shared_ptr<Look>>(look);
  const ScopedHandle worker(::CreateThread(nullptr, 0, LookWorker, worker_share.get(), 0, nullptr));
  if (!worker) return incomplete;
  worker_share.release();  // the worker's now
  if (::WaitForSingleObject(worker.get(), timeout_ms) != WAIT_OBJECT_0) {
    look->abandoned = true;
    return incomplete;
  }
  OpenFiles found = std::move(look->result);
  found.timeout_ms = timeout_ms;
  return found;
}

bool AnyOpenAtOrBelow(const OpenFiles& open, const std::string& folder) {
  return !open.complete || !OpenAtOrBelow(open, folder).empty();
}

std::vector<std::string> OpenAtOrBelow(const OpenFiles& open, const std::string& folder) {
  std::vector<std::string> found;
  if (!open.complete) return found;
  const std::vector<std::string> names = NamesOf(folder);
  for (const std::string& path : open.paths) {
    if (IsAtOrBelowAny(path, names)) found.push_back(path);
  }
  return found;
}

std::vector<ProcessStart> HoldersAtOrBelow(const OpenFiles& open, const std::string& path) {
  if (!open.complete) return {};
  const std::vector<std::string> names = NamesOf(path);
  std::vector<DWORD> ids;
  for (size_t i = 0; i < open.paths.size() && i < open.holders.size(); ++i) {
    if (IsAtOrBelowAny(open.paths[i], names)) ids.insert(ids.end(), open.holders[i].begin(), open.holders[i].end());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<ProcessStart> holders;
  for (const DWORD id : ids) {
    const auto seen = std::lower_bound(open.processes.begin(), open.processes.end(), id,
                                       [](const ProcessStart& process, DWORD key) { return process.id < key; });
    holders.push_back({id, seen != open.processes.end() && seen->id == id ? seen->start_time : 0});
  }
  return holders;
}

ULONGLONG StartTimeOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace platform
