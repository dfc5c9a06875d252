#include "program/update.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include "platform/application.h"
#include "platform/scoped.h"
#include "platform/text.h"
#include "program/ShellLink.h"
#include "program/mainform.h"
#include "program/staged_files.h"
#include "program/utils.h"

namespace update {

std::string InstallFolder;

namespace {

constexpr char kBrannockKey[] = "Software\\Brannock";
constexpr char kRequestKey[] = "Software\\Brannock\\OrbelinX2\\Orbelin";
constexpr char kShortcutTargetValue[] = "lumsett_create_desktop_icon_exename";
constexpr char kShortcutTitleValue[] = "lumsett_create_desktop_icon_title";
constexpr char kStartAfterUpdateValue[] = "lumsett_start_after_update";
constexpr char kStagingFolder[] = "obupdate_temp\\";
// One updater at a time per user session: Orbelin started twice starts us twice.
constexpr char kRunMutexName[] = "Local\\Brannock.Orbelin.obupdate";
constexpr DWORD kTurnWaitMs = 2 * 60 * 1000;

// A limit the tests may shorten through an environment variable of theirs.
DWORD LimitMs(const char* test_variable, DWORD fallback) {
  char value[16] = {};
  const DWORD n = ::GetEnvironmentVariableA(test_variable, value, sizeof(value));
  if (n == 0 || n >= sizeof(value)) return fallback;
  return static_cast<DWORD>(std::strtoul(value, nullptr, 10));
}

// Holds the per-user updater mutex for the rest of the run.
class RunLock {
 public:
  // Waits (pumping the splash window's messages) until no other updater runs,
  // at most `timeout_ms`. A mutex abandoned by a killed updater is ours too:
  // its interrupted work is recovered from the install folder's journal.
  RunLock(ui::Application& app, DWORD timeout_ms) : mutex_(::CreateMutexA(nullptr, FALSE, kRunMutexName)) {
    if (!mutex_) return;  // can't coordinate: go on alone rather than never update
    const DWORD result = app.WaitPumping(mutex_.get(), timeout_ms);
    owned_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    timed_out_ = !owned_;
  }
  ~RunLock() {
    if (owned_) ::ReleaseMutex(mutex_.get());
  }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  bool TimedOut() const { return timed_out_; }

 private:
  platform::ScopedHandle mutex_;
  bool owned_ = false;
  bool timed_out_ = false;
};

void ShowError(const ui::Application& app, const std::string& message) {
  const std::wstring text = platform::AnsiToWide(message);
  const std::wstring caption = platform::AnsiToWide(app.Title().empty() ? "Orbelin" : app.Title());
  ::MessageBoxW(app.Handle(), text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// Closes every copy of the requesting application and waits, pumping the
// splash window's messages, until none is left.
void CloseApplication(ui::Application& app, const std::string& app_path) {
  const std::string image_name = platform::ExtractFileName(app_path);
  do {
    utils::KillProcessesByName(image_name);
    app.ProcessMessages();
    ::Sleep(100);
  } while (utils::IsProcessRunning(image_name));
}

// Creates the requested desktop shortcut; the request is consumed either way.
void FulfilShortcutRequest() {
  const std::string target = utils::ReadUserRegString(kRequestKey, kShortcutTargetValue, false);
  // Only read for its type: a request we can't read ends the run before anything is consumed.
  utils::ReadUserRegString(kRequestKey, kShortcutTitleValue, false);
  if (!target.empty()) shell_link::CreateShortcut(target);
  utils::DeleteUserRegValue(kRequestKey, kShortcutTargetValue);
  utils::DeleteUserRegValue(kRequestKey, kShortcutTitleValue);
}

// Starts the requested program, or the requesting application again, from its own folder.
void StartProgram(ui::Application& app, const std::string& app_path) {
  std::string program = utils::ReadUserRegString(kRequestKey, kStartAfterUpdateValue, false);
  utils::DeleteUserRegValue(kRequestKey, kStartAfterUpdateValue);
  if (program.empty()) program = app_path;
  if (program.empty()) return;  // nothing to start: an empty name would open a folder window

  const std::string folder = platform::ExtractFilePath(program);
  ::SetCurrentDirectoryA(folder.c_str());
  // The full path, so that the shell never searches elsewhere and starts another
  // program of the same name; a bare name is found through the current directory.
  ::ShellExecuteA(app.Handle(), "open", program.c_str(), nullptr, folder.empty() ? nullptr : folder.c_str(),
                  SW_SHOWNORMAL);
}

int RunSequence(ui::Application& app, const std::string& app_path) {
  InstallFolder = NormalizeInstallFolder(utils::ReadUserRegString(kBrannockKey, "OrbelinPath", true));

  std::unique_ptr<mainform::TfrmMain> frmMain = app.CreateForm<mainform::TfrmMain>();
  frmMain->Show();

  const RunLock lock(app, LimitMs("OBUPDATE_TEST_TURN_WAIT_MS", kTurnWaitMs));
  if (lock.TimedOut()) return kExitNotInstalled;  // the other updater is still at work: leave everything to it

  CloseApplication(app, app_path);

  // Without an install folder the staged files stay for a later run, rather
  // than landing at the root of the current drive.
  int exit_code = kExitOk;
  if (!InstallFolder.empty()) {
    const InstallReport report = MoveStagedFiles(utils::GetTempFolder() + kStagingFolder, InstallFolder);
    if (report.status == InstallStatus::kRolledBack || report.status == InstallStatus::kUndoIncomplete) {
      ShowError(app, DescribeInstallFailure(report));
      exit_code = kExitNotInstalled;  // the rest goes on: the previous version comes back
    }
  }

  FulfilShortcutRequest();
  StartProgram(app, app_path);

  frmMain.reset();
  app.Run();
  return exit_code;
}


}  // namespace

std::string NormalizeInstallFolder(const std::string& stored) {
  if (stored.empty()) return {};
  std::string folder = stored + "\\";
  const bool network = folder.compare(0, 2, "\\\\") == 0;
  if (network) folder.erase(0, 2);
  folder = platform::ReplaceAll(folder, "\\\\", "\\");
  return network ? "\\\\" + folder : folder;
}

int RunProgram(const std::string& app_path) {
  ui::Application app;
  try {
    app.Initialize();
    app.SetTitle("Orbelin");
    return RunSequence(app, app_path);
  } catch (const std::bad_alloc&) {
    ShowError(app, "Out of memory");
  } catch (const std::exception& error) {
    ShowError(app, error.what());
  }
  return kExitError;
}

}  // namespace update
