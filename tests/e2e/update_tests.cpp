// End-to-end tests: real obupdate.exe runs in the test prefix against real
// processes, files, registry values and shell links.
#include <windows.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "e2e_fixture.h"
#include "holder_process.h"
#include "platform/application.h"
#include "platform/scoped.h"
#include "platform/text.h"
#include "program/mainform.h"
#include "testsupport.h"

namespace e2e {
namespace {

using namespace testsupport;

constexpr char kShortcutName[] = "Orbelin Cloud.lnk";

struct Shortcut {
  bool loaded = false;
  std::string target;
  std::string working_directory;
  std::string id_list_target;  // the target as the link's item ID list names it
};

Shortcut ReadShortcut(const std::string& path) {
  platform::ScopedCOMInitializer com;
  Shortcut shortcut;
  platform::ComPtr<IShellLinkW> link;
  platform::ComPtr<IPersistFile> file;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                link.receive_void())) ||
      FAILED(link.QueryInterface(IID_IPersistFile, &file)) ||
      FAILED(file->Load(platform::Utf8ToWide(path).c_str(), STGM_READ)))
    return shortcut;
  wchar_t buffer[MAX_PATH * 4] = {};
  link->GetPath(buffer, MAX_PATH * 4, nullptr, SLGP_RAWPATH);
  shortcut.target = platform::WideToUtf8(buffer);
  buffer[0] = L'\0';
  link->GetWorkingDirectory(buffer, MAX_PATH * 4);
  shortcut.working_directory = platform::WideToUtf8(buffer);
  PIDLIST_ABSOLUTE id_list = nullptr;
  if (SUCCEEDED(link->GetIDList(&id_list)) && id_list) {
    buffer[0] = L'\0';
    if (::SHGetPathFromIDListW(id_list, buffer)) shortcut.id_list_target = platform::WideToUtf8(buffer);
    ::CoTaskMemFree(id_list);
  }
  shortcut.loaded = true;
  return shortcut;
}

struct DialogSearch {
  DWORD pid;
  HWND found;
};

void ExpectFacts(const std::string& log, const std::vector<std::string>& facts) {
  for (const std::string& fact : facts) EXPECT_NE(std::string::npos, log.find(fact)) << fact << "\nin:\n" << log;
}

class UpdateTest : public E2eTest {};

