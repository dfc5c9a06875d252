#include "platform/file_holders.h"

#include <restartmanager.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <map>
#include <memory>
#include <utility>

#include "platform/fs.h"
#include "platform/scoped.h"
#include "platform/text.h"

namespace platform {
namespace {

// The longest path the system names.
constexpr DWORD kMostPathCharacters = 32768;
constexpr DWORD kSystemProcessId = 4;

using RmStartSessionFn = decltype(&::RmStartSession);
using RmRegisterResourcesFn = decltype(&::RmRegisterResources);
using RmGetListFn = decltype(&::RmGetList);

// A process the Restart Manager says holds a file.
struct RmHolder {
  ProcessStart process;
  std::string app_name;
};

// One question to the Restart Manager, shared by the caller and the worker:
// the last of the two to let go frees it. The worker fills `answers` in
// order and counts each one whole in `answered`; the caller reads only those.
struct RmQuestion {
  std::vector<std::string> files;
  std::vector<std::vector<RmHolder>> answers;
  std::atomic<size_t> answered{0};
  std::atomic<bool> abandoned{false};
};

template <typename Fn>
Fn Function(HMODULE library, const char* name) {
  // Through void(*)() so that the cast from FARPROC draws no -Wcast-function-type.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(library, name)));
}

ULONGLONG Ticks(const FILETIME& time) { return (ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime; }

struct RmCalls {
  RmStartSessionFn start = nullptr;
  ScopedRmSession::EndFn end = nullptr;
  RmRegisterResourcesFn register_resources = nullptr;
  RmGetListFn get_list = nullptr;
};

// The processes holding one file, in a session of its own: a session's list
// covers all it was given, and tells no file's holders apart.
std::vector<RmHolder> AskAbout(const RmCalls& rm, const std::string& file) {
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (rm.start(&session, 0, key) != ERROR_SUCCESS) return {};
  const ScopedRmSession owner(session, rm.end);
  const std::wstring wide = Utf8ToWide(file);
  LPCWSTR names[] = {wide.c_str()};
  if (rm.register_resources(owner.get(), 1, names, 0, nullptr, 0, nullptr) != ERROR_SUCCESS) return {};
  std::vector<RM_PROCESS_INFO> infos(4);
  // The list can grow between two calls.
  for (int attempt = 0; attempt < 4; ++attempt) {
    UINT needed = 0;
    UINT count = static_cast<UINT>(infos.size());
    DWORD reasons = 0;
    const DWORD error = rm.get_list(owner.get(), &needed, &count, infos.data(), &reasons);
    if (error == ERROR_MORE_DATA) {
      infos.resize(needed + 4);
      continue;
    }
    if (error != ERROR_SUCCESS) return {};
    std::vector<RmHolder> holders;
    for (UINT i = 0; i < count && i < infos.size(); ++i) {
      const RM_PROCESS_INFO& info = infos[i];
      holders.push_back({{info.Process.dwProcessId, Ticks(info.Process.ProcessStartTime)},
                         WideToUtf8(std::wstring(info.strAppName, wcsnlen(info.strAppName, CCH_RM_MAX_APP_NAME + 1)))});
    }
    return holders;
  }
  return {};
}

void AskOnWorker(RmQuestion* question) {
  // Not a Known DLL: from System32 only, never from beside the exe.
  const ScopedLibrary library(::LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!library) return;
  RmCalls rm;
  rm.start = Function<RmStartSessionFn>(library.get(), "RmStartSession");
  rm.end = Function<ScopedRmSession::EndFn>(library.get(), "RmEndSession");
  rm.register_resources = Function<RmRegisterResourcesFn>(library.get(), "RmRegisterResources");
  rm.get_list = Function<RmGetListFn>(library.get(), "RmGetList");
  if (!rm.start || !rm.end || !rm.register_resources || !rm.get_list) return;
  for (size_t i = 0; i < question->files.size() && !question->abandoned; ++i) {
    question->answers[i] = AskAbout(rm, question->files[i]);
    question->answered.store(i + 1, std::memory_order_release);
  }
}

DWORD WINAPI AskWorker(void* parameter) {
  const std::unique_ptr<std::shared_ptr<RmQuestion>> question(static_cast<std::shared_ptr<RmQuestion>*>(parameter));
  try {
    AskOnWorker(question->get());
  } catch (...) {  // out of memory: the files not yet answered stay so
  }
  return 0;
}

// The Restart Manager's holders of each of `files`, index for index; none
// for the files it didn't answer within `timeout_ms`. An RPC to its service
// can stall, so it runs on a worker that may be left behind.
std::vector<std::vector<RmHolder>> AskRestartManager(const std::vector<std::string>& files, DWORD timeout_ms) {
  std::vector<std::vector<RmHolder>> answers(files.size());
  if (files.empty()) return answers;
  auto question = std::make_shared<RmQuestion>();
  question->files = files;
  question->answers.resize(files.size());
  auto worker_share = std::make_unique<std::shared_ptr<RmQuestion>>(question);
  const ScopedHandle worker(::CreateThread(nullptr, 0, AskWorker, worker_share.get(), 0, nullptr));
  if (!worker) return answers;
  worker_share.release();  // the worker's now
  ::WaitForSingleObject(worker.get(), timeout_ms);
  question->abandoned = true;
  const size_t answered = question->answered.load(std::memory_order_acquire);
  for (size_t i = 0; i < answered; ++i) answers[i] = question->answers[i];
  return answers;
}

// `holder` named when `process` still is the process the look saw.
bool NameHolder(const ProcessStart& process, Holder* holder) {
  // 0 is the idle process and 4 the system itself: no image, nothing a user could close.
  if (process.id == 0 || process.id == kSystemProcessId || process.start_time == 0) return false;
  const ScopedHandle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.id));
  if (!handle) return false;
  // Held open, the id can't be given to another process while it is named.
  // An ended process holds nothing, yet can still be named while anyone keeps
  // a handle to it (Wine does).
  DWORD exit_code = 0;
  if (StartTimeOf(handle.get()) != process.start_time || !::GetExitCodeProcess(handle.get(), &exit_code) ||
      exit_code != STILL_ACTIVE)
    return false;
  std::wstring image(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(handle.get(), 0, image.data(), &size)) {
      image.resize(size);
      break;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || image.size() >= kMostPathCharacters) return false;
    image.resize(kMostPathCharacters);
  }
  DWORD session = 0;
  if (!::ProcessIdToSessionId(process.id, &session)) return false;
  holder->process_id = process.id;
  holder->start_time = process.start_time;
  holder->session_id = session;
  holder->image_path = WideToUtf8(image);
  holder->image_name = ExtractFileName(holder->image_path);
  return true;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(ExtendedPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

struct ByIdAndStart {
  bool operator()(const ProcessStart& a, const ProcessStart& b) const {
    return a.id != b.id ? a.id < b.id : a.start_time < b.start_time;
  }
};

}  // namespace

NamedProcesses NameHolders(const std::vector<ProcessStart>& processes) {
  NamedProcesses result;
  for (const ProcessStart& process : processes) {
    Holder holder;
    if (NameHolder(process, &holder)) {
      result.named.push_back(std::move(holder));
    } else {
      ++result.untold;
    }
  }
  return result;
}

std::vector<PathHolders> HoldersOf(const std::vector<std::string>& busy_paths, const OpenFiles& look) {
  // The Restart Manager takes files only.
  std::vector<std::string> files;
  std::vector<size_t> file_of(busy_paths.size(), SIZE_MAX);
  for (size_t i = 0; i < busy_paths.size(); ++i) {
    if (!IsFile(busy_paths[i])) continue;
    file_of[i] = files.size();
    files.push_back(FullPath(busy_paths[i]));
  }
  const std::vector<std::vector<RmHolder>> answers = AskRestartManager(files, look.timeout_ms);
  std::map<ProcessStart, std::string, ByIdAndStart> friendly_names;
  for (const auto& answer : answers) {
    for (const RmHolder& holder : answer) {
      if (!holder.app_name.empty()) friendly_names[holder.process] = holder.app_name;
    }
  }

  const bool everyone_seen = look.complete && look.processes_not_inspected == 0 && look.files_not_named == 0;
  std::vector<PathHolders> result;
  for (size_t i = 0; i < busy_paths.size(); ++i) {
    std::vector<ProcessStart> holders = HoldersAtOrBelow(look, busy_paths[i]);
    // The Restart Manager may see a holder the look couldn't inspect.
    if (file_of[i] != SIZE_MAX) {
      for (const RmHolder& holder : answers[file_of[i]]) holders.push_back(holder.process);
      std::sort(holders.begin(), holders.end(), ByIdAndStart());
      holders.erase(std::unique(holders.begin(), holders.end(),
                                [](const ProcessStart& a, const ProcessStart& b) {
                                  return a.id == b.id && a.start_time == b.start_time;
                                }),
                    holders.end());
    }
    NamedProcesses named = NameHolders(holders);
    for (Holder& holder : named.named) {
      const auto friendly = friendly_names.find({holder.process_id, holder.start_time});
      if (friendly != friendly_names.end()) holder.friendly_name = friendly->second;
    }
    result.push_back({busy_paths[i], std::move(named.named), named.untold, everyone_seen});
  }
  return result;
}

std::vector<PathHolders> HoldersOf(const std::vector<std::string>& busy_paths, DWORD look_timeout_ms) {
  return HoldersOf(busy_paths, LookForOpenFiles(look_timeout_ms));
}

}  // namespace platform
