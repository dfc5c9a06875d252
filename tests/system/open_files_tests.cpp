// The look at what other processes hold open, against real processes: a copy
// of this test program holds files and folders open, and the look must see
// them, and only them.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "holder_process.h"
#include "links.h"
#include "platform/fs.h"
#include "platform/system_tables.h"
#include "platform/open_files.h"
#include "platform/text.h"
#include "testsupport.h"

namespace {

using namespace testsupport;
using platform::AnyOpenAtOrBelow;
using platform::HoldersAtOrBelow;
using platform::LookForOpenFiles;
using platform::OpenFiles;

// The program run as holder (the other bitness's test program, say); this one when unset.
constexpr char kHolderExeVar[] = "OBTEST_OPENFILES_HOLDER";
constexpr DWORD kLookTimeoutMs = 10000;

// The handles of one process, read from the system's table the way the look
// reads it: Wine's GetProcessHandleCount always says 0.
struct TableFacts {
  size_t handles = 0;
  size_t processes = 0;
  size_t own_handles = 0;
};

TableFacts ReadTableFacts() {
  const std::vector<unsigned char> table = platform::ReadHandleTable();
  const auto [entries, count] = platform::Entries(table);
  TableFacts facts;
  std::set<ULONG_PTR> processes;
  for (size_t i = 0; i < count; ++i) {
    processes.insert(entries[i].process_id);
    if (entries[i].process_id == ::GetCurrentProcessId()) ++facts.own_handles;
  }
  facts.handles = count;
  facts.processes = processes.size();
  return facts;
}

class OpenFilesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Process& holder : holders_) KillProcess(holder.pid);
  }

  // Starts a holder in `cwd` (this process's current folder when empty)
  // holding `files` with share mode 0 and a handle to each of `folders`;
  // returns once all is held.
  Process& Hold(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                const std::string& cwd = "") {
    holders_.push_back(StartHolder(Environment(kHolderExeVar), files, folders, cwd));
    return holders_.back();
  }

  OpenFiles Look() {
    OpenFiles open = LookForOpenFiles(kLookTimeoutMs);
    EXPECT_TRUE(open.complete);
    return open;
  }

  static std::string Describe(const OpenFiles& open) {
    std::string text;
    for (const std::string& path : open.paths) text += "  " + path + "\n";
    return text;
  }

  TempDir dir_;
  std::vector<Process> holders_;
};

// Another process's file, folder handle and current folder are open, and so
// is every folder above them, and a file this process holds; a sibling (also
// one whose name begins the same) and a folder nothing is held in are not.
TEST_F(OpenFilesTest, SeesWhatAnotherProcessHoldsAndNothingElse) {
  const std::string greek = "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1";        // "Ωμέγα"
  const std::string greek_upper = "\xCE\xA9\xCE\x9C\xCE\x88\xCE\x93\xCE\x91";  // "ΩΜΈΓΑ"
  for (const std::string& file : std::vector<std::string>{"app\\sub\\held.dll", "app.old\\held.dll", "cwd\\x", "handle\\x", "free\\x",
                                  "mine\\own.txt", greek + "\\held.txt"})
    WriteFile(dir_ / file, "x");
  Hold({dir_ / "app\\sub\\held.dll", dir_ / (greek + "\\held.txt")}, {dir_ / "handle"}, dir_ / "cwd");
  platform::ScopedHandle own = HoldFile(dir_ / "mine\\own.txt");
  ASSERT_TRUE(own.valid());

  const OpenFiles open = Look();

  const struct {
    std::string folder;
    bool open;
  } cases[] = {
      {dir_ / "app", true},
      {dir_ / "app\\", true},
      {dir_ / "APP\\Sub", true},
      {dir_ / "app\\sub\\held.dll", true},  // the file itself
      {dir_.path(), true},
      {"\\\\?\\" + dir_ / "app", true},
      {dir_ / "cwd", true},     // a process's current folder is held open
      {dir_ / "handle", true},  // and so is a folder it opened
      {dir_ / greek_upper, true},  // names compare without case beyond ASCII too
      {dir_ / "app.old", false},
      {dir_ / "ap", false},
      {dir_ / "app\\sub\\held", false},
      {dir_ / "app\\other", false},
      {dir_ / "free", false},
      {dir_ / "mine", true},  // held by this process: Windows won't rename it either
      {dir_ / "mine\\own.txt", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.open, AnyOpenAtOrBelow(open, c.folder)) << c.folder << " among\n" << Describe(open);
  }
  // Spelled as on the disk, without the \\?\ prefix.
  EXPECT_TRUE(std::count(open.paths.begin(), open.paths.end(), dir_ / "app\\sub\\held.dll")) << Describe(open);
  EXPECT_TRUE(std::is_sorted(open.paths.begin(), open.paths.end()));
  EXPECT_EQ(0u, open.processes_not_inspected);

  // What is held now, not before: once the holder is gone, nothing is.
  KillProcess(holders_.back().pid);
  own.reset();
  const OpenFiles after = Look();
  for (const std::string& folder : {dir_ / "app", dir_ / "cwd", dir_ / "handle", dir_.path()})
    EXPECT_FALSE(AnyOpenAtOrBelow(after, folder)) << folder << " among\n" << Describe(after);
}

