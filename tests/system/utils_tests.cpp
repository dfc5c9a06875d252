// The process and settings utilities against the real system: fakeapp copies
// under chosen image names, HKCU values, and this process's environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/system_tables.h"
#include "platform/text.h"
#include "program/utils.h"
#include "testsupport.h"

namespace {

using namespace testsupport;

// Worked out at run time from the running executable, so the copy started as obselfscan.exe scans
// for that name and not for the test binary's.
std::string OwnImageName() { return platform::ExtractFileName(ExePath()); }

// The image name the snapshot gives process `pid`; "<absent>" when it isn't there.
std::wstring NameOf(const std::vector<platform::RunningProcess>& processes, DWORD pid) {
  const auto found = std::find_if(processes.begin(), processes.end(),
                                  [&](const platform::RunningProcess& p) { return p.id == pid; });
  return found == processes.end() ? L"<absent>" : found->image_name;
}

// Every fakeapp a test starts logs to one file, so all of them end with the test.
class ProcessTest : public ::testing::Test {
 protected:
  // gtest calls this after a failed ASSERT too, and before the members are destroyed: Windows
  // refuses to delete the image of a running process, so the processes have to end while dir_
  // still exists.
  void TearDown() override { KillLoggedFakeApps(log_); }

  // The folder lets two processes share one image name: a\ObKill.exe and b\ObKill.exe are separate
  // files.
  Process Start(const std::string& image_name, const std::string& folder = "a") {
    return StartFakeApp(dir_ / (folder + "\\" + image_name), log_);
  }

