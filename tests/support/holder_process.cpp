#include "holder_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/scoped.h"
#include "platform/text.h"

namespace testsupport {
namespace {

// What a holder holds, and how it says it is ready, go through its environment.
constexpr char kHoldFilesVar[] = "OBTEST_HOLD_FILES";      // held with share mode 0, separated by '|'
constexpr char kHoldFoldersVar[] = "OBTEST_HOLD_FOLDERS";  // a handle to each
constexpr char kHoldReadyVar[] = "OBTEST_HOLD_READY";      // the event set once all is held

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    const size_t bar = std::min(text.find('|', start), text.size());
    parts.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "|") + part;
  return text;
}

// The holder itself, run by StartHolder in a process of its own.
TEST(HolderProcess, DISABLED_HoldsWhatItIsTold) {
  std::vector<platform::ScopedHandle> held;
  for (const std::string& file : Split(Environment(kHoldFilesVar))) {
    held.push_back(HoldFile(file));
    ASSERT_TRUE(held.back().valid()) << file << " (error " << ::GetLastError() << ")";
  }
  for (const std::string& folder : Split(Environment(kHoldFoldersVar))) {
    held.emplace_back(::CreateFileW(LongPath(folder).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(held.back().valid()) << folder << " (error " << ::GetLastError() << ")";
  }
  const platform::ScopedHandle ready(
      ::OpenEventW(EVENT_MODIFY_STATE, FALSE, platform::Utf8ToWide(Environment(kHoldReadyVar)).c_str()));
  ASSERT_TRUE(ready.valid());
  ::SetEvent(ready.get());
  ::Sleep(60000);  // the test ends us long before; this only bounds a holder left behind
}

}  // namespace

Process StartHolder(const std::string& exe, const std::vector<std::string>& files,
                    const std::vector<std::string>& folders, const std::string& cwd) {
  static std::atomic<int> started{0};
  const std::string ready_name =
      "Local\\obtest_holder_" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(started++);
  const platform::ScopedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, platform::Utf8ToWide(ready_name).c_str()));
  Process holder = StartProcess(exe.empty() ? ExePath() : exe,
                                "--gtest_filter=HolderProcess.* --gtest_also_run_disabled_tests --gtest_brief=1", cwd,
                                {{kHoldFilesVar, Join(files)},
                                 {kHoldFoldersVar, Join(folders)},
                                 {kHoldReadyVar, ready_name},
                                 // A sharded test program's child runs its one test whole.
                                 {"GTEST_TOTAL_SHARDS", ""},
                                 {"GTEST_SHARD_INDEX", ""}});
  const HANDLE both[] = {ready.get(), holder.handle.get()};
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(2, both, FALSE, 30000)) << "the holder is not ready";
  return holder;
}

}  // namespace testsupport
