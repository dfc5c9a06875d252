// Who holds a busy file, against real processes: copies of this test program
// under a name of their own hold files, and must be named by that image and
// their id, and only while they still are the process the look saw.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "holder_process.h"
#include "links.h"
#include "platform/file_holders.h"
#include "platform/open_files.h"
#include "platform/scoped.h"
#include "platform/text.h"
#include "testsupport.h"

namespace {

using namespace testsupport;
using platform::HoldersAtOrBelow;
using platform::HoldersOf;
using platform::NameHolders;
using platform::OpenFiles;
using platform::PathHolders;
using platform::ProcessStart;

constexpr DWORD kLookTimeoutMs = 10000;
constexpr char kHolderImage[] = "obholder_zq.exe";

std::string Describe(const PathHolders& found) {
  std::string text = found.path + ": " + std::to_string(found.untold) + " untold" +
                     (found.everyone_seen ? "" : ", not everyone seen") + "\n";
  for (const platform::Holder& holder : found.named)
    text += "  " + std::to_string(holder.process_id) + " " + holder.image_path + " [" + holder.friendly_name + "]\n";
  return text;
}

class FileHoldersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Process& holder : holders_) KillProcess(holder.pid);
  }

  // A holder whose image is this test program copied to a name of its own, in
  // a folder whose name is not ASCII.
  Process& Hold(const std::vector<std::string>& files) {
    if (!FileExists(image_)) {
      MakeDirs(platform::ExtractFilePath(image_));
      EXPECT_TRUE(Copy(ExePath(), image_));
    }
    holders_.push_back(StartHolder(image_, files, {}));
    return holders_.back();
  }

  TempDir dir_;
  const std::string image_ = dir_ / ("bin \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1\\" + std::string(kHolderImage));
  std::vector<Process> holders_;
};

// The holder of a file is named by its image, id and session, for the file
// and for every folder above it, in any case; this process too when it
// holds one; folders that only begin alike, and free ones, have no holder.
TEST_F(FileHoldersTest, NamesWhoHoldsAFileOrAnythingBelowAFolder) {
  for (const char* file : {"app\\sub\\held.dll", "app.old\\x", "mine\\own.txt", "free\\x"})
    WriteFile(dir_ / file, "x");
  const Process& holder = Hold({dir_ / "app\\sub\\held.dll"});
  platform::ScopedHandle own = HoldFile(dir_ / "mine\\own.txt");
  ASSERT_TRUE(own.valid());
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(holder.pid, &session));

  const std::vector<PathHolders> found =
      HoldersOf({dir_ / "app\\sub\\held.dll", dir_ / "APP", dir_ / "app\\SUB\\", dir_ / "mine\\own.txt",
                 dir_ / "app.old", dir_ / "free"},
                kLookTimeoutMs);

  ASSERT_EQ(6u, found.size());
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(1u, found[i].named.size()) << Describe(found[i]);
    const platform::Holder& named = found[i].named.front();
    EXPECT_EQ(holder.pid, named.process_id);
    EXPECT_EQ(kHolderImage, named.image_name);
    EXPECT_EQ(platform::FoldedName(image_), platform::FoldedName(named.image_path));
    EXPECT_EQ(session, named.session_id);
    // Wine's Restart Manager names nobody.
    if (RunningUnderWine()) {
      EXPECT_EQ("", named.friendly_name);
    }
  }
  ASSERT_EQ(1u, found[3].named.size()) << Describe(found[3]);
  EXPECT_EQ(::GetCurrentProcessId(), found[3].named.front().process_id);
  EXPECT_EQ(platform::ExtractFileName(ExePath()), found[3].named.front().image_name);
  for (size_t i = 4; i < found.size(); ++i) EXPECT_TRUE(found[i].named.empty()) << Describe(found[i]);
  for (const PathHolders& path : found) {
    EXPECT_EQ(0u, path.untold) << Describe(path);
    EXPECT_EQ(found.front().everyone_seen, path.everyone_seen);
  }
}

