#include "program/update.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "platform/application.h"
#include "platform/fs.h"
#include "platform/scoped.h"
#include "platform/text.h"
#include "program/ShellLink.h"
#include "program/mainform.h"
#include "program/runlog.h"
#include "program/install/install.h"
#include "program/locks.h"
#include "program/logon_entry.h"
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
// How long another updater's turn is waited for (locks.h).
constexpr DWORD kTurnWaitMs = 2 * 60 * 1000;
// How long closed copies of the application are waited for.
constexpr DWORD kCloseWaitMs = 30 * 1000;
constexpr DWORD kPassWaitMs = 100;

// A limit the tests may shorten through an environment variable of theirs.
DWORD LimitMs(const wchar_t* test_variable, DWORD fallback) {
  wchar_t value[16] = {};
  const DWORD n = ::GetEnvironmentVariableW(test_variable, value, ARRAYSIZE(value));
  if (n == 0 || n >= ARRAYSIZE(value)) return fallback;
  return static_cast<DWORD>(std::wcstoul(value, nullptr, 10));
}

// Puts the message box this thread is about to show on top. MB_TOPMOST does
// that on Windows; Wine ignores the flag, so the box's activation does it too.
LRESULT CALLBACK BoxOnTop(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_ACTIVATE)
    ::SetWindowPos(reinterpret_cast<HWND>(wparam), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

// The error box of the run. Once the splash is gone the box has no visible
// owner: keep it on top, where it can't hide while the update looks hung.
void ShowError(const ui::Application& app, const std::string& message) {
  runlog::Write("error box: " + platform::ReplaceAll(message, "\r\n", " | "));
  const std::wstring text = platform::Utf8ToWide(message);
  const std::wstring caption = platform::Utf8ToWide(app.Title().empty() ? "Orbelin" : app.Title());
  const bool on_top = app.MainForm() == nullptr;
  const platform::ScopedHook hook(on_top ? ::SetWindowsHookExW(WH_CBT, BoxOnTop, nullptr, ::GetCurrentThreadId())
                                         : nullptr);
  ::MessageBoxW(app.Handle(), text.c_str(), caption.c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | (on_top ? MB_TOPMOST : 0));
}

// Waits until `handle` (none: only the time) is signalled, at most `timeout_ms`.
using WaitFunction = std::function<void(HANDLE handle, DWORD timeout_ms)>;

// Closes every copy of the requesting application and waits, with `wait`,
// until none is left: a pass ends the copies it finds, waits for them to be
// gone and looks again; a pass that finds none ends it. False when a copy
// still runs after `limit_ms` (stuck in I/O that can't be cancelled, say).
bool CloseApplication(const std::string& image_name, DWORD limit_ms, const WaitFunction& wait) {
  const ULONGLONG start = ::GetTickCount64();
  size_t terminated = 0;
  const auto none_left = [&] {
    runlog::Write("closing " + image_name + ": " + std::to_string(terminated) + " terminated, none left after " +
                  std::to_string(::GetTickCount64() - start) + " ms");
    return true;
  };
  for (;;) {
    const utils::Terminated pass = utils::TerminateProcessesByName(image_name);
    if (pass.found == 0) return none_left();
    terminated += pass.ended.size();
    wait(nullptr, 0);
    // TerminateProcess returns before the process is gone, and its files stay
    // locked until then: wait for the ended ones, at most 100 ms a pass.
    const ULONGLONG pass_start = ::GetTickCount64();
    for (const platform::ScopedHandle& process : pass.ended) {
      const ULONGLONG waited = ::GetTickCount64() - pass_start;
      if (waited < kPassWaitMs) wait(process.get(), static_cast<DWORD>(kPassWaitMs - waited));
    }
    if (!utils::IsProcessRunning(image_name)) return none_left();
    const ULONGLONG elapsed = ::GetTickCount64() - start;
    if (elapsed >= limit_ms) {
      runlog::Write("closing " + image_name + ": still running after " + std::to_string(elapsed) + " ms");
      return false;
    }
    if (pass.ended.empty()) wait(nullptr, kPassWaitMs);  // a copy we could not end: don't spin
  }
}

// The splash window's thread waits dispatching its messages.
WaitFunction PumpingWait(ui::Application& app) {
  return [&app](HANDLE handle, DWORD timeout_ms) { app.WaitPumping(handle, timeout_ms); };
}

// A worker thread waits plainly: the splash window's thread pumps meanwhile.
void PlainWait(HANDLE handle, DWORD timeout_ms) {
  if (handle) {
    ::WaitForSingleObject(handle, timeout_ms);
  } else if (timeout_ms > 0) {
    ::Sleep(timeout_ms);
  }
}

// Refuses a logoff or shutdown for as long as it lives.
class ShutdownBlock {
 public:
  ShutdownBlock(ui::Form& form, const std::wstring& reason) : form_(form) { form_.BlockShutdown(reason); }
  ~ShutdownBlock() { form_.AllowShutdown(); }
  ShutdownBlock(const ShutdownBlock&) = delete;
  ShutdownBlock& operator=(const ShutdownBlock&) = delete;

 private:
  ui::Form& form_;
};

// Recovers an interrupted install, then installs the staged update, leaving
// the tidying for after the restart. The install closes the application
// itself right before its first change (`*closed` then says so), so that
// all that can be made ready while Orbelin runs is; right before that, the
// logon entry is written.
InstallReport InstallStagedUpdate(ui::Application& app, mainform::TfrmMain& splash, const std::string& app_path,
                                  DWORD close_limit_ms, bool* closed) {
  const std::string staging = utils::GetTempFolder() + kStagingFolder;
  runlog::Write("staging folder: " + staging);
  InstallReport report;
  InstallProgress progress;
  int repaints = 0;
  {
    // A logoff or shutdown now would leave the install half done until the next run.
    const ShutdownBlock block(splash, L"Installing updates...");
    mainform::InstallProgressView view(splash, progress);
    app.RunWhilePumping([&] {
      InstallOptions options;
      options.tidy_later = true;
      options.progress = &progress;
      options.apply_busy_wait_ms = LimitMs(L"OBUPDATE_TEST_BUSY_WAIT_MS", options.apply_busy_wait_ms);
      options.undo_busy_wait_ms = LimitMs(L"OBUPDATE_TEST_BUSY_WAIT_MS", options.undo_busy_wait_ms);
      // Right before the install's first change, and again before its
      // commit: a copy started meanwhile (by the user, by a watchdog) would
      // run on a half-installed folder and hold its files.
      options.close_application = [&] {
        *closed = true;
        return CloseApplication(platform::ExtractFileName(app_path), close_limit_ms, PlainWait);
      };
      options.before_first_change = [&] { logon_entry::Add(utils::GetTempFolder(), app_path); };
      report = MoveStagedFiles(staging, InstallFolder, options);
    });
    repaints = view.Finish();
  }
  LogInstall(report);
  runlog::Write("splash: the progress bar was repainted " + std::to_string(repaints) + " times");
  return report;
}

// A request value read ahead, to make ready what it asks for; "" when it
// can't be read (it is read again, and any error raised, when its turn comes).
std::string PeekRequest(const char* value_name) {
  try {
    return utils::ReadUserRegString(kRequestKey, value_name, false);
  } catch (const std::exception&) {
    return {};
  }
}

// How the program to start is named to the shell: its folder (the started
// program's current directory) and its full path.
struct Launch {
  std::string program;
  std::wstring folder;
  std::wstring file;
};
Launch LaunchOf(const std::string& program) {
  // The full path, so that the shell never searches elsewhere and starts another
  // program of the same name; a bare name is found through the current directory.
  // The folder stays as named: it is the started program's current directory.
  return {program, platform::Utf8ToWide(platform::ExtractFilePath(program)),
          platform::Utf8ToWide(utils::NativeSystemPath(program))};
}

// What the end of the run needs that doesn't depend on the install, made
// ready while Orbelin still runs, on the thread that ends the run: the
// shortcut's link object and desktop folder when one is asked for, and how
// the program to start is named. The requests themselves are read and
// consumed when their turn comes, as they were.
struct Ending {
  std::optional<shell_link::PreparedShortcut> shortcut;
  Launch launch;
};
Ending PrepareEnding(const std::string& app_path) {
  Ending ending;
  if (!PeekRequest(kShortcutTargetValue).empty()) ending.shortcut = shell_link::PrepareShortcut();
  const std::string program = PeekRequest(kStartAfterUpdateValue);
  ending.launch = LaunchOf(program.empty() ? app_path : program);
  return ending;
}

// Creates the requested desktop shortcut. The request is consumed once done,
// or when there was none; a shortcut that could not be saved is tried again
// by the next run.
void FulfilShortcutRequest(Ending& ending) {
  const std::string target = utils::ReadUserRegString(kRequestKey, kShortcutTargetValue, false);
  // Only read for its type: a request we can't read ends the run before anything is consumed.
  utils::ReadUserRegString(kRequestKey, kShortcutTitleValue, false);
  if (!target.empty()) {
    const shell_link::ShortcutResult result = shell_link::CreateShortcut(
        target, ending.shortcut ? std::move(*ending.shortcut) : shell_link::PreparedShortcut());
    ending.shortcut.reset();
    if (FAILED(result.status)) {
      runlog::Write("shortcut not saved: " + result.failed_step + " failed for " + result.path + ": " +
                    platform::SystemErrorMessage(static_cast<unsigned long>(result.status)) +
                    "; the request is kept for the next run");
      return;
    }
    runlog::Write("shortcut saved: " + result.path + " -> " + target);
  }
  utils::DeleteUserRegValue(kRequestKey, kShortcutTargetValue);
  utils::DeleteUserRegValue(kRequestKey, kShortcutTitleValue);
}

// Starts the requested program, or the requesting application again, from its own folder.
void StartProgram(HWND owner, const std::string& app_path, const Ending& ending) {
  std::string program = utils::ReadUserRegString(kRequestKey, kStartAfterUpdateValue, false);
  utils::DeleteUserRegValue(kRequestKey, kStartAfterUpdateValue);
  if (program.empty()) program = app_path;
  if (program.empty()) {
    runlog::Write("nothing to start");
    return;  // an empty name would open a folder window
  }
  const Launch launch = program == ending.launch.program ? ending.launch : LaunchOf(program);
  ::SetCurrentDirectoryW(launch.folder.c_str());
  const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(owner, L"open", launch.file.c_str(), nullptr,
                                                                launch.folder.empty() ? nullptr : launch.folder.c_str(),
                                                                SW_SHOWNORMAL));
  if (result > 32) {
    runlog::Write("started: " + program);
  } else {
    runlog::Write("could not start " + program + ": " + platform::SystemErrorMessage(::GetLastError()));
  }
}