TEST_F(UpdateTest, FullUpdateClosesMovesSwapsLinksAndRestarts) {
  // The install folder as it was: two copies of the app running, a read-only
  // file and a folder that the update merges into.
  const RunningCopies running = StartBothBitnesses(AppPath());
  WriteFile(install_ + "\\readme.txt", "old readme");
  ::SetFileAttributesA((install_ + "\\readme.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  WriteFile(install_ + "\\data\\old.txt", "kept");
  WriteFile(install_ + "\\installed_upd.xml", "<old/>");
  // The staged update, with a nested folder and the new manifest.
  ASSERT_TRUE(::CopyFileA(FakeAppPath().c_str(), (staging_ + "\\Orbelin.exe").c_str(), FALSE));
  WriteFile(staging_ + "\\readme.txt", "new readme");
  WriteFile(staging_ + "\\data\\new.txt", "new");
  WriteFile(staging_ + "\\data\\sub\\deep.txt", "deep");
  WriteFile(staging_ + "\\plugins\\p.dll", "plugin");
  WriteFile(staging_ + "\\installed_upd.xml.new", "<new/>");
  SetRequest("lumsett_create_desktop_icon_exename", AppPath());
  SetRequest("lumsett_create_desktop_icon_title", "Orbelin Cloud");

  EXPECT_EQ(0u, Run(AppArgument()).exit_code);

  ExpectClosed(running);
  EXPECT_EQ("new readme", ReadFile(install_ + "\\readme.txt"));
  EXPECT_EQ("kept", ReadFile(install_ + "\\data\\old.txt"));
  EXPECT_EQ("new", ReadFile(install_ + "\\data\\new.txt"));
  EXPECT_EQ("deep", ReadFile(install_ + "\\data\\sub\\deep.txt"));
  EXPECT_EQ("plugin", ReadFile(install_ + "\\plugins\\p.dll"));
  EXPECT_EQ("<new/>", ReadFile(install_ + "\\installed_upd.xml"));
  EXPECT_FALSE(FileExists(install_ + "\\installed_upd.xml.new"));
  EXPECT_TRUE(DirExists(staging_));
  EXPECT_TRUE(Snapshot(staging_).empty());

  const Shortcut shortcut = ReadShortcut(desktop_ + "\\" + kShortcutName);
  ASSERT_TRUE(shortcut.loaded);
  EXPECT_EQ(platform::AsciiUpperCase(AppPath()), platform::AsciiUpperCase(shortcut.target));
  EXPECT_EQ(platform::AsciiUpperCase(install_ + "\\"), platform::AsciiUpperCase(shortcut.working_directory));

  for (const char* value : {"lumsett_create_desktop_icon_exename", "lumsett_create_desktop_icon_title",
                            "lumsett_start_after_update"})
    EXPECT_FALSE(RegValueExists(kRequestKey, value)) << value;
  EXPECT_EQ(install_, RegStringRaw(kBrannockKey, kInstallFolderValue));

  const auto restarted = StartsAfter(2);
  ASSERT_EQ(1u, restarted.size());
  EXPECT_EQ(platform::AsciiUpperCase(AppPath()), platform::AsciiUpperCase(restarted[0].exe));
  EXPECT_EQ(platform::AsciiUpperCase(install_), platform::AsciiUpperCase(restarted[0].cwd));
}

TEST_F(UpdateTest, StartRequestStartsThatProgramFromItsFolder) {
  // Stored with a trailing backslash: the same install folder.
  SetRegString(kBrannockKey, kInstallFolderValue, install_ + "\\");
  const RunningCopies running = StartBothBitnesses(AppPath());
  const std::string other = dir_ / "Other\\Other.exe";
  MakeDirs(dir_ / "Other");
  ASSERT_TRUE(::CopyFileA(FakeAppPath().c_str(), other.c_str(), FALSE));
  WriteFile(staging_ + "\\a.txt", "a");
  SetRequest("lumsett_start_after_update", other);

  EXPECT_EQ(0u, Run(AppArgument()).exit_code);

  ExpectClosed(running);
  EXPECT_EQ("a", ReadFile(install_ + "\\a.txt"));
  EXPECT_FALSE(RegValueExists(kRequestKey, "lumsett_start_after_update"));
  const auto started = StartsAfter(2);
  ASSERT_EQ(1u, started.size());
  EXPECT_EQ(platform::AsciiUpperCase(other), platform::AsciiUpperCase(started[0].exe));
  EXPECT_EQ(platform::AsciiUpperCase(dir_ / "Other"), platform::AsciiUpperCase(started[0].cwd));
}

// The shipped 32-bit updater sees SysWOW64 as the system folder: a program
// named there must still be the one started, never a 32-bit namesake or none.
TEST_F(UpdateTest, StartRequestInTheSystemFolderStartsThatProgram) {
  char system_dir[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryA(system_dir, MAX_PATH), 0u);  // the real one: this test program is 64-bit
  const std::string program = std::string(system_dir) + "\\obstart" + std::to_string(::GetCurrentProcessId()) + ".exe";
  ASSERT_TRUE(::CopyFileA(FakeAppPath(Arch::x64).c_str(), program.c_str(), FALSE));
  SetRequest("lumsett_start_after_update", program);

  EXPECT_EQ(0u, Run("").exit_code);

  const auto started = StartsAfter(0);
  KillLoggedFakeApps(log_);
  ::DeleteFileA(program.c_str());
  ASSERT_EQ(1u, started.size());
  EXPECT_EQ(platform::AsciiUpperCase(program), platform::AsciiUpperCase(started[0].exe));
  EXPECT_EQ(platform::AsciiUpperCase(system_dir), platform::AsciiUpperCase(started[0].cwd));
}

TEST_F(UpdateTest, ShortcutRequestWithoutTargetCreatesNoShortcutButIsConsumed) {
  for (bool target_present : {false, true}) {
    SCOPED_TRACE(target_present ? "empty target" : "missing target");
    if (target_present) SetRequest("lumsett_create_desktop_icon_exename", "");
    SetRequest("lumsett_create_desktop_icon_title", "Orbelin Cloud");

    EXPECT_EQ(0u, Run("").exit_code);

    EXPECT_FALSE(FileExists(desktop_ + "\\" + kShortcutName));
    EXPECT_FALSE(RegValueExists(kRequestKey, "lumsett_create_desktop_icon_exename"));
    EXPECT_FALSE(RegValueExists(kRequestKey, "lumsett_create_desktop_icon_title"));
  }
}

TEST_F(UpdateTest, NonTextTitleEndsTheRunWithAnErrorBoxBeforeTheShortcut) {
  WriteFile(staging_ + "\\a.txt", "a");
  SetRequest("lumsett_create_desktop_icon_exename", AppPath());
  SetRegDword(kRequestKey, "lumsett_create_desktop_icon_title", 7);
  SetRequest("lumsett_start_after_update", AppPath());
  InstallApp();

  const RunResult run = Run(AppArgument());
  const MessageBoxSeen& box = run.box;
  EXPECT_EQ(1u, run.exit_code);

  ASSERT_TRUE(box.shown);
  EXPECT_EQ("Orbelin", box.caption);
  EXPECT_EQ("Invalid data type for 'lumsett_create_desktop_icon_title'", box.text);
  EXPECT_TRUE(box.topmost) << "shown once the splash is gone: nothing else keeps it in sight";
  EXPECT_EQ("a", ReadFile(install_ + "\\a.txt")) << "the steps before it ran";
  EXPECT_FALSE(FileExists(desktop_ + "\\" + kShortcutName));
  for (const char* value : {"lumsett_create_desktop_icon_exename", "lumsett_create_desktop_icon_title",
                            "lumsett_start_after_update"})
    EXPECT_TRUE(RegValueExists(kRequestKey, value)) << value;
  EXPECT_TRUE(NothingStartedAfter(0));
}

TEST_F(UpdateTest, WithoutArgumentTheUpdateLandsAndNothingIsStarted) {
  Process bystander = StartFakeApp(dir_ / "Bystander\\Orbelin.exe", log_);
  WriteFile(staging_ + "\\a.txt", "a");
  const DWORD start = ::GetTickCount();

  EXPECT_EQ(0u, Run("").exit_code);

  EXPECT_LT(::GetTickCount() - start, 20000u);
  EXPECT_TRUE(IsProcessAlive(bystander.pid)) << "an empty image name matches nothing";
  EXPECT_EQ("a", ReadFile(install_ + "\\a.txt"));
  EXPECT_TRUE(NothingStartedAfter(1));
}

TEST_F(UpdateTest, WithoutInstallFolderStagedFilesStayForALaterRun) {
  DeleteRegTree(kBrannockKey);
  WriteFile(staging_ + "\\a.txt", "a");
  WriteFile(staging_ + "\\installed_upd.xml.new", "<new/>");
  InstallApp();

  // Started in the test folder: a root-relative move would land in C:\.
  EXPECT_EQ(0u, Run(AppArgument(), dir_.path()).exit_code);

  EXPECT_EQ("a", ReadFile(staging_ + "\\a.txt"));
  EXPECT_EQ("<new/>", ReadFile(staging_ + "\\installed_upd.xml.new"));
  EXPECT_FALSE(FileExists("C:\\a.txt"));
  EXPECT_FALSE(FileExists("C:\\installed_upd.xml"));
  EXPECT_TRUE(RegKeyExists(kBrannockKey)) << "created when missing";
  EXPECT_EQ(1u, StartsAfter(0).size()) << "the application still comes back";
}

TEST_F(UpdateTest, ManifestIsKeptWhenNoNewOneCame) {
  WriteFile(install_ + "\\installed_upd.xml", "<old/>");
  WriteFile(staging_ + "\\a.txt", "a");

  EXPECT_EQ(0u, Run("").exit_code);

  EXPECT_EQ("<old/>", ReadFile(install_ + "\\installed_upd.xml"));
}

TEST_F(UpdateTest, NetworkInstallFolderKeepsItsLeadingBackslashes) {
  // \\obtestserver\share is C:\obunc in the test prefix (see scripts/lib/wine.sh).
  if (!DirExists("\\\\obtestserver\\share")) GTEST_SKIP() << "no test share in this prefix";
  const std::string share_folder = "C:\\obunc\\" + platform::ExtractFileName(dir_.path());
  RemoveTree(share_folder);
  MakeDirs(share_folder);
  SetRegString(kBrannockKey, kInstallFolderValue, "\\\\obtestserver\\share\\" + platform::ExtractFileName(dir_.path()));
  WriteFile(staging_ + "\\sub\\a.txt", "a");
  WriteFile(staging_ + "\\installed_upd.xml.new", "<new/>");

  EXPECT_EQ(0u, Run("").exit_code);

  EXPECT_EQ("a", ReadFile(share_folder + "\\sub\\a.txt"));
  EXPECT_EQ("<new/>", ReadFile(share_folder + "\\installed_upd.xml"));
  EXPECT_FALSE(DirExists("C:\\obtestserver"));
  RemoveTree(share_folder);
}

TEST_F(UpdateTest, MissingDesktopValueFallsBackToTheShellsDesktop) {
  shell_desktop_.Delete();
  user_shell_desktop_.Delete();
  char shell_desktop[MAX_PATH] = {};
  ASSERT_TRUE(SUCCEEDED(::SHGetFolderPathA(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT,
                                           shell_desktop)));
  const std::string link = std::string(shell_desktop) + "\\" + kShortcutName;
  ::DeleteFileA(link.c_str());
  shell_desktop_.Delete();
  user_shell_desktop_.Delete();
  SetRequest("lumsett_create_desktop_icon_exename", AppPath());

  EXPECT_EQ(0u, Run("").exit_code);

  EXPECT_TRUE(ReadShortcut(link).loaded) << link;
  EXPECT_FALSE(FileExists(std::string("C:\\") + kShortcutName));
  ::DeleteFileA(link.c_str());
}

TEST_F(UpdateTest, AShortcutThatCouldNotBeSavedIsTriedAgainByTheNextRun) {
  // The desktop folder named in the registry doesn't exist (yet): the save fails.
  const std::string desktop = dir_ / "Desktop later";
  SetRegString(kShellFoldersKey, "Desktop", desktop);
  SetRegString(kUserShellFoldersKey, "Desktop", desktop, REG_EXPAND_SZ);
  SetRequest("lumsett_create_desktop_icon_exename", AppPath());
  SetRequest("lumsett_create_desktop_icon_title", "Orbelin Cloud");

  EXPECT_EQ(0u, Run("").exit_code);

  EXPECT_TRUE(RegValueExists(kRequestKey, "lumsett_create_desktop_icon_exename"));
  EXPECT_TRUE(RegValueExists(kRequestKey, "lumsett_create_desktop_icon_title"));
  ExpectFacts(RunLog(), {"shortcut not saved: Save failed for " + desktop + "\\" + kShortcutName + ": ",
                         "the request is kept for the next run"});

  MakeDirs(desktop);
  EXPECT_EQ(0u, Run("").exit_code);

  EXPECT_TRUE(ReadShortcut(desktop + "\\" + kShortcutName).loaded);
  EXPECT_FALSE(RegValueExists(kRequestKey, "lumsett_create_desktop_icon_exename"));
  EXPECT_FALSE(RegValueExists(kRequestKey, "lumsett_create_desktop_icon_title"));
}

TEST_F(UpdateTest, StartsExactlyTheNamedProgram) {
  // Started from a folder holding another Orbelin.exe, a request for a
  // missing one must not start that one.
  const std::string decoy_folder = dir_ / "Decoy";
  MakeDirs(decoy_folder);
  ASSERT_TRUE(::CopyFileA(FakeAppPath().c_str(), (decoy_folder + "\\Helper.exe").c_str(), FALSE));
  ASSERT_TRUE(::CopyFileA(FakeAppPath().c_str(), (decoy_folder + "\\Orbelin.exe").c_str(), FALSE));
  const size_t known = Starts();

  SetRequest("lumsett_start_after_update", dir_ / "Missing\\Orbelin.exe");
  EXPECT_EQ(0u, Run("", decoy_folder).exit_code);
  EXPECT_TRUE(NothingStartedAfter(known));

  // A bare name has no folder to go to: it is found in the folder we were started in.
  SetRequest("lumsett_start_after_update", "Helper.exe");
  EXPECT_EQ(0u, Run("", decoy_folder).exit_code);
  const auto started = StartsAfter(known);
  ASSERT_EQ(1u, started.size());
  EXPECT_EQ(platform::AsciiUpperCase(decoy_folder + "\\Helper.exe"), platform::AsciiUpperCase(started[0].exe));
}

TEST_F(UpdateTest, AFileHeldOpenKeepsThePreviousVersionUntilItIsFree) {
  Process app = StartFakeApp(AppPath(), log_);
  WriteFile(install_ + "\\sub\\busy.txt", "old busy");
  WriteFile(install_ + "\\installed_upd.xml", "<old/>");
  WriteFile(staging_ + "\\free.txt", "free");
  WriteFile(staging_ + "\\sub\\busy.txt", "new busy");
  WriteFile(staging_ + "\\installed_upd.xml.new", "<new/>");
  const Tree install_before = Snapshot(install_), staging_before = Snapshot(staging_);
  // Another program holds the installed file open without sharing it.
  platform::ScopedHandle holder(::CreateFileA((install_ + "\\sub\\busy.txt").c_str(), GENERIC_READ, 0, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid());

  const RunResult run = Run(AppArgument());
  const MessageBoxSeen& box = run.box;
  EXPECT_EQ(2u, run.exit_code);

  holder.reset();
  ASSERT_TRUE(box.shown);
  EXPECT_FALSE(box.topmost) << "shown over the splash, as it always was";
  EXPECT_EQ("Orbelin", box.caption);
  EXPECT_NE(std::string::npos, box.text.find(install_ + "\\sub\\busy.txt: ")) << box.text;
  EXPECT_NE(std::string::npos, box.text.find("previous version of Orbelin was kept")) << box.text;
  EXPECT_EQ(install_before, Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_EQ(staging_before, Snapshot(staging_)) << Describe(Snapshot(staging_));
  EXPECT_EQ(1u, StartsAfter(1).size()) << "the previous version comes back";

  EXPECT_EQ(0u, Run(AppArgument()).exit_code);
  EXPECT_EQ("free", ReadFile(install_ + "\\free.txt"));
  EXPECT_EQ("new busy", ReadFile(install_ + "\\sub\\busy.txt"));
  EXPECT_EQ("<new/>", ReadFile(install_ + "\\installed_upd.xml"));
  EXPECT_TRUE(Snapshot(staging_).empty());
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

// A file held open for the whole run by a program of a distinctive name:
// the box and the log name it by its image and id; the previous version is
// kept, as for any busy file.
TEST_F(UpdateTest, TheBoxNamesWhatHoldsABusyFile) {
  WriteFile(install_ + "\\sub\\busy.txt", "old busy");
  WriteFile(staging_ + "\\free.txt", "free");
  WriteFile(staging_ + "\\sub\\busy.txt", "new busy");
  const Tree install_before = Snapshot(install_), staging_before = Snapshot(staging_);
  const std::string image = dir_ / "tools\\obholder_zq.exe";
  MakeDirs(dir_ / "tools");
  ASSERT_TRUE(Copy(ExePath(), image));
  Process holder = StartHolder(image, {install_ + "\\sub\\busy.txt"}, {});

  const RunResult run = Run(AppArgument(), "", {{"OBUPDATE_TEST_BUSY_WAIT_MS", "1000"}});
  KillProcess(holder.pid);
  EXPECT_EQ(2u, run.exit_code);
  ASSERT_TRUE(run.box.shown);
  const std::string named = "obholder_zq.exe (process " + std::to_string(holder.pid) + ")";
  EXPECT_NE(std::string::npos, run.box.text.find(install_ + "\\sub\\busy.txt: ")) << run.box.text;
  EXPECT_NE(std::string::npos, run.box.text.find("It is open in " + named + ".")) << run.box.text;
  ExpectFacts(LastRunLog(), {"busy: " + install_ + "\\sub\\busy.txt is open in: ",
                             "obholder_zq.exe (process " + std::to_string(holder.pid) + ", session "});
  EXPECT_EQ(install_before, Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_EQ(staging_before, Snapshot(staging_)) << Describe(Snapshot(staging_));
}

// A program we don't close (a sync client, another account's Orbelin),
// run by the test below in a process of its own: writes small files into a
// folder, one after another, each closed at once, and names each in its log
// once written, until its stop file appears; faster once the file named
// `OBTEST_WRITE_AFTER` is there. A folder that is away for a
// moment (between a swap's two renames) is tried again.
TEST(FileWriter, DISABLED_WritesFilesUntilStopped) {
  const auto environment = [](const char* name) {
    char value[1024] = {};
    const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof(value));
    return n > 0 && n < sizeof(value) ? std::string(value) : std::string();
  };
  const std::string folder = environment("OBTEST_WRITE_INTO"), log = environment("OBTEST_WRITE_LOG");
  const std::string after = environment("OBTEST_WRITE_AFTER");
  ASSERT_FALSE(folder.empty() || log.empty());
  // Slowly at first, then as fast as it can once `after` is there.
  for (int i = 0; i < 20000 && !FileExists(log + ".stop"); ::Sleep(FileExists(after) ? 1 : 20)) {
    const std::string name = "synced " + std::to_string(i) + ".txt";
    {
      platform::ScopedHandle file(::CreateFileW(LongPath(folder + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file) continue;
      DWORD written = 0;
      ::WriteFile(file.get(), name.data(), static_cast<DWORD>(name.size()), &written, nullptr);
    }
    platform::ScopedHandle journal(::CreateFileW(LongPath(log).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const std::string line = name + "\n";
    DWORD written = 0;
    ASSERT_TRUE(journal && ::WriteFile(journal.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr));
    ++i;
  }
}

// While the update swaps a folder, a program we don't close writes files
// into it, faster once the install has begun: every one of them is there
// afterwards, and the update is whole.
TEST_F(UpdateTest, FilesAnotherProgramWritesDuringTheUpdateAreAllKept) {
  LayOut(300);
  const std::string writer_log = dir_ / "writer.log";
  Process writer = StartProcess(ExePath(), "--gtest_filter=FileWriter.* --gtest_also_run_disabled_tests --gtest_brief=1",
                                "", {{"OBTEST_WRITE_INTO", install_ + "\\pack0"}, {"OBTEST_WRITE_LOG", writer_log},
                                     {"OBTEST_WRITE_AFTER", Journal()}, {"GTEST_TOTAL_SHARDS", ""},
                                     {"GTEST_SHARD_INDEX", ""}});
  // Under load, a new process may take seconds to begin.
  for (int i = 0; i < 3000 && ReadFile(writer_log).size() < 3 * sizeof("synced 0.txt"); ++i) ::Sleep(10);
  ASSERT_FALSE(ReadFile(writer_log).empty()) << "the writer never began";
  const RunResult run = Run(AppArgument());
  WriteFile(writer_log + ".stop", "");
  EXPECT_EQ(0u, WaitForExit(writer.handle.get(), 30000)) << "the writer";
  EXPECT_EQ(0u, run.exit_code) << LastRunLog();

  Tree expected = NewVersion();
  size_t written = 0;
  for (size_t start = 0, end; (end = ReadFile(writer_log).find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string name = ReadFile(writer_log).substr(start, end - start);
    expected["pack0\\" + name] = name;
    ++written;
  }
  EXPECT_GT(written, 10u);
  EXPECT_EQ("", Differences(expected, Snapshot(install_))) << LastRunLog();
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

// What the stand-in's log (fakeapp --work) says Orbelin did, replayed onto
// `tree`: every change it ended. The one its termination cut short, if any,
// may have happened or not (and a write may have left the file empty): each
// tree it may have left is returned, the first with nothing of it done.
std::vector<Tree> ReplayWork(const std::string& log, Tree tree) {
  struct Change {
    std::string op, path, content;
  };
  const auto apply = [](const Change& change, Tree* tree, const std::string& written) {
    if (change.op == "write") (*tree)[change.path] = written;
    if (change.op == "move") {
      (*tree)[change.content] = (*tree)[change.path];
      tree->erase(change.path);
    }
    if (change.op == "delete") tree->erase(change.path);
    if (change.op == "mkdir") (*tree)[change.path + "\\"] = "<dir>";
  };
  std::map<std::string, Change> begun;
  std::string last;
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::vector<std::string> fields;
    const std::string line = log.substr(start, end - start);
    for (size_t from = 0, tab;; from = tab + 1) {
      tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab - from));
      if (tab == std::string::npos) break;
    }
    if (fields.size() == 4) {
      begun[fields[0]] = {fields[1], fields[2], fields[3]};
      last = fields[0];
    } else if (fields.size() == 2) {
      if (fields[1] == "ok") apply(begun[fields[0]], &tree, begun[fields[0]].content);
      begun.erase(fields[0]);
    }
  }
  std::vector<Tree> trees = {tree};
  if (begun.count(last)) {
    for (const std::string& written : {begun[last].content, std::string()}) {
      trees.push_back(tree);
      apply(begun[last], &trees.back(), written);
    }
  }
  return trees;
}

// Orbelin goes on working in its folder until it is closed, all through the
// plan and the copies across volumes (the install folder on T:, TEMP on C:):
// it saves its settings by write-then-rename in a folder swapped carrying
// them over, writes new files into a folder the update swaps whole and
// deletes older ones, replaces a file of its own by deleting it and writing
// it anew, and once the plan is made, makes and fills a folder the update
// brings as new and deletes a file the update replaces. The update lands whole in this run, and every file Orbelin wrote
// holds what it last wrote.
TEST_F(UpdateTest, OrbelinAtWorkUntilItIsClosedLosesNothingAndTheUpdateLands) {
  if (!DirExists("T:\\")) GTEST_SKIP() << "no second volume in this prefix";
  const std::string elsewhere = "T:\\" + platform::ExtractFileName(dir_.path());
  RemoveTree(elsewhere);
  // Orbelin, restarted from there by the update, is ended first.
  struct RemoveAtEnd {
    std::string path, fakeapp_log;
    ~RemoveAtEnd() {
      KillLoggedFakeApps(fakeapp_log);
      RemoveTree(path);
    }
  } remove_at_end{elsewhere, log_};
  SetInstallFolder(elsewhere + "\\Orbelin");
  InstallApp();
  LayOut(1500);
  WriteFile(staging_ + "\\plugins\\p.dll", "new plugin");
  WriteFile(staging_ + "\\plugins\\sub\\q.dll", "new q");
  staged_ = Snapshot(staging_);

  const std::string work_log = dir_ / "work.log";
  Process orbelin =
      StartProcess(AppPath(), "--work " + Quoted(work_log) + " " + Quoted(Journal()), "", {{kFakeAppLogVar, log_}});
  for (int i = 0; i < 3000 && ReadFile(work_log).size() < 200; ++i) ::Sleep(10);
  ASSERT_FALSE(ReadFile(work_log).empty()) << "Orbelin never began its work";
  Process updater = StartUpdater(AppArgument());
  const RunResult run = Finish(updater);
  EXPECT_EQ(0u, run.exit_code) << run.box.text << "\n" << LastRunLog();
  EXPECT_NE(STILL_ACTIVE, WaitForExit(orbelin.handle.get(), 0)) << "Orbelin closed by the update";
  const std::string work = ReadFile(work_log);
  EXPECT_NE(std::string::npos, work.find("\tmkdir\tplugins")) << "Orbelin at work after the plan";

  // The update's files are the update's; every other file is as Orbelin left it.
  const Tree installed = Snapshot(install_);
  std::string differences;
  for (Tree expected : ReplayWork(work, NewVersion())) {
    for (const auto& [name, content] : staged_)
      expected[name == "installed_upd.xml.new" ? "installed_upd.xml" : name] = content;
    differences = Differences(expected, installed);
    if (differences.empty()) break;
  }
  EXPECT_EQ("", differences) << LastRunLog();
  EXPECT_EQ("", Differences({}, Snapshot(staging_))) << "the staging folder";
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

// A file where the update brings a folder is kept beside it, and the update lands.
TEST_F(UpdateTest, AFileWhereTheUpdateBringsAFolderIsKeptBeside) {
  WriteFile(install_ + "\\plugins", "a file");
  WriteFile(staging_ + "\\a.txt", "a");
  WriteFile(staging_ + "\\plugins\\p.dll", "p");
  Tree expected = Snapshot(install_);
  expected.erase("plugins");
  expected["plugins (kept by the update)"] = "a file";
  expected["a.txt"] = "a";
  expected["plugins\\"] = "<dir>";
  expected["plugins\\p.dll"] = "p";

  const RunResult run = Run("");
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_TRUE(run.box.text.empty()) << run.box.text;
  EXPECT_EQ(expected, Snapshot(install_)) << Differences(expected, Snapshot(install_));
  EXPECT_TRUE(Snapshot(staging_).empty());
  EXPECT_NE(std::string::npos, RunLog().find("plugins (kept by the update)")) << RunLog();
}

TEST_F(UpdateTest, AFullVolumeKeepsNoPartialFile) {
  // F: is a small volume of its own in the test prefix (see scripts/lib/wine.sh).
  if (!DirExists("F:\\")) GTEST_SKIP() << "no small volume in this prefix";
  const std::string install = "F:\\Orbelin" + std::to_string(::GetCurrentProcessId());
  RemoveTree(install);
  SetRegString(kBrannockKey, kInstallFolderValue, install);
  WriteFile(install + "\\Orbelin.dat", "old");
  WriteFile(install + "\\installed_upd.xml", "<old/>");
  WriteFile(staging_ + "\\Orbelin.dat", "new");
  WriteFile(staging_ + "\\installed_upd.xml.new", "<new/>");
  WriteFile(staging_ + "\\big.bin", std::string(3 << 20, 'b'));  // more than the volume holds
  const Tree install_before = Snapshot(install), staging_before = Snapshot(staging_);
  ULARGE_INTEGER free_before = {}, free_after = {};
  ::GetDiskFreeSpaceExA("F:\\", &free_before, nullptr, nullptr);

  const RunResult run = Run("");
  const MessageBoxSeen& box = run.box;
  EXPECT_EQ(2u, run.exit_code);

  EXPECT_NE(std::string::npos, box.text.find(install + "\\big.bin: ")) << box.text;
  EXPECT_EQ(install_before, Snapshot(install)) << Describe(Snapshot(install));
  EXPECT_EQ(staging_before, Snapshot(staging_));
  ::GetDiskFreeSpaceExA("F:\\", &free_after, nullptr, nullptr);
  EXPECT_EQ(free_before.QuadPart, free_after.QuadPart) << "no partial copy left behind";
  RemoveTree(install);
}

TEST_F(UpdateTest, KilledAtAnyMomentTheNextRunInstallsEverything) {
  constexpr int kFiles = 2000;
  int killed_mid_install = 0;
  for (const DWORD delay_ms : {0, 150, 500}) {
    SCOPED_TRACE("killed " + std::to_string(delay_ms) + " ms into the install");
    RemoveTree(install_);
    RemoveTree(staging_);
    LayOut(kFiles);
    // Held by a scanner, so that pack0's swap is refused and its files go
    // one by one: the install lasts long enough for the kills to land in it,
    // beside a swap carrying settings over (pack1), a whole swap (pack2) and
    // a merge (docs).
    platform::ScopedHandle settings = HoldFile(install_ + "\\pack0\\settings.ini");

    Process updater = StartUpdater("");
    for (int i = 0; i < 2000 && !FileExists(Journal()) && IsProcessAlive(updater.pid); ++i) ::Sleep(1);
    ::Sleep(delay_ms);
    KillNow(updater);
    if (Installing()) ++killed_mid_install;

    EXPECT_EQ(0u, Run("").exit_code) << LastRunLog();
    settings.reset();
    EXPECT_FALSE(DirExists(RollbackFolder()));
    ExpectWholeNewVersion("");
  }
  EXPECT_GE(killed_mid_install, 2) << "the kills should land while files are moving";
}

TEST_F(UpdateTest, ReplacesItselfWhenTheUpdateCarriesANewUpdater) {
  // The updater runs from the install folder, and the update brings a new one
  // (the same program with a marker appended, still a valid exe).
  const std::string installed_updater = install_ + "\\obupdate.exe";
  ASSERT_TRUE(::CopyFileA(ObupdatePath().c_str(), installed_updater.c_str(), FALSE));
  const std::string new_updater = ReadFile(ObupdatePath()) + "new updater";
  WriteFile(staging_ + "\\obupdate.exe", new_updater);
  WriteFile(staging_ + "\\a.txt", "a");
  Process app = StartFakeApp(AppPath(), log_);

  Process updater = StartUpdaterExe(installed_updater, AppArgument());
  EXPECT_EQ(0u, WaitForExit(updater.handle.get(), kRunTimeoutMs));

  EXPECT_EQ(new_updater, ReadFile(installed_updater));
  EXPECT_EQ("a", ReadFile(install_ + "\\a.txt"));
  EXPECT_TRUE(Snapshot(staging_).empty());
  EXPECT_EQ(1u, StartsAfter(1).size());
  // The old copy could not be deleted while it ran: it is all that is left.
  for (const auto& [path, content] : Snapshot(RollbackFolder())) {
    if (content != "<dir>") {
      EXPECT_EQ("old\\obupdate.exe", path);
    }
  }

  // The next run, by the new updater, removes it.
  Process next = StartUpdaterExe(installed_updater, AppArgument());
  EXPECT_EQ(0u, WaitForExit(next.handle.get(), kRunTimeoutMs));
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

TEST_F(UpdateTest, TwoUpdatersAtOnceBothSucceedAndOneAppRuns) {
  Process app = StartFakeApp(AppPath(), log_);
  for (int i = 0; i < 200; ++i) WriteFile(staging_ + "\\d" + std::to_string(i % 4) + "\\f" + std::to_string(i), "new");
  WriteFile(staging_ + "\\installed_upd.xml.new", "<new/>");

  Process first = StartUpdater(AppArgument());
  Process second = StartUpdater(AppArgument());
  EXPECT_EQ(0u, WaitForExit(first.handle.get(), kRunTimeoutMs));
  EXPECT_EQ(0u, WaitForExit(second.handle.get(), kRunTimeoutMs));

  EXPECT_EQ(206u, Snapshot(install_).size()) << "200 files in 4 folders, the manifest and Orbelin.exe";
  EXPECT_EQ("<new/>", ReadFile(install_ + "\\installed_upd.xml"));
  EXPECT_TRUE(Snapshot(staging_).empty());
  ::Sleep(500);
  int running = 0;
  for (const auto& start : ReadFakeAppLog(log_)) running += IsProcessAlive(start.pid) ? 1 : 0;
  EXPECT_EQ(1, running);
}

TEST_F(UpdateTest, NamesOutsideTheLegacyCodePage) {
  const std::string install = dir_ / "\xD0\x9E\xD1\x80\xD0\xB1\xD0\xB5\xD0\xBB\xD0\xB8\xD0\xBD";  // Орбелин
  const std::string app = install + "\\\xD0\x9E\xD1\x80\xD0\xB1.exe";                             // Орб.exe
  const std::string staged = "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD0\xB5\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt";
  SetRegString(kBrannockKey, kInstallFolderValue, install);
  const RunningCopies running = StartBothBitnesses(app);
  WriteFile(staging_ + "\\" + staged, "data");
  SetRequest("lumsett_create_desktop_icon_exename", app);

  EXPECT_EQ(0u, Run(Quoted(app)).exit_code);

  ExpectClosed(running);
  EXPECT_EQ("data", ReadFile(install + "\\" + staged));
  EXPECT_EQ(app, ReadShortcut(desktop_ + "\\" + kShortcutName).target);
  const auto restarted = StartsAfter(2);
  ASSERT_EQ(1u, restarted.size());
  EXPECT_EQ(app, restarted[0].exe);
  EXPECT_EQ(install, restarted[0].cwd);
}

// Windows before 10 1903 ignores the manifest's UTF-8 code page: the
// system's own is in force (1252 here), and names outside it must still
// work. The build without that element stands in for it.
class WithoutTheUtf8CodePage : public UpdateTest {};

TEST_F(WithoutTheUtf8CodePage, GreekInstallFolderAndTempInstallLinkAndRestart) {
  const std::string install = dir_ / "\xCE\x9F\xCF\x81\xCE\xBC\xCF\x80\xCE\xB5\xCE\xBB\xCE\xAF\xCE\xBD";  // Ορμπελίν
  const std::string app = install + "\\\xCE\x9F\xCF\x81\xCE\xBC\xCF\x80.exe";  // Ορμπ.exe
  const std::string staged = "\xCE\x9D\xCE\xAD\xCE\xB1\\\xCE\xB1\xCF\x81\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF.txt";  // Νέα\αρχείο.txt
  temp_ = dir_ / "\xCE\xA0\xCF\x81\xCE\xBF\xCF\x83\xCF\x89\xCF\x81\xCE\xB9\xCE\xBD\xCE\xAC";  // Προσωρινά
  staging_ = temp_ + "\\" + kStagingFolderName;
  SetRegString(kBrannockKey, kInstallFolderValue, install);
  const RunningCopies running = StartBothBitnesses(app);
  WriteFile(staging_ + "\\" + staged, "data");
  SetRequest("lumsett_create_desktop_icon_exename", app);

  Process updater = StartUpdaterExe(ExeDir() + "obupdate_nocp.exe", Quoted(app));
  const DWORD exit_code = WaitForExit(updater.handle.get(), kRunTimeoutMs);

  const std::string log = RunLog();
  ASSERT_NE(std::string::npos, log.find(", code page 1252\r\n")) << "the run must see the legacy code page:\n" << log;
  EXPECT_EQ(0u, exit_code) << log;
  ExpectClosed(running);
  EXPECT_EQ("data", ReadFile(install + "\\" + staged)) << log;
  const Shortcut shortcut = ReadShortcut(desktop_ + "\\" + kShortcutName);
  EXPECT_TRUE(shortcut.loaded);
  // Not GetPath: Wine answers it from the path the link keeps in the writer's code page (see docs/wine.md).
  EXPECT_EQ(app, shortcut.id_list_target);
  EXPECT_EQ(install + "\\", shortcut.working_directory);
  const auto restarted = StartsAfter(2);
  ASSERT_EQ(1u, restarted.size());
  EXPECT_EQ(app, restarted[0].exe);
  EXPECT_EQ(install, restarted[0].cwd);
}

// A file whose installed path is about 300 characters (its backup under
// obupdate_rollback\old\ is longer still) replaced by the update, and a new
// one beside it: held open, the update rolls back whole; once free, it
// installs whole and leaves nothing behind.
TEST_F(UpdateTest, PathsPastMaxPathRollBackWholeOrInstallWhole) {
  std::string deep;
  for (int level = 0; level < 4; ++level) deep += "level" + std::to_string(level) + std::string(54, 'd') + "\\";
  const std::string replaced = deep + "replaced with a long name.txt", beside = deep + "new beside it.txt";
  ASSERT_GE((install_ + "\\" + replaced).size(), 290u);
  WriteFile(install_ + "\\" + replaced, "old");
  WriteFile(install_ + "\\installed_upd.xml", "<old/>");
  WriteFile(staging_ + "\\" + replaced, "new");
  WriteFile(staging_ + "\\" + beside, "new beside");
  WriteFile(staging_ + "\\installed_upd.xml.new", "<new/>");
  const Tree install_before = Snapshot(install_), staging_before = Snapshot(staging_);
  ASSERT_EQ(6u, install_before.size()) << Describe(install_before);

  {
    platform::ScopedHandle holder(::CreateFileW(LongPath(install_ + "\\" + replaced).c_str(), GENERIC_READ, 0,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder.valid());
    const RunResult run = Run("");
    const MessageBoxSeen& box = run.box;
    EXPECT_EQ(2u, run.exit_code) << RunLog();
    EXPECT_NE(std::string::npos, box.text.find(install_ + "\\" + replaced + ": ")) << box.text;
    EXPECT_EQ(std::string::npos, box.text.find("\\\\?\\")) << "shown without the prefix: " << box.text;
  }
  EXPECT_EQ(install_before, Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_EQ(staging_before, Snapshot(staging_)) << Describe(Snapshot(staging_));

  const RunResult run = Run("");
  EXPECT_FALSE(run.box.shown) << run.box.text;
  EXPECT_EQ(0u, run.exit_code) << RunLog();
  Tree expected = install_before;
  expected[replaced] = "new";
  expected[beside] = "new beside";
  expected["installed_upd.xml"] = "<new/>";
  EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_TRUE(Snapshot(staging_).empty()) << Describe(Snapshot(staging_));
}

// The visible splash window of process `pid`, waiting for it a moment.
HWND WaitForSplash(DWORD pid) {
  for (int i = 0; i < 200; ++i) {
    DialogSearch search = {pid, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<DialogSearch*>(param);
          DWORD owner = 0;
          ::GetWindowThreadProcessId(window, &owner);
          char caption[32] = {};
          ::GetWindowTextA(window, caption, sizeof(caption));
          if (owner != s->pid || !::IsWindowVisible(window) || std::string(caption) != "Orbelin") return TRUE;
          s->found = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found) return search.found;
    ::Sleep(50);
  }
  return nullptr;
}

// Holds the updaters' per-user mutex as another updater at work would.
class OtherUpdaterAtWork {
 public:
  OtherUpdaterAtWork() : mutex_(::CreateMutexA(nullptr, TRUE, "Local\\Brannock.Orbelin.obupdate")) {}
  ~OtherUpdaterAtWork() { Finish(); }
  bool Holds() const { return mutex_ && !finished_; }
  void Finish() {
    if (!finished_ && mutex_) ::ReleaseMutex(mutex_.get());
    finished_ = true;
  }

 private:
  platform::ScopedHandle mutex_;
  bool finished_ = false;
};

TEST_F(UpdateTest, WaitsWithItsSplashShownWhileAnotherUpdaterWorks) {
  OtherUpdaterAtWork other;
  ASSERT_TRUE(other.Holds());
  Process app = StartFakeApp(AppPath(), log_);
  WriteFile(staging_ + "\\a.txt", "a");

  Process updater = StartUpdater(AppArgument());
  ASSERT_NE(nullptr, WaitForSplash(updater.pid));
  EXPECT_EQ(STILL_ACTIVE, WaitForExit(updater.handle.get(), 500));
  EXPECT_TRUE(IsProcessAlive(app.pid)) << "nothing is touched before its turn";
  EXPECT_TRUE(FileExists(staging_ + "\\a.txt"));

  other.Finish();
  EXPECT_EQ(0u, WaitForExit(updater.handle.get(), kRunTimeoutMs));
  EXPECT_EQ("a", ReadFile(install_ + "\\a.txt"));
  EXPECT_EQ(1u, StartsAfter(1).size());
}

TEST_F(UpdateTest, GivesUpUntouchedWhenTheOtherUpdaterTakesTooLong) {
  OtherUpdaterAtWork other;
  ASSERT_TRUE(other.Holds());
  Process app = StartFakeApp(AppPath(), log_);
  WriteFile(staging_ + "\\a.txt", "a");

  EXPECT_EQ(2u, Run(AppArgument(), "", {{"OBUPDATE_TEST_TURN_WAIT_MS", "300"}}).exit_code);

  EXPECT_TRUE(IsProcessAlive(app.pid));
  EXPECT_EQ("a", ReadFile(staging_ + "\\a.txt"));
  EXPECT_FALSE(FileExists(install_ + "\\a.txt"));
  EXPECT_TRUE(NothingStartedAfter(1));
}

// The splash as this test program draws it with the code the splash tests
// check, from the resources of the updater under test.
Bitmap SplashDrawnHere() {
  platform::ScopedLibrary resources(::LoadLibraryExA(ObupdatePath().c_str(), nullptr,
                                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (!resources) return {};
  ui::SetResourceModule(resources.get());
  ui::Application app;
  app.Initialize();
  auto form = app.CreateForm<mainform::TfrmMain>();
  form->Show();
  Bitmap shot = CaptureWhenSettled(form->Handle(), [&] { app.ProcessMessages(); });
  form.reset();
  ui::SetResourceModule(nullptr);
  return shot;
}

// The updater's own window, held on screen while another updater works,
// shows that splash pixel for pixel (the shipped exe draws it with the
// 32-bit build of the same code).
TEST_F(UpdateTest, ShowsTheSplashTheSplashTestsCheck) {
  const Bitmap expected = SplashDrawnHere();
  ASSERT_GT(expected.width, 0) << "no resources in " << ObupdatePath();
  OtherUpdaterAtWork other;
  ASSERT_TRUE(other.Holds());

  Process updater = StartUpdater("");
  const HWND splash = WaitForSplash(updater.pid);
  ASSERT_NE(nullptr, splash);
  // Pixels off by more than the rounding of a colour, the first few described.
  const auto differences = [&](const Bitmap& shot, std::string* described) {
    int differing = 0;
    for (int y = 0; y < shot.height; ++y) {
      for (int x = 0; x < shot.width; ++x) {
        const Rgb want = expected.At(x, y), got = shot.At(x, y);
        if (std::abs(want.r - got.r) <= 2 && std::abs(want.g - got.g) <= 2 && std::abs(want.b - got.b) <= 2) continue;
        if (described && differing < 5)
          *described += "at " + std::to_string(x) + "," + std::to_string(y) + ": want " + std::to_string(want.r) +
                        "," + std::to_string(want.g) + "," + std::to_string(want.b) + " got " +
                        std::to_string(got.r) + "," + std::to_string(got.g) + "," + std::to_string(got.b) + "\n";
        ++differing;
      }
    }
    return differing;
  };
  // A window another process paints can pause between its parts when the
  // machine is busy: a still picture may be a half-painted one, so look again
  // for a while before judging.
  Bitmap shot;
  for (const ULONGLONG start = ::GetTickCount64();;) {
    shot = CaptureWhenSettled(splash, [] {});
    const bool same_size = shot.width == expected.width && shot.height == expected.height;
    if ((same_size && differences(shot, nullptr) == 0) || ::GetTickCount64() - start > 15000) break;
  }
  RECT frame = {};
  ::GetWindowRect(splash, &frame);
  other.Finish();
  EXPECT_EQ(0u, WaitForExit(updater.handle.get(), kRunTimeoutMs));

  EXPECT_EQ((::GetSystemMetrics(SM_CXSCREEN) - expected.width) / 2, frame.left);
  EXPECT_EQ((::GetSystemMetrics(SM_CYSCREEN) - expected.height) / 2, frame.top);
  ASSERT_EQ(expected.width, shot.width);
  ASSERT_EQ(expected.height, shot.height);
  std::string described;
  const int differing = differences(shot, &described);
  EXPECT_EQ(0, differing) << described;
  if (differing) SavePng(shot, dir_.path() + "_splash.png");  // beside the test folder, for a person to look at
}


TEST_F(UpdateTest, EachRunAppendsWhatItSawAndDidToTheLog) {
  Process app = StartFakeApp(AppPath(), log_);
  WriteFile(staging_ + "\\a.txt", "a");
  WriteFile(staging_ + "\\installed_upd.xml.new", "<new/>");
  SetRequest("lumsett_create_desktop_icon_exename", AppPath());

  EXPECT_EQ(0u, Run(AppArgument()).exit_code);

  const std::string first = RunLog();
  ExpectFacts(first, {"obupdate 1.0.0.0, process ", "argument: " + AppPath(), "install folder: " + install_ + "\\",
                      "staging folder: " + staging_ + "\\", "closing Orbelin.exe: 1 terminated",
                      "installed: 2 entries moved (0 replacing installed files); manifest swapped",
                      "shortcut saved: " + desktop_ + "\\Orbelin Cloud.lnk -> " + AppPath(),
                      "started: " + AppPath(), "exit code 0 after "});
  // The log is the only file the updater writes outside the install and staging folders.
  EXPECT_EQ(2u, Snapshot(temp_).size());
  EXPECT_EQ(1u, Snapshot(temp_).count(kRunLogName));

  // A second run, failing on a file held open, appends its own lines.
  WriteFile(install_ + "\\busy.txt", "old");
  WriteFile(staging_ + "\\busy.txt", "new");
  platform::ScopedHandle holder(::CreateFileA((install_ + "\\busy.txt").c_str(), GENERIC_READ, 0, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  const RunResult second = Run(AppArgument());
  EXPECT_TRUE(second.box.shown);
  EXPECT_EQ(2u, second.exit_code);
  holder.reset();

  const std::string both = RunLog();
  ASSERT_EQ(0u, both.find(first)) << "appended to the first run's lines";
  ExpectFacts(both.substr(first.size()),
              {"argument: " + AppPath(),
               "failed: " + install_ + "\\busy.txt: " + platform::SystemErrorMessage(ERROR_SHARING_VIOLATION),
               "rolled back", "error box: The update could not be installed.", "exit code 2 after "});
}

TEST_F(UpdateTest, ALogOverOneMebibyteIsKeptAsTheOlderLog) {
  const std::string log = RunLogPath();
  for (const size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    WriteFile(log + ".1", "the older log");
    const std::string content(size, 'x');
    WriteFile(log, content);

    EXPECT_EQ(0u, Run("").exit_code);

    if (size > (size_t{1} << 20)) {
      EXPECT_EQ(content, ReadFile(log + ".1"));
      EXPECT_LT(RunLog().size(), 4096u);
      EXPECT_EQ(std::string::npos, RunLog().find("xxx"));
    } else {
      EXPECT_EQ("the older log", ReadFile(log + ".1")) << "not over the limit yet";
      EXPECT_EQ(0u, RunLog().find(content));
    }
    EXPECT_NE(std::string::npos, RunLog().find("exit code 0"));
  }

  // The older log held open, so that it can't be replaced: the log starts afresh instead of growing.
  WriteFile(log, std::string((size_t{1} << 20) + 1, 'y'));
  {
    const platform::ScopedHandle viewer(::CreateFileA((log + ".1").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(viewer.valid());
    EXPECT_EQ(0u, Run("").exit_code);
  }
  EXPECT_LT(RunLog().size(), 4096u);
  EXPECT_EQ(std::string::npos, RunLog().find("yyy"));
  EXPECT_NE(std::string::npos, RunLog().find("exit code 0"));
  EXPECT_EQ(std::string((size_t{1} << 20) + 1, 'x'), ReadFile(log + ".1")) << "the older log stays";
}

// A viewer holding the older log open without FILE_SHARE_DELETE keeps it
// from being replaced: the log is begun afresh instead of growing.
TEST_F(UpdateTest, ALogThatCantBeRotatedIsBegunAfresh) {
  const std::string log = RunLogPath();
  WriteFile(log + ".1", "the older log");
  WriteFile(log, std::string((size_t{1} << 20) + 1, 'x'));
  platform::ScopedHandle viewer(::CreateFileW(LongPath(log + ".1").c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(viewer.valid());

  EXPECT_EQ(0u, Run("").exit_code);

  viewer.reset();
  EXPECT_EQ("the older log", ReadFile(log + ".1"));
  const std::string fresh = RunLog();
  EXPECT_LT(fresh.size(), 4096u);
  EXPECT_EQ(std::string::npos, fresh.find("xxx"));
  ExpectFacts(fresh, {"obupdate 1.0.0.0, process ", "the log could not become obupdate.log.1 (", "): begun afresh",
                      "exit code 0 after "});
}

TEST_F(UpdateTest, ALogThatCantBeWrittenChangesNothingElse) {
  MakeDirs(RunLogPath());  // a folder where the log belongs
  Process app = StartFakeApp(AppPath(), log_);
  WriteFile(staging_ + "\\a.txt", "a");

  EXPECT_EQ(0u, Run(AppArgument()).exit_code);

  EXPECT_EQ("a", ReadFile(install_ + "\\a.txt"));
  EXPECT_EQ(1u, StartsAfter(1).size());
  EXPECT_EQ((Tree{{std::string(kRunLogName) + "\\", "<dir>"}, {std::string(kStagingFolderName) + "\\", "<dir>"}}),
            Snapshot(temp_));
}

TEST_F(UpdateTest, TheSplashAnswersThroughoutALongInstall) {
  // 3,000 files into existing folders, one rename each: each folder also
  // holds a file of Orbelin's, held open (by a scanner, say), so that none
  // is swapped carrying it over.
  std::vector<platform::ScopedHandle> held;
  for (int i = 0; i < 8; ++i) {
    WriteFile(install_ + "\\p" + std::to_string(i) + "\\old", "old");
    held.push_back(HoldFile(install_ + "\\p" + std::to_string(i) + "\\old"));
  }
  for (int i = 0; i < 3000; ++i) WriteFile(staging_ + "\\p" + std::to_string(i % 8) + "\\f" + std::to_string(i), "new");
  Process updater = StartUpdater("");
  const HWND splash = WaitForSplash(updater.pid);
  ASSERT_NE(nullptr, splash);
  int unanswered = 0, during_install = 0, shutdown_refused = 0;
  while (::WaitForSingleObject(updater.handle.get(), 0) == WAIT_TIMEOUT) {
    const bool installing = Installing();
    DWORD_PTR result = 0;
    if (!::SendMessageTimeoutA(splash, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result) && ::IsWindow(splash)) ++unanswered;
    if (installing && Installing()) {
      // A logoff or shutdown now is refused. Counted only where the install
      // is still in flight once the answer came: the commit may have ended
      // it (and the block with it) in between.
      DWORD_PTR allowed = TRUE;
      const bool answered = ::SendMessageTimeoutA(splash, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 1000, &allowed);
      if (Installing()) {
        ++during_install;
        if (answered && !allowed) ++shutdown_refused;
      }
    }
    ::Sleep(50);
  }

  EXPECT_EQ(0u, WaitForExit(updater.handle.get(), kRunTimeoutMs));
  EXPECT_EQ(0, unanswered);
  EXPECT_GE(during_install, 3) << "probes while files were moving";
  EXPECT_EQ(during_install, shutdown_refused);
  EXPECT_EQ("new", ReadFile(install_ + "\\p7\\f2999"));
}

// The lower line shows how far a long install is: captured again and again
// while the files move, it only grows, from 80 % up to at most the full 750
// pixels, and every other pixel stays as the splash tests check it.
TEST_F(UpdateTest, TheLowerLineShowsHowFarALongInstallIs) {
  const Bitmap expected = SplashDrawnHere();
  ASSERT_GT(expected.width, 0) << "no resources in " << ObupdatePath();
  ASSERT_EQ(624, RunEnd(expected, 414, 25, {255, 0, 0})) << "80 % before the install";
  // 20,000 files into existing folders, one rename each: each folder also
  // holds a file of Orbelin's, held open, so that none is swapped.
  std::vector<platform::ScopedHandle> held;
  for (int i = 0; i < 20; ++i) {
    WriteFile(install_ + "\\p" + std::to_string(i) + "\\old", "old");
    held.push_back(HoldFile(install_ + "\\p" + std::to_string(i) + "\\old"));
  }
  for (int i = 0; i < 20000; ++i)
    WriteFile(staging_ + "\\p" + std::to_string(i % 20) + "\\f" + std::to_string(i), "new");
  Process updater = StartUpdater("");
  const HWND splash = WaitForSplash(updater.pid);
  ASSERT_NE(nullptr, splash);
  std::vector<int> ends;  // where the lower line ended, capture by capture
  Bitmap first, last;
  int differing = 0;
  while (::WaitForSingleObject(updater.handle.get(), 100) == WAIT_TIMEOUT) {
    if (!Installing()) continue;
    Bitmap shot = CaptureWindow(splash);
    if (!Installing()) continue;  // the install ended meanwhile: the window may be gone
    ASSERT_EQ(expected.width, shot.width);
    ASSERT_EQ(expected.height, shot.height);
    for (int y = 0; y < shot.height; ++y) {
      if (y == 414 || y == 415) continue;
      for (int x = 0; x < shot.width; ++x) {
        const Rgb want = expected.At(x, y), got = shot.At(x, y);
        if (std::abs(want.r - got.r) > 2 || std::abs(want.g - got.g) > 2 || std::abs(want.b - got.b) > 2)
          if (differing++ < 5) ADD_FAILURE() << "at " << x << "," << y;
      }
    }
    const int end = RunEnd(shot, 414, 25, {255, 0, 0});
    EXPECT_EQ(end, RunEnd(shot, 415, 25, {255, 0, 0})) << "both rows of the line alike";
    ends.push_back(end);
    if (ends.size() == 1) first = shot;
    last = std::move(shot);
  }
  EXPECT_EQ(0u, WaitForExit(updater.handle.get(), kRunTimeoutMs));
  EXPECT_EQ("new", ReadFile(install_ + "\\p19\\f19999"));

  ASSERT_GE(ends.size(), 3u) << "captures while the files moved";
  for (size_t i = 0; i < ends.size(); ++i) {
    EXPECT_GE(ends[i], 624) << "capture " << i << ": at least 80 %";
    EXPECT_LE(ends[i], 774) << "capture " << i << ": at most 100 %";
    if (i > 0) {
      EXPECT_GE(ends[i], ends[i - 1]) << "capture " << i << ": never back";
    }
  }
  EXPECT_GT(ends.back(), ends.front()) << "longer late than early";
  if (HasFailure()) {
    SavePng(first, dir_.path() + "_early.png");  // beside the test folder, for a person to look at
    SavePng(last, dir_.path() + "_late.png");
  }
  // A repaint when the line grows by a pixel at most, not one per file.
  const std::string log = RunLog();
  const size_t at = log.find("splash: the progress bar was repainted ");
  ASSERT_NE(std::string::npos, at) << log;
  const int repaints = std::atoi(log.c_str() + at + std::string("splash: the progress bar was repainted ").size());
  EXPECT_GE(repaints, 2);
  EXPECT_LE(repaints, 150);
}

// A copy of the application that can't be closed. Under Wine even a process
// stuck in uninterruptible I/O counts as ended once terminated, so the copy
// here is one that another program keeps starting again: a pass that still
// finds one (its restart became visible between the updater's two scans) ends
// in the bound. That is a race, so the updater runs a few times, with no time
// to spare (a limit of 0 ms: one pass), until a run hits the bound.
TEST_F(UpdateTest, ACopyThatWontCloseIsWaitedForOnlyUpToTheLimit) {
  InstallApp();
  Process keeper = StartProcess(FakeAppPath(), "--spawn " + AppPath(), "", {{kFakeAppLogVar, log_}});
  // Asked to stop rather than killed (see fakeapp.cpp), whatever happens here.
  struct StopAtEnd {
    const Process& keeper;
    ~StopAtEnd() {
      platform::ScopedHandle stop(::OpenEventA(EVENT_MODIFY_STATE, FALSE,
                                               ("Local\\obtest.spawn." + std::to_string(keeper.pid)).c_str()));
      if (stop) ::SetEvent(stop.get());
      if (WaitForExit(keeper.handle.get(), 10000) == STILL_ACTIVE) KillProcess(keeper.pid);
    }
  } stop_keeper{keeper};
  ASSERT_GE(StartsAfter(0, 3).size(), 3u);

  int attempts = 0;
  for (; attempts < 40; ++attempts) {
    WriteFile(staging_ + "\\a.txt", "a");
    ::DeleteFileA((install_ + "\\a.txt").c_str());
    const RunResult run = Run(AppArgument(), "", {{"OBUPDATE_TEST_CLOSE_WAIT_MS", "0"}});
    const MessageBoxSeen& box = run.box;
    const DWORD exit_code = run.exit_code;
    if (!box.shown) {
      EXPECT_EQ(0u, exit_code) << "no copy was found after the first pass: a normal run";
      continue;
    }
    EXPECT_EQ(2u, exit_code);
    EXPECT_NE(std::string::npos, box.text.find("Orbelin could not be closed")) << box.text;
    EXPECT_EQ("a", ReadFile(staging_ + "\\a.txt")) << "the staged update stays whole";
    EXPECT_FALSE(FileExists(install_ + "\\a.txt"));
    const std::string log = RunLog();
    EXPECT_NE(std::string::npos, log.find("still running after", log.rfind("===="))) << log;
    EXPECT_NE(std::string::npos, log.find("started: " + AppPath(), log.rfind("===="))) << "the rest went on";
    break;
  }
  EXPECT_LT(attempts, 40) << "no run found a copy after its pass";
}

}  // namespace
}  // namespace e2e