  // Must stay above log_, whose initialiser uses it; members are initialised in order of
  // declaration.
  TempDir dir_;
  const std::string log_ = dir_ / "starts.log";
};

TEST_F(ProcessTest, NamesMatchWholeAndFoldOnlyAsciiCase) {
  Process plain = Start("ObCase.exe");
  Process accented = Start("caf\xC3\xA9.exe");  // "café.exe" in the UTF-8 code page
  // A path under MAX_PATH characters but over MAX_PATH bytes in UTF-8.
  std::string cyrillic_name;
  // One UTF-16 unit but two UTF-8 bytes each: the two folder names together take 150 characters
  // and 300 bytes, against a MAX_PATH of 260.
  for (int i = 0; i < 75; ++i) cyrillic_name += "\xD0\x96";  // Ж
  Process deep = Start("ObDeep.exe", cyrillic_name + "\\" + cyrillic_name);
  ASSERT_TRUE(plain.pid && accented.pid && deep.pid);

  const struct {
    const char* name;
    bool running;
  } cases[] = {
      {"ObCase.exe", true},
      {"OBCASE.EXE", true},
      {"obcase.exe", true},
      {"ObCase", false},       // the extension is part of the name
      {"ObCase.ex", false},
      {"Case.exe", false},
      {"", false},
      {"CAF\xC3\xA9.EXE", true},   // "CAFé.EXE": ASCII letters folded, é kept
      {"CAF\xC3\x89.EXE", false},  // "CAFÉ.EXE": É and é are different bytes
      {"ObDeep.exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.running, utils::IsProcessRunning(c.name)) << c.name;

  // Asking about a name must leave the process that bears it running.
  EXPECT_TRUE(IsProcessAlive(plain.pid));
  EXPECT_TRUE(IsProcessAlive(accented.pid));
}

TEST_F(ProcessTest, KillEndsEveryMatchWithExitCodeZeroAndNothingElse) {
  Process first = Start("ObKill.exe", "a");
  Process second = Start("ObKill.exe", "b");  // same image name, other folder
  // The bystander's name begins with the whole name searched for and the stem's lacks only the
  // extension, so a prefix match or an assumed ".exe" would end one of them.
  Process bystander = Start("ObKill.exe.exe");
  Process stem = Start("ObKill");
  ASSERT_TRUE(first.pid && second.pid && bystander.pid && stem.pid);

  EXPECT_TRUE(utils::KillProcessesByName("OBKILL.EXE"));
  EXPECT_EQ(0u, WaitForExit(first.handle.get(), 5000));
  EXPECT_EQ(0u, WaitForExit(second.handle.get(), 5000));
  EXPECT_TRUE(IsProcessAlive(bystander.pid));
  EXPECT_TRUE(IsProcessAlive(stem.pid));

  // Ending a process is asynchronous on Windows, hence the waits first. Both handles are still
  // open, so the process objects outlive their processes and must count neither as running nor as
  // ended once more.
  EXPECT_FALSE(utils::IsProcessRunning("ObKill.exe"));
  EXPECT_FALSE(utils::KillProcessesByName("ObKill.exe")) << "nothing was left to end";
  EXPECT_TRUE(utils::IsProcessRunning("ObKill.exe.exe"));
}

// Run only as a child (see below): a scan for our own name must neither see
// nor end us. Ending ourselves would look like a pass (exit code 0), hence
// the distinct exit code when we survive.
constexpr DWORD kSurvivedSelfScan = 42;
// The DISABLED_ prefix keeps this out of an ordinary run, where ExitProcess would end the whole
// test binary. The parent reads the exit code: 42 when neither call reported anything, 1 when one
// did.
TEST(SelfScanChild, DISABLED_ScansForItsOwnName) {
  const std::string own = OwnImageName();
  const bool seen = utils::IsProcessRunning(own);
  const bool ended = utils::KillProcessesByName(own);
  ::ExitProcess(!seen && !ended ? kSurvivedSelfScan : 1);
}

TEST_F(ProcessTest, NeverSeesOrEndsItself) {
  // The child kills by its own image name, so it needs one that differs from this test binary's;
  // under the same name it would end its parent.
  const std::string copy = dir_ / "obselfscan.exe";
  ASSERT_TRUE(::CopyFileA(ExePath().c_str(), copy.c_str(), FALSE));
  Process child =
      StartProcess(copy, "--gtest_filter=SelfScanChild.* --gtest_also_run_disabled_tests --gtest_brief=1");
  ASSERT_TRUE(child.pid);
  ASSERT_EQ(kSurvivedSelfScan, WaitForExit(child.handle.get(), 30000));

  // Another process with our image name is still found and ended.
  const std::string own = OwnImageName();
  Process twin = Start(own);
  ASSERT_TRUE(twin.pid);
  EXPECT_TRUE(utils::IsProcessRunning(platform::AsciiUpperCase(own)));
  EXPECT_TRUE(utils::KillProcessesByName(own));
  EXPECT_EQ(0u, WaitForExit(twin.handle.get(), 5000));
  // This process still runs under that name, so false means that it is left out of the scan, not
  // that the name is unused.
  EXPECT_FALSE(utils::IsProcessRunning(own));
}

TEST_F(ProcessTest, SnapshotGrowsUntilEveryProcessFits) {
  Process child = Start("ObSnap.exe");
  ASSERT_TRUE(child.pid);

  // A first buffer of one byte must grow to hold at least us and the child,
  // each with the file name of its image.
  for (const size_t first_bytes : {size_t{1}, size_t{1024 * 1024}}) {
    SCOPED_TRACE(first_bytes);
    const std::vector<platform::RunningProcess> processes = platform::RunningProcesses(first_bytes);
    EXPECT_GE(processes.size(), 2u);
    EXPECT_EQ(L"ObSnap.exe", NameOf(processes, child.pid));
    EXPECT_EQ(platform::Utf8ToWide(OwnImageName()), NameOf(processes, ::GetCurrentProcessId()));
  }
}

// HKCU\Software\ObTests\utils_<pid>, removed after each test.
class RegistryTest : public ::testing::Test {
 protected:
  // Windows reuses process ids, so a run that was cut short may have left a key of this very name.
  void SetUp() override { DeleteRegTree(key_); }
  void TearDown() override { DeleteRegTree(key_); }

  const std::string key_ = "Software\\ObTests\\utils_" + std::to_string(::GetCurrentProcessId());
};

// Text ends at the first NUL or, without one, at the stored size: "abc\0def\0" reads as "abc", six
// bytes without a NUL as all six. REG_EXPAND_SZ counts as text, but %TEMP% comes back unexpanded.
TEST_F(RegistryTest, ReadsTextValuesByTheTextRules) {
  const std::string long_text(5000, 'x');
  const struct {
    const char* name;
    DWORD type;
    std::string data;  // stored bytes exactly
    std::string expected;
  } cases[] = {
      {"plain", REG_SZ, std::string("C:\\Orbelin\\\0", 12), "C:\\Orbelin\\"},
      {"expand", REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 9), "%TEMP%\\x"},
      {"embedded", REG_SZ, std::string("abc\0def\0", 8), "abc"},
      {"no final nul", REG_SZ, "abcdef", "abcdef"},
      {"only nul", REG_SZ, std::string("\0", 1), ""},
      {"empty", REG_SZ, "", ""},
      {"empty binary", REG_BINARY, "", ""},  // size zero reads as empty whatever the type
      {"long", REG_SZ, long_text + '\0', long_text},
      {"utf8", REG_SZ, std::string("caf\xC3\xA9\0", 6), "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SetRegValue(key_, c.name, c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
  }
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, utils::ReadUserRegString(key_, c.name, false)) << c.name;
  }
  // A missing value in an existing key gives the same result as an empty one, and no exception.
  EXPECT_EQ("", utils::ReadUserRegString(key_, "missing", false));
}

TEST_F(RegistryTest, NonTextValueThrowsWithItsName) {
  SetRegDword(key_, "lumsett_create_desktop_icon_title", 1);
  // sizeof adds the literal's own NUL to the two written out: 5 bytes, ending in the double NUL
  // that closes a REG_MULTI_SZ list.
  const char multi[] = "a\0b\0";
  SetRegValue(key_, "multi", REG_MULTI_SZ, multi, sizeof(multi));
  SetRegValue(key_, "binary", REG_BINARY, "ab", 2);

  for (const std::string name : {"lumsett_create_desktop_icon_title", "multi", "binary"}) {
    try {
      utils::ReadUserRegString(key_, name, false);
      ADD_FAILURE() << name << " did not throw";
    } catch (const platform::RegistryError& e) {
      EXPECT_STREQ(("Invalid data type for '" + name + "'").c_str(), e.what());
    }
  }
}

TEST_F(RegistryTest, MissingKeyIsCreatedOnlyWhenAsked) {
  const std::string nested = key_ + "\\Brannock\\Orbelin";
  EXPECT_EQ("", utils::ReadUserRegString(nested, "OrbelinPath", false));
  // Checks the topmost key, two levels above the one asked for, so a partly created path would
  // show as well.
  EXPECT_FALSE(RegKeyExists(key_));

  EXPECT_EQ("", utils::ReadUserRegString(nested, "OrbelinPath", true));
  EXPECT_TRUE(RegKeyExists(nested));
  EXPECT_FALSE(RegValueExists(nested, "OrbelinPath"));
}

TEST_F(RegistryTest, DeleteRemovesOneValueAndIsSilentOtherwise) {
  SetRegString(key_, "gone", "1");
  SetRegString(key_, "kept", "2");
  utils::DeleteUserRegValue(key_, "gone");
  EXPECT_FALSE(RegValueExists(key_, "gone"));
  EXPECT_EQ("2", RegStringRaw(key_, "kept"));

  utils::DeleteUserRegValue(key_, "gone");  // already missing
  const std::string missing = key_ + "\\missing";
  // Deleting has to open the key without creating it, or the check below would find it.
  utils::DeleteUserRegValue(missing, "gone");
  EXPECT_FALSE(RegKeyExists(missing));
}

TEST_F(RegistryTest, IniReadFallsBackForMissingSectionOrValue) {
  const std::string explorer = key_ + "\\Explorer";
  EXPECT_EQ("fallback", platform::ReadRegIniString(HKEY_CURRENT_USER, explorer, "Shell Folders", "Desktop",
                                                   "fallback"));
  EXPECT_TRUE(RegKeyExists(explorer)) << "the key is created like an ini file";
  EXPECT_FALSE(RegKeyExists(explorer + "\\Shell Folders")) << "the section never is";

  const std::string section = explorer + "\\Shell Folders";
  // Now the section exists and only the value is missing, the other way to the fallback.
  SetRegString(section, "Other", "x");
  EXPECT_EQ("fb", platform::ReadRegIniString(HKEY_CURRENT_USER, explorer, "Shell Folders", "Desktop", "fb"));

  SetRegString(section, "Desktop", "C:\\users\\me\\Desktop", REG_EXPAND_SZ);
  EXPECT_EQ("C:\\users\\me\\Desktop",
            platform::ReadRegIniString(HKEY_CURRENT_USER, explorer, "Shell Folders", "Desktop", "fb"));
  SetRegString(section, "Desktop", "");
  EXPECT_EQ("", platform::ReadRegIniString(HKEY_CURRENT_USER, explorer, "Shell Folders", "Desktop", "fb"))
      << "an empty value is a value, not a missing one";
}

// Restores TEMP of this process however the test ends.
class TempVariableGuard {
 public:
  TempVariableGuard() {
    const DWORD size = ::GetEnvironmentVariableA("TEMP", nullptr, 0);
    // The size includes the NUL, so a variable set to nothing gives 1 and is restored as empty; 0
    // is taken as unset, and the destructor then removes the variable.
    had_ = size > 0;
    if (had_) {
      value_.resize(size);
      // With a buffer that is large enough the call returns the length without the NUL, so this
      // second resize drops the terminator: for "C:\T" 5, then 4.
      value_.resize(::GetEnvironmentVariableA("TEMP", value_.data(), size));
    }
  }
  ~TempVariableGuard() { ::SetEnvironmentVariableA("TEMP", had_ ? value_.c_str() : nullptr); }
  TempVariableGuard(const TempVariableGuard&) = delete;
  TempVariableGuard& operator=(const TempVariableGuard&) = delete;

 private:
  bool had_ = false;
  std::string value_;
};

// The backslash is added without looking at what is there, so a value that ends in one gets a
// second, and an empty or unset TEMP gives a lone one.
TEST(TempFolderTest, AppendsOneBackslashAlways) {
  TempVariableGuard guard;
  const std::string deep = "C:\\" + std::string(400, 'd');
  const struct {
    const char* temp;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {"C:\\users\\me\\Temp", "C:\\users\\me\\Temp\\"},
      {"C:\\users\\me\\Temp\\", "C:\\users\\me\\Temp\\\\"},
      {"", "\\"},
      {nullptr, "\\"},
      {deep.c_str(), deep + "\\"},  // longer than MAX_PATH
  };
  for (const auto& c : cases) {
    // Removing a variable that isn't set may report failure, yet leaves the state this row wants,
    // so only rows with a value must succeed.
    ASSERT_TRUE(::SetEnvironmentVariableA("TEMP", c.temp) || !c.temp);
    EXPECT_EQ(c.expected, utils::GetTempFolder()) << (c.temp ? c.temp : "(unset)");
  }
}

}  // namespace
