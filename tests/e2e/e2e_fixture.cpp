/*
 * Gives the end-to-end tests their own temp, staging, install and desktop folders under dir_,
 * points the registry values and TEMP at them, and runs the updater as a child process. A test
 * lays out an old version and a staged update, runs the updater or kills it midway, then compares
 * folder snapshots. LayOut records the trees that NewVersion and ExpectWholeNewVersion build on,
 * so it has to come before them. Starts of the fake application are read back from log_.
 */
#include "e2e_fixture.h"

#include "platform/scoped.h"
#include "platform/text.h"

namespace e2e {

using namespace testsupport;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// Returns "" when the trees match. The merged tree only supplies the names, as insert keeps the
// expected entry for a shared one; both contents are looked up again. With 12 differences, ten are
// listed and the last line says 2 more.
std::string Differences(const Tree& expected, const Tree& actual) {
  Tree keys = expected;
  keys.insert(actual.begin(), actual.end());
  std::string text;
  int count = 0;
  for (const auto& entry : keys) {
    const auto want = expected.find(entry.first), got = actual.find(entry.first);
    const std::string wanted = want == expected.end() ? "(none)" : want->second;
    const std::string found = got == actual.end() ? "(none)" : got->second;
    if (wanted != found && ++count <= 10) text += "  " + entry.first + ": want " + wanted + ", got " + found + "\n";
  }
  if (count > 10) text += "  ... and " + std::to_string(count - 10) + " more\n";
  return text;
}

// The search also reports "." and "..", so an empty subfolder counts 2, while a missing one counts
// 0.
size_t CountEntries(const std::string& folder) {
  WIN32_FIND_DATAA data;
  platform::ScopedFindHandle find(::FindFirstFileA((folder + "\\*").c_str(), &data));
  size_t count = 0;
  if (find) {
    do {
      ++count;
    } while (::FindNextFileA(find.get(), &data));
  }
  return count;
}

void KillNow(Process& process) {
  ::TerminateProcess(process.handle.get(), 9);
  ::WaitForSingleObject(process.handle.get(), 5000);
}

void E2eTest::SetUp() {
  temp_ = dir_ / "Temp";
  staging_ = temp_ + "\\" + kStagingFolderName;
  desktop_ = dir_ / "Desktop";
  log_ = dir_ / "fakeapp.log";
  MakeDirs(staging_);
  MakeDirs(desktop_);
  SetRegString(kShellFoldersKey, "Desktop", desktop_);
  SetRegString(kUserShellFoldersKey, "Desktop", desktop_, REG_EXPAND_SZ);
  // Must precede SetInstallFolder, which writes its value under this same key.
  DeleteRegTree(kBrannockKey);
  SetInstallFolder(dir_ / "Orbelin");
}

void E2eTest::TearDown() {
  KillLoggedFakeApps(log_);
  DeleteRegTree(kBrannockKey);
}

void E2eTest::SetInstallFolder(const std::string& folder) {
  install_ = folder;
  SetRegString(kBrannockKey, kInstallFolderValue, install_);
  MakeDirs(install_);
}

void E2eTest::InstallApp() {
  if (!FileExists(AppPath())) {
    ASSERT_TRUE(::CopyFileA(FakeAppPath().c_str(), AppPath().c_str(), FALSE)) << AppPath();
  }
}

void E2eTest::ResetFolders() {
  RemoveTree(install_);
  RemoveTree(staging_);
  MakeDirs(staging_);
  // The path is unchanged: the call is there to make the removed folder again.
  SetInstallFolder(install_);
  InstallApp();
}

void E2eTest::SetRequest(const std::string& name, const std::string& value) {
  SetRegString(kRequestKey, name, value);
}

Process E2eTest::StartUpdater(const std::string& args, const std::string& cwd, const EnvChanges& env) {
  return StartUpdaterExe(ObupdatePath(), args, cwd, env);
}

Process E2eTest::StartUpdaterExe(const std::string& exe, const std::string& args, const std::string& cwd,
                                 const EnvChanges& env) {
  // The updater derives its staging folder and its run log's place from TEMP, so this keeps both
  // inside the test's folder.
  EnvChanges all = {{"TEMP", temp_}, {kFakeAppLogVar, log_}};
  all.insert(all.end(), env.begin(), env.end());
  return StartProcess(exe, args, cwd, all);
}

RunResult E2eTest::Finish(Process& updater) {
  RunResult result;
  // The box comes first: the updater can't exit while its message box is open.
  result.box = DismissMessageBox(updater.handle.get(), updater.pid, kRunTimeoutMs);
  result.exit_code = WaitForExit(updater.handle.get(), kRunTimeoutMs);
  // The result keeps STILL_ACTIVE after the kill, so a test can tell a hung run from one that
  // ended.
  if (result.exit_code == STILL_ACTIVE) KillProcess(updater.pid);
  return result;
}

RunResult E2eTest::Run(const std::string& args, const std::string& cwd, const EnvChanges& env) {
  Process updater = StartUpdater(args, cwd, env);
  return Finish(updater);
}

bool E2eTest::WaitForJournal(const Process& updater) const {
  const ULONGLONG start = ::GetTickCount64();
  while (!FileExists(Journal())) {
    if (!IsProcessAlive(updater.pid) || ::GetTickCount64() - start > 30000) return false;
    ::Sleep(1);
  }
  return true;
}

// The span in which an interrupted run has to be undone; once the commit mark exists, the next run
// only finishes the tidying.
bool E2eTest::Installing() const { return FileExists(Journal()) && !FileExists(CommitMark()); }

size_t E2eTest::Starts() const { return ReadFakeAppLog(log_).size(); }

std::vector<FakeAppStart> E2eTest::StartsAfter(size_t known, size_t expected) const {
  // Qualified because the member of the same name hides the namespace's function.
  return testsupport::StartsAfter(log_, known, expected);
}

bool E2eTest::NothingStartedAfter(size_t known) const {
  ::Sleep(500);  // the updater has ended: anything it started has had time to log
  return StartsAfter(known, 0).empty();
}

std::string E2eTest::RunLog() const { return ReadFile(RunLogPath()); }

std::string E2eTest::LastRunLog() const {
  const std::string log = RunLog();
  // The last header starts the latest run. Without a match the whole log is returned.
  const size_t header = log.rfind("\r\n==== ");
  return header == std::string::npos ? log : log.substr(header);
}

E2eTest::RunningCopies E2eTest::StartBothBitnesses(const std::string& app_path) {
  RunningCopies copies;
  copies.x64 = StartFakeApp(app_path, log_, Arch::x64);
  // Both copies share one file name, which is what the updater closes by: for C:\a\app.exe the
  // second is C:\a\x86\app.exe.
  copies.x86 = StartFakeApp(platform::ExtractFilePath(app_path) + "x86\\" + platform::ExtractFileName(app_path),
                            log_, Arch::x86);
  return copies;
}

// A zero timeout: the copies must be gone already, not merely closing.
void E2eTest::ExpectClosed(const RunningCopies& copies) {
  EXPECT_EQ(0u, WaitForExit(copies.x64.handle.get(), 0)) << "64-bit copy closed with exit code 0";
  EXPECT_EQ(0u, WaitForExit(copies.x86.handle.get(), 0)) << "32-bit copy closed with exit code 0";
}

// For example, 7 gives pack1\f7.txt.
std::string E2eTest::FileName(int i) {
  return "pack" + std::to_string(i % 3) + "\\f" + std::to_string(i) + ".txt";
}

void E2eTest::LayOut(int files) {
  files_ = files;
  // Only odd numbers exist beforehand, so the update both replaces and adds: of 6 files, f1, f3
  // and f5 are replaced and f0, f2 and f4 are new.
  for (int i = 1; i < files; i += 2) WriteFile(install_ + "\\" + FileName(i), "old " + std::to_string(i));
  // These files are not in the update, so they must come through it untouched.
  for (const char* folder : {"pack0", "pack1"}) WriteFile(install_ + "\\" + folder + "\\settings.ini", "Orbelin's own");
  WriteFile(install_ + "\\docs\\readme.txt", "old readme");
  for (const char* notes : {"notes1.txt", "notes2.txt"}) WriteFile(install_ + "\\docs\\" + notes, "Orbelin's own");
  WriteFile(install_ + "\\installed_upd.xml", "<old/>");
  old_version_ = Snapshot(install_);
  Stage();
  // Taken before any run, since a finished install leaves the staging folder empty.
  staged_ = Snapshot(staging_);
}

// A plain call records each file's write time; one with `same_times` puts those times back, so
// that the files look like the ones staged before. It therefore needs an earlier plain call.
void E2eTest::Stage(bool same_times) {
  for (int i = 0; i < files_; ++i) WriteFile(staging_ + "\\" + FileName(i), "new " + std::to_string(i));
  WriteFile(staging_ + "\\docs\\readme.txt", "new readme");
  WriteFile(staging_ + "\\installed_upd.xml.new", "<new/>");
  for (const auto& [name, content] : Listing(staging_)) {
    if (content == "<dir>") continue;
    const std::string path = staging_ + "\\" + name;
    if (same_times) {
      platform::ScopedHandle file(::CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(file && ::SetFileTime(file.get(), nullptr, nullptr, &staged_times_[name])) << path;
    } else {
      WIN32_FILE_ATTRIBUTE_DATA data;
      ASSERT_TRUE(::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data));
      staged_times_[name] = data.ftLastWriteTime;
    }
  }
}

Tree E2eTest::NewVersion() const {
  Tree tree = old_version_;
  // Staged entries overlay the old tree, and the .new file is expected under its final name;
  // whatever the update lacks stays as it was.
  for (const auto& [name, content] : staged_)
    tree[name == "installed_upd.xml.new" ? "installed_upd.xml" : name] = content;
  return tree;
}

void E2eTest::ExpectWholeNewVersion(const std::string& context) const {
  EXPECT_EQ("", Differences(NewVersion(), Snapshot(install_))) << context << ": the install folder";
  EXPECT_EQ("", Differences({}, Snapshot(staging_))) << context << ": the staging folder";
}

}  // namespace e2e