// A file held at a path longer than MAX_PATH counts for the folders above it.
TEST_F(OpenFilesTest, SeesAFileHeldPastMaxPath) {
  std::string deep = dir_ / "long";
  for (int level = 0; level < 4; ++level) deep += "\\level" + std::to_string(level) + std::string(54, 'd');
  const std::string file = deep + "\\held with a long name.txt";
  ASSERT_GT(file.size(), 290u);
  WriteFile(file, "x");
  Hold({file}, {});
  const OpenFiles open = Look();
  EXPECT_TRUE(AnyOpenAtOrBelow(open, dir_ / "long")) << Describe(open);
  EXPECT_TRUE(AnyOpenAtOrBelow(open, deep)) << Describe(open);
  EXPECT_FALSE(AnyOpenAtOrBelow(open, dir_ / "longer")) << Describe(open);
}

// A file held through a link or a share counts for the folder it is in,
// under any of these names: the system names it one way.
TEST_F(OpenFilesTest, SeesAFolderUnderEveryNameOfIt) {
  WriteFile(dir_ / "app\\held.dll", "x");
  std::vector<std::string> names = {dir_ / "app"};
  std::vector<std::string> files = {dir_ / "app\\held.dll"};
  // Under Wine the tests' links are made by a 64-bit process only.
  if (kOwnArch == Arch::x64 || !RunningUnderWine()) {
    ASSERT_TRUE(MakeLink(dir_ / "link", dir_ / "app"));
    names.push_back(dir_ / "link");
    files = {dir_ / "link\\held.dll"};
  }
  // The tests' share onto C:\obunc, where the prefix has it.
  const std::string share = "\\\\obtestserver\\share\\openfiles" + std::to_string(::GetCurrentProcessId());
  if (DirExists("\\\\obtestserver\\share")) {
    WriteFile(share + "\\app\\held.dll", "x");
    files.push_back(share + "\\app\\held.dll");
    names.push_back(share + "\\app");
  }
  Hold(files, {});

  const OpenFiles open = Look();

  for (const std::string& name : names) EXPECT_TRUE(AnyOpenAtOrBelow(open, name)) << name << " among\n" << Describe(open);
  EXPECT_FALSE(AnyOpenAtOrBelow(open, dir_ / "elsewhere"));
  KillProcess(holders_.back().pid);
  RemoveLink(dir_ / "link");
  RemoveTree(share);
}

