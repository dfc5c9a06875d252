/*
 * Takes the two locks by waiting in the constructors, each of which ends in one of three ways:
 * lock held, wait timed out, or lock not obtainable and the run going on without it. TimedOut
 * reports only the second, so a caller can't tell the other two apart. Both waits go through
 * WaitPumping.
 */
#include "program/locks.h"

#include <algorithm>

#include "platform/fs.h"
#include "platform/text.h"
#include "program/install/install.h"
#include "program/runlog.h"

namespace locks {
namespace {

constexpr wchar_t kRunMutexName[] = L"Local\\Brannock.Orbelin.obupdate";
constexpr DWORD kFolderLockRetryMs = 100;

}  // namespace

RunLock::RunLock(ui::Application& app, DWORD timeout_ms) : mutex_(::CreateMutexW(nullptr, FALSE, kRunMutexName)) {
  if (!mutex_) return;  // can't coordinate: go on alone rather than never update
  const DWORD result = app.WaitPumping(mutex_.get(), timeout_ms);
  owned_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  timed_out_ = !owned_;
}

RunLock::~RunLock() {
  if (owned_) ::ReleaseMutex(mutex_.get());
}

FolderLock::FolderLock(ui::Application& app, const std::string& install_folder, DWORD timeout_ms) {
  if (install_folder.empty()) return;
  const std::wstring path = platform::ExtendedPath(update::LockFilePath(install_folder));
  const ULONGLONG start = ::GetTickCount64();
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    file_.reset(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    // Read only on failure: a successful OPEN_ALWAYS on an existing file also sets a last error,
    // ERROR_ALREADY_EXISTS.
    error = file_ ? ERROR_SUCCESS : ::GetLastError();
    if (error != ERROR_SHARING_VIOLATION) break;
    const ULONGLONG waited = ::GetTickCount64() - start;
    if (waited >= timeout_ms) {
      timed_out_ = true;
      break;
    }
    // The subtraction can't wrap, as waited is below timeout_ms here: 950 of 1000 ms gone leaves a
    // 50 ms pause, not 100.
    app.WaitPumping(nullptr, static_cast<DWORD>(std::min<ULONGLONG>(kFolderLockRetryMs, timeout_ms - waited)));
  }
  if (!file_ && !timed_out_)
    runlog::Write("working without a lock file in the install folder: " + platform::SystemErrorMessage(error));
}

}  // namespace locks