// A process is named only while it still is the one the look saw: not once
// it has ended (its id may go to another), not under another start time
// (what a reused id shows), never the system's own ids.
TEST_F(FileHoldersTest, OnlyTheProcessTheLookSawIsEverNamed) {
  WriteFile(dir_ / "app\\held.dll", "x");
  const Process& holder = Hold({dir_ / "app\\held.dll"});
  const OpenFiles look = platform::LookForOpenFiles(kLookTimeoutMs);
  ASSERT_TRUE(look.complete);
  const std::vector<ProcessStart> seen = HoldersAtOrBelow(look, dir_ / "app");
  ASSERT_EQ(1u, seen.size());
  const ProcessStart saw = seen.front();
  ASSERT_EQ(holder.pid, saw.id);
  ASSERT_NE(0u, saw.start_time);

  // Windows' own process 4 under its true start time; Wine has none.
  ULONGLONG system_start = 1;
  if (const platform::ScopedHandle system{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 4)})
    system_start = platform::StartTimeOf(system.get());
  const platform::NamedProcesses named = NameHolders(
      {{saw.id, saw.start_time - 1}, {saw.id, 0}, {4, system_start}, {0, saw.start_time}, saw});
  ASSERT_EQ(1u, named.named.size());
  EXPECT_EQ(holder.pid, named.named.front().process_id);
  EXPECT_EQ(kHolderImage, named.named.front().image_name);
  EXPECT_EQ(4u, named.untold);

  // Ended between the look and the naming; our handle keeps its process object.
  KillProcess(holder.pid);
  const std::vector<PathHolders> after = HoldersOf({dir_ / "app\\held.dll", dir_ / "app"}, look);
  for (const PathHolders& path : after) {
    EXPECT_TRUE(path.named.empty()) << Describe(path);
    EXPECT_EQ(1u, path.untold) << Describe(path);
  }
}

// A look that ran out of time saw nobody: nobody is named from it, and the
// answer says so. (On Windows the Restart Manager may still name the holder.)
TEST_F(FileHoldersTest, ALookThatRanOutOfTimeNamesNobodyFromIt) {
  WriteFile(dir_ / "app\\held.dll", "x");
  const Process& holder = Hold({dir_ / "app\\held.dll"});
  // Shared with the worker left behind, which keeps waiting on it.
  const auto release = std::make_shared<platform::ScopedHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const OpenFiles look = platform::LookForOpenFiles(200, [release] { ::WaitForSingleObject(release->get(), 30000); });
  ASSERT_FALSE(look.complete);

  const std::vector<PathHolders> found = HoldersOf({dir_ / "app\\held.dll", dir_ / "app"}, look);

  // The worker ends once free; the tests after this one count their handles.
  ::SetEvent(release->get());
  for (int i = 0; i < 100 && release.use_count() > 1; ++i) ::Sleep(50);
  ASSERT_EQ(2u, found.size());
  for (const PathHolders& path : found) {
    EXPECT_FALSE(path.everyone_seen);
    EXPECT_EQ(0u, path.untold);
    for (const platform::Holder& named : path.named) EXPECT_EQ(holder.pid, named.process_id) << Describe(path);
    if (RunningUnderWine()) {
      EXPECT_TRUE(path.named.empty()) << Describe(path);
    }
  }
}

// Figures, printed: what naming costs, with a few holders.
// OBTEST_HOLDERS_CROWD=N adds N processes holding 20 files each, for a
// system busier than the test's own.
TEST_F(FileHoldersTest, PrintsWhatOneNamingCosts) {
  char crowd_text[16] = {};
  const int crowd = ::GetEnvironmentVariableA("OBTEST_HOLDERS_CROWD", crowd_text, sizeof(crowd_text)) ? std::atoi(crowd_text) : 0;
  for (int p = 0; p < crowd; ++p) {
    std::vector<std::string> held;
    for (int f = 0; f < 20; ++f) {
      held.push_back(dir_ / ("crowd\\" + std::to_string(p) + "\\" + std::to_string(f) + ".dat"));
      WriteFile(held.back(), "x");
    }
    holders_.push_back(StartHolder("", held, {}));
  }
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(dir_ / ("app\\held" + std::to_string(i) + ".dll"));
    WriteFile(files.back(), "x");
    Hold({files.back()});
  }
  files.push_back(dir_ / "mine\\own.txt");
  WriteFile(files.back(), "x");
  const platform::ScopedHandle own = HoldFile(files.back());
  const OpenFiles look = platform::LookForOpenFiles(kLookTimeoutMs);
  ASSERT_TRUE(look.complete);
  const std::vector<ProcessStart> seen = HoldersAtOrBelow(look, dir_ / "app");
  ASSERT_EQ(3u, seen.size());

  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  const auto median_ms = [&](int runs, const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      LARGE_INTEGER start, end;
      ::QueryPerformanceCounter(&start);
      work();
      ::QueryPerformanceCounter(&end);
      ms.push_back(static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart));
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  size_t named = 0;
  const double naming = median_ms(9, [&] { named = NameHolders(seen).named.size(); });
  const double with_rm = median_ms(5, [&] { HoldersOf(files, look); });
  const double whole = median_ms(5, [&] { HoldersOf(files, kLookTimeoutMs); });
  std::printf("naming %zu processes: median %.2f ms; the holders of %zu files from a look (with the Restart Manager,"
              " a session each): %.2f ms; with the look itself: %.2f ms\n",
              seen.size(), naming, files.size(), with_rm, whole);
  EXPECT_EQ(3u, named);
  std::printf("(a look of %zu paths open in %zu processes)\n", look.paths.size(), look.processes.size());
}

}  // namespace