// Windows refuses to rename a folder while a file below it is held open,
// which is why the look comes before a swap. Wine renames it, and then still
// names the held file (and a current folder) by the path it was opened by.
TEST_F(OpenFilesTest, AFolderRenamedOverAHeldFileUnderWine) {
  WriteFile(dir_ / "app\\held.dll", "x");
  MakeDirs(dir_ / "app\\cwd");
  Hold({dir_ / "app\\held.dll"}, {}, dir_ / "app\\cwd");

  const DWORD error = platform::Rename(dir_ / "app", dir_ / "app.old");

  if (!RunningUnderWine()) {
    EXPECT_NE(DWORD{ERROR_SUCCESS}, error) << "Windows renamed a folder with a file held open below it";
    return;
  }
  ASSERT_EQ(DWORD{ERROR_SUCCESS}, error);
  const OpenFiles open = Look();
  EXPECT_TRUE(AnyOpenAtOrBelow(open, dir_ / "app")) << Describe(open);
  EXPECT_FALSE(AnyOpenAtOrBelow(open, dir_ / "app.old")) << Describe(open);
  EXPECT_TRUE(std::count(open.paths.begin(), open.paths.end(), dir_ / "app\\held.dll")) << Describe(open);
  EXPECT_TRUE(std::count(open.paths.begin(), open.paths.end(), dir_ / "app\\cwd")) << Describe(open);
}