int RunSequence(ui::Application& app, const std::string& app_path) {
  InstallFolder = NormalizeInstallFolder(utils::ReadUserRegString(kBrannockKey, "OrbelinPath", true));
  runlog::Write("install folder: " + (InstallFolder.empty() ? std::string("(none configured)") : InstallFolder));

  std::unique_ptr<mainform::TfrmMain> frmMain = app.CreateForm<mainform::TfrmMain>();
  frmMain->Show();

  const DWORD turn_limit_ms = LimitMs(L"OBUPDATE_TEST_TURN_WAIT_MS", kTurnWaitMs);
  const ULONGLONG turn_start = ::GetTickCount64();
  const locks::RunLock lock(app, turn_limit_ms);
  if (lock.TimedOut()) {
    runlog::Write("another updater is still at work: nothing done");
    return kExitNotInstalled;
  }
  // The mutex is this session's; the lock file also keeps out an updater of
  // another session or user working on the same folder. Both wait out one bound.
  const ULONGLONG waited = ::GetTickCount64() - turn_start;
  const locks::FolderLock folder_lock(app, InstallFolder,
                               waited >= turn_limit_ms ? 0 : static_cast<DWORD>(turn_limit_ms - waited));
  if (folder_lock.TimedOut()) {
    runlog::Write("another updater is still at work on the install folder: nothing done");
    return kExitNotInstalled;
  }
  const bool at_logon = logon_entry::StartedAtLogon();
  if (at_logon && (InstallFolder.empty() || !InstallInFlight(InstallFolder))) {
    // Finished meanwhile, or the install was deleted: nothing to put right.
    runlog::Write("started at logon, and no install is in flight: nothing done");
    logon_entry::RemoveOnceWhole(utils::GetTempFolder(), InstallFolder);
    return kExitOk;
  }
  if (at_logon) runlog::Write("started at logon to finish an interrupted install");

  const std::string image_name = platform::ExtractFileName(app_path);
  const DWORD close_limit_ms = LimitMs(L"OBUPDATE_TEST_CLOSE_WAIT_MS", kCloseWaitMs);
  // The shortcut and the start run on this thread, in its apartment.
  const platform::ScopedCOMInitializer com;
  Ending ending = PrepareEnding(app_path);

  InstallReport report;
  bool closed = false;
  if (InstallFolder.empty()) {
    // The staged files stay for a later run rather than landing at the root of the current drive.
    runlog::Write("no install folder: the staged files stay");
  } else {
    report = InstallStagedUpdate(app, *frmMain, app_path, close_limit_ms, &closed);
  }
  // Whatever the install came to, Orbelin is closed before it starts again.
  if (!closed && !CloseApplication(image_name, close_limit_ms, PumpingWait(app)))
    report.status = InstallStatus::kApplicationRunning;
  if (OutcomeOf(report.status).shows_box) ShowError(app, DescribeInstallFailure(report, at_logon));
  const InstallOutcome& outcome = OutcomeOf(report.status);
  const bool installed = report.status == InstallStatus::kInstalled;
  if (outcome.restarts) {
    FulfilShortcutRequest(ending);
    StartProgram(app.Handle(), app_path, ending);
  } else {
    runlog::Write("Orbelin is not started, and the shortcut and start requests stay for the next run");
  }

  frmMain.reset();
  if (installed) {
    // Orbelin is already starting: the replaced files' backups go now, off its downtime.
    if (FinishTidying(utils::GetTempFolder() + kStagingFolder, InstallFolder)) {
      runlog::Write("tidied the install folder and the staging folder");
    } else {
      runlog::Write("the tidying could not finish: the next run finishes it");
    }
  }
  logon_entry::RemoveOnceWhole(utils::GetTempFolder(), InstallFolder);
  app.Run();
  return outcome.exit_code;
}

int RunGuarded(const std::string& app_path) {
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
  const std::string temp = utils::GetTempFolder();
  if (temp != "\\") runlog::Open(temp);  // without TEMP there is nowhere to keep a log
  runlog::Write("argument: " + app_path);
  const int exit_code = RunGuarded(app_path);
  runlog::Write("exit code " + std::to_string(exit_code) + " after " + std::to_string(runlog::ElapsedMs()) + " ms");
  runlog::Close();
  return exit_code;
}

}  // namespace update