// The folder test alone, on paths no process holds: names compare whole, in
// the system's case rules and not a language's.
TEST(AnyOpenAtOrBelow, ComparesWholeNamesWithoutCase) {
  const std::string base = "C:\\obtests\\nowhere" + std::to_string(::GetCurrentProcessId());
  OpenFiles open;
  open.complete = true;
  open.paths = {base + "\\App\\bin\\x.dll", base + "\\stra\xC3\x9F" "e\\x",
                base + "\\\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1\\x",  // "Ωμέγα"
                "\\\\server\\share\\Data\\x", "D:\\"};
  const struct {
    std::string folder;
    bool open;
  } cases[] = {
      {base + "\\App", true},
      {base + "\\app\\BIN\\", true},
      {base, true},
      {base + "\\App\\bin\\x.dll", true},
      {base + "\\App\\bin\\x.dl", false},
      {base + "\\Ap", false},
      {base + "\\App\\bi", false},
      {base + "\\App\\bin\\x.dll\\more", false},
      {base + "\\STRA\xC3\x9F" "E", true},  // "STRAßE"
      {base + "\\STRASSE", false},         // the same word in German, another name on a volume
      {base + "\\\xCE\xA9\xCE\x9C\xCE\x88\xCE\x93\xCE\x91", true},  // "ΩΜΈΓΑ"
      {base + "\\\xCE\xA9\xCE\x9C\xCE\x88\xCE\x93", false},
      {"\\\\SERVER\\Share\\data", true},
      {"\\\\server\\share2", false},
      {"D:\\", true},
      {"E:\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.open, AnyOpenAtOrBelow(open, c.folder)) << c.folder;
  // An incomplete look may have missed anything.
  EXPECT_TRUE(AnyOpenAtOrBelow(OpenFiles{}, base));
}

// The query alone, on a look made up: the union of the holders at or below
// a path, each once with its start time, compared as AnyOpenAtOrBelow does.
TEST(HoldersAtOrBelow, GathersTheHoldersOfEverythingAtOrBelowAPath) {
  const std::string base = "C:\\obtests\\nowhere" + std::to_string(::GetCurrentProcessId());
  OpenFiles open;
  open.complete = true;
  open.paths = {base + "\\App\\bin\\x.dll", base + "\\App\\y.txt", base + "\\Apps\\z",
                base + "\\\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1\\x"};  // "Ωμέγα"
  open.holders = {{10, 20}, {20, 50}, {30}, {40}};
  open.processes = {{10, 111}, {20, 222}, {30, 333}, {40, 444}};  // 50 held a file but was not seen
  const struct {
    std::string path;
    std::vector<DWORD> ids;
  } cases[] = {
      {base + "\\App", {10, 20, 50}},
      {base + "\\app\\BIN\\X.DLL", {10, 20}},
      {base + "\\App\\bin\\", {10, 20}},
      {base, {10, 20, 30, 40, 50}},
      {base + "\\Ap", {}},
      {base + "\\App\\bin\\x.dll\\more", {}},
      {base + "\\\xCE\xA9\xCE\x9C\xCE\x88\xCE\x93\xCE\x91", {40}},  // "ΩΜΈΓΑ"
  };
  for (const auto& c : cases) {
    std::vector<DWORD> ids;
    for (const platform::ProcessStart& holder : HoldersAtOrBelow(open, c.path)) {
      ids.push_back(holder.id);
      EXPECT_EQ(holder.id == 50 ? 0 : holder.id / 10 * 111, holder.start_time) << c.path;
    }
    EXPECT_EQ(c.ids, ids) << c.path;
  }
  open.complete = false;
  EXPECT_TRUE(HoldersAtOrBelow(open, base).empty());
}

// Naming a handle can block on Windows (a synchronous pipe another thread
// reads from). A worker stuck that way is left behind at the deadline and
// finishes alone once it can, freeing what it took; a look that ends in time
// leaves nothing behind.
TEST_F(OpenFilesTest, AStuckLookEndsAtItsDeadlineAndLeavesNothingOnceFree) {
  WriteFile(dir_ / "app\\held.dll", "x");
  Hold({dir_ / "app\\held.dll"}, {});
  const platform::ScopedHandle stuck(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const platform::ScopedHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Look();  // the first call of a kind may allocate for good
  const size_t before = ReadTableFacts().own_handles;
  EXPECT_TRUE(AnyOpenAtOrBelow(Look(), dir_ / "app"));
  EXPECT_EQ(before, ReadTableFacts().own_handles) << "a look that ended left handles open";

  const HANDLE stuck_event = stuck.get(), release_event = release.get();
  // Stuck on the first handle only.
  const OpenFiles open = LookForOpenFiles(200, [stuck_event, release_event] {
    if (::WaitForSingleObject(stuck_event, 0) == WAIT_OBJECT_0) return;
    ::SetEvent(stuck_event);
    ::WaitForSingleObject(release_event, 30000);
  });
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(stuck.get(), 0)) << "the worker never reached a handle";
  EXPECT_FALSE(open.complete);
  EXPECT_TRUE(open.paths.empty());

  ::SetEvent(release.get());
  size_t now = 0;
  for (int i = 0; i < 100 && (now = ReadTableFacts().own_handles) != before; ++i) ::Sleep(50);
  EXPECT_EQ(before, now) << "the worker left behind kept handles after it finished";
}

// A look whose worker never comes back does not keep the program from ending.
TEST(OpenFilesChild, DISABLED_EndsWithAStuckLook) {
  const OpenFiles open = LookForOpenFiles(100, [] { ::Sleep(INFINITE); });
  EXPECT_FALSE(open.complete);
}  // returns from main as a program does, the worker still waiting

TEST_F(OpenFilesTest, AStuckWorkerDoesNotKeepTheProgramFromEnding) {
  Process child = StartProcess(ExePath(), "--gtest_filter=OpenFilesChild.* --gtest_also_run_disabled_tests --gtest_brief=1");
  ASSERT_TRUE(child.pid);
  EXPECT_EQ(0u, WaitForExit(child.handle.get(), 30000)) << "the program did not end by itself";
  KillProcess(child.pid);
}

// Figures, printed: how long one look takes, and what it sees.
TEST_F(OpenFilesTest, PrintsWhatOneLookCosts) {
  WriteFile(dir_ / "app\\held.dll", "x");
  Hold({dir_ / "app\\held.dll"}, {dir_ / "app"}, dir_ / "app");
  std::vector<double> ms;
  OpenFiles open;
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  for (int i = 0; i < 9; ++i) {
    LARGE_INTEGER start, end;
    ::QueryPerformanceCounter(&start);
    open = LookForOpenFiles(kLookTimeoutMs);
    ::QueryPerformanceCounter(&end);
    ASSERT_TRUE(open.complete);
    ms.push_back(static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart));
  }
  std::sort(ms.begin(), ms.end());
  const TableFacts table = ReadTableFacts();
  std::printf("one look (%d-bit): median %.2f ms (min %.2f, max %.2f, of %zu); table: %zu handles of %zu processes;"
              " %zu paths open, %zu processes not inspected, %zu files not named\n",
              static_cast<int>(sizeof(void*) * 8), ms[ms.size() / 2], ms.front(), ms.back(), ms.size(), table.handles,
              table.processes, open.paths.size(), open.processes_not_inspected, open.files_not_named);
  EXPECT_TRUE(AnyOpenAtOrBelow(open, dir_ / "app"));
}

}  // namespace
