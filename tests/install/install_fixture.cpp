/*
 * Lays out a small installed version and a staged update in real folders, runs the install on them
 * and compares what is left with trees recorded beforehand. LayOut records the old install, the
 * old staging and the expected new install; the Expect methods hold fresh snapshots against these,
 * so a test that changes the folders afterwards has to record them again before installing. Faults
 * and the close callback decide where an install fails or stops. For power cuts, UnflushedFiles
 * lists the files at risk, Follow carries that list through the recorded events, and LoseData
 * damages one file.
 */
#include "install_fixture.h"

#include <windows.h>

#include <cstdlib>

#include "platform/fs.h"
#include "platform/scoped.h"
#include "platform/text.h"
#include "program/runlog.h"

using namespace testsupport;
using update::InstallReport;
using update::InstallStatus;

namespace installtest {

void WriteFileLong(const std::string& path, const std::string& content) {
  // The search starts at index 3 to skip a drive root such as C:\. For C:\a\b\f.txt it makes C:\a,
  // then C:\a\b. Results are ignored, as a folder may exist already; one that is really missing
  // shows up in the write below.
  for (size_t slash = path.find('\\', 3); slash != std::string::npos; slash = path.find('\\', slash + 1))
    platform::MakeFolder(path.substr(0, slash));
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::WriteFlushed(path, content)) << path;
}
void RemoveTreeLong(const std::string& folder) {
  platform::WalkTree(
      folder + "\\",
      [&](const std::string& relative, const platform::FileFacts& facts) {
        if (facts.IsFile()) platform::DeleteFileOnly(folder + "\\" + relative);
        return facts.IsFolder();
      },
      [&](const std::string& relative) { platform::RemoveEmptyFolder(folder + "\\" + relative); });
  // The walk reports only what is below the folder, so the folder itself goes last, once it is
  // empty.
  platform::RemoveEmptyFolder(folder);
}
std::string ReadFileLong(const std::string& path) {
  std::string content;
  return platform::ReadWholeFile(path, &content) == ERROR_SUCCESS ? content : "<missing>";
}

Unflushed UnflushedFiles(const std::string& folder) {
  Unflushed files;
  // Follow compares these keys with event paths as plain text, so they have to be full paths
  // spelled as the events spell them.
  const std::string full = platform::FullPath(folder + "\\");
  for (const auto& [path, content] : Listing(folder))
    if (content != "<dir>") files[full + path] = false;
  return files;
}

void Follow(const std::vector<update::DiskEvent>& events, long changes, Unflushed* unflushed) {
  long done = 0;
  for (const update::DiskEvent& e : events) {
    // Flushes aren't counted as changes. With changes at 2 and the events rename, flush, delete,
    // rename, the first three are replayed and the last rename returns. At -1 the count is never
    // compared and everything is replayed.
    if (e.kind != update::DiskEvent::kFlush && changes >= 0 && done++ == changes) return;
    switch (e.kind) {
      case update::DiskEvent::kRename: {
        // A folder's path may end in a backslash; without it, one comparison serves files and
        // folders. Neither path may be empty, since back() is called on both.
        const std::string from = e.path.back() == '\\' ? e.path.substr(0, e.path.size() - 1) : e.path;
        const std::string to = e.to.back() == '\\' ? e.to.substr(0, e.to.size() - 1) : e.to;
        // Moved entries are gathered apart and inserted after the loop, so that a new name sorting
        // later in the map isn't visited again.
        Unflushed moved;
        for (auto it = unflushed->begin(); it != unflushed->end();) {
          const std::string& path = it->first;
          // The prefix includes the separator: renaming C:\a\lib takes C:\a\lib\x.dll along but
          // not C:\a\library\x.dll.
          if (path == from || path.compare(0, from.size() + 1, from + "\\") == 0) {
            moved[to + path.substr(from.size())] = true;
            it = unflushed->erase(it);
          } else {
            ++it;
          }
        }
        unflushed->insert(moved.begin(), moved.end());
        break;
      }
      case update::DiskEvent::kDelete:
      case update::DiskEvent::kFlush:
        // Only the exact path is dropped, so an event on a folder leaves the files below it in the
        // map.
        unflushed->erase(e.path);
        break;
      default:
        break;
    }
  }
}

void LoseData(const std::string& path, Loss loss) {
  platform::FileFacts facts;
  std::string content;
  if (platform::Probe(path, &facts) != platform::Presence::kFile || platform::ReadWholeFile(path, &content) != ERROR_SUCCESS)
    return;
  switch (loss) {
    case Loss::kZeros:
      content.assign(content.size(), '\0');
      break;
    case Loss::kEmpty:
      content.clear();
      break;
    case Loss::kHalf:
      // Rounds down: "exe 1", 5 bytes, keeps 2, and a single byte leaves an empty file.
      content.resize(content.size() / 2);
      break;
  }
  ::SetFileAttributesW(LongPath(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::WriteFlushed(path, content)) << path;
  // Writing sets a new time, so the old one is put back after it. The attributes come last, as
  // they may include read-only.
  SetWriteTime(path, facts.write_time);
  ::SetFileAttributesW(LongPath(path).c_str(), facts.attributes);
}

bool Succeeded(const InstallReport& report) {
  // A run that follows a completed install finds nothing staged, which is a success too.
  return report.status == InstallStatus::kInstalled || report.status == InstallStatus::kNothingStaged;
}

void CopyTree(const std::string& from, const std::string& to) {
  MakeDirs(to);
  platform::WalkTree(from + "\\", [&](const std::string& relative, const platform::FileFacts& facts) {
    const std::string source = from + "\\" + relative, target = to + "\\" + relative;
    // As a copy by hand does: what a link leads to is copied, not the link.
    if (facts.IsFolderLink()) {
      CopyTree(source, target);
    } else if (facts.IsFolder()) {
      MakeDirs(target);
    } else {
      ::CopyFileA(source.c_str(), target.c_str(), FALSE);
    }
    return facts.IsFolder();
  });
}

void SetWriteTime(const std::string& path, unsigned long long time) {
  // Asking only for attribute access lets this work on read-only files, and the backup flag is
  // what lets CreateFileW open folders.
  platform::ScopedHandle file(::CreateFileW(LongPath(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(time);
  written.dwHighDateTime = static_cast<DWORD>(time >> 32);
  ASSERT_TRUE(file.valid() && ::SetFileTime(file.get(), nullptr, nullptr, &written)) << path;
}

void StagedAnHourAgo(const std::string& folder) {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  // An hour is 3600 × 10,000,000 = 36,000,000,000 units of 100 ns, more than 32 bits hold, hence
  // the 64-bit arithmetic.
  const unsigned long long an_hour_ago =
      ((static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime) - 3600ull * 10000000ull;
  for (const auto& [path, content] : Listing(folder))
    if (content != "<dir>") SetWriteTime(folder + "\\" + path, an_hour_ago);
}

void InstallTest::SetUp() {
  if (std::getenv("OBTEST_RUNLOG")) runlog::Open(std::getenv("OBTEST_RUNLOG"));
  install_ = dir_ / "Orbelin";
  // Both folders are under the same temporary folder; tests across volumes point staging_
  // elsewhere before they lay out.
  staging_ = dir_ / (std::string("Temp\\") + kStagingFolderName);
  MakeDirs(install_);
  MakeDirs(staging_);
}

void InstallTest::LayOut(const std::string& install, const std::string& staging) {
  // Clearing both trees first lets loops lay out again after any outcome. The folders are
  // parameters so that a test can renew staging alone, giving an unused folder as the install.
  RemoveTreeLong(install);
  RemoveTreeLong(staging);
  MakeDirs(install);
  MakeDirs(staging);
  WriteFile(install + "\\Orbelin.exe", "exe 1");
  WriteFile(install + "\\readme.txt", "readme 1");
  ::SetFileAttributesA((install + "\\readme.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  WriteFile(install + "\\data\\kept.txt", "kept");
  WriteFile(install + "\\data\\shared.txt", "shared 1");
  WriteFile(install + "\\installed_upd.xml", "<v1/>");
  WriteFile(install + "\\lib\\x.dll", "x 1");
  WriteFile(install + "\\lib\\sub\\y.dll", "y 1");

  // The staged contents add up to 49 bytes, which the tests across volumes expect to be copied:
  // changing a text here changes that number.
  WriteFile(staging + "\\Orbelin.exe", "exe 2");
  WriteFile(staging + "\\readme.txt", "readme 2");
  WriteFile(staging + "\\data\\shared.txt", "shared 2");
  WriteFile(staging + "\\data\\lang\\fr.txt", "bonjour");
  WriteFile(staging + "\\plugins\\p.dll", "plugin");
  WriteFile(staging + "\\plugins\\x\\y.txt", "y");
  MakeDirs(staging + "\\empty");
  WriteFile(staging + "\\installed_upd.xml.new", "<v2/>");
  // Staged lib has every file the installed one has, and z.dll besides, while staged data lacks
  // kept.txt; that is why lib can be replaced whole and data has to be merged.
  WriteFile(staging + "\\lib\\x.dll", "x 2");
  WriteFile(staging + "\\lib\\sub\\y.dll", "y 2");
  WriteFile(staging + "\\lib\\sub\\z.dll", "z 2");

  old_install_ = Snapshot(install);
  old_staging_ = Snapshot(staging);
  // Written out by hand, so it has to change with the files above.
  new_install_ = {
      {"Orbelin.exe", "exe 2"},       {"readme.txt", "readme 2"},       {"data\\", "<dir>"},
      {"data\\kept.txt", "kept"},      {"data\\shared.txt", "shared 2"}, {"data\\lang\\", "<dir>"},
      {"data\\lang\\fr.txt", "bonjour"}, {"plugins\\", "<dir>"},        {"plugins\\p.dll", "plugin"},
      {"plugins\\x\\", "<dir>"},       {"plugins\\x\\y.txt", "y"},      {"empty\\", "<dir>"},
      {"installed_upd.xml", "<v2/>"},  {"lib\\", "<dir>"},           {"lib\\x.dll", "x 2"},
      {"lib\\sub\\", "<dir>"},        {"lib\\sub\\y.dll", "y 2"},     {"lib\\sub\\z.dll", "z 2"},
  };
}

void InstallTest::RememberVersions() {
  old_install_ = Snapshot(install_);
  old_staging_ = Snapshot(staging_);
  // Staged entries are only added or written over. Where a file meets a folder of the same name
  // both stay listed, and the test has to correct the expectation itself.
  new_install_ = old_install_;
  for (const auto& [path, content] : old_staging_)
    new_install_[path == "installed_upd.xml.new" ? "installed_upd.xml" : path] = content;
}

InstallReport InstallTest::Install(update::DiskFaults* faults) { return Install(faults, {}); }

InstallReport InstallTest::Install(update::DiskFaults* faults, const std::function<void()>& between,
                                   int refused_at) {
  update::InstallOptions options;
  options.faults = faults;
  options.before_first_change = before_first_change_;
  // Busy files get a moment here: the long waits are the end-to-end tests' business.
  options.apply_busy_wait_ms = 300;
  options.undo_busy_wait_ms = 600;
  int calls = 0;
  // Without either, the callback stays unset. Calls count from 1, so a refused_at of 0 never
  // matches; with 2, the first close succeeds and the second is refused.
  if (between || refused_at) {
    options.close_application = [&] {
      if (++calls == 1 && between) between();
      return calls != refused_at;
    };
  }
  return update::MoveStagedFiles(staging_ + "\\", install_ + "\\", options);
}

void InstallTest::ExpectOldOrNew(const std::string& context) {
  const Tree install = Snapshot(install_), staging = Snapshot(staging_);
  const bool old_version = install == old_install_ && staging == old_staging_;
  const bool new_version = install == new_install_ && staging.empty();
  EXPECT_TRUE(old_version || new_version) << context << "\ninstall:\n"
                                          << Describe(install) << "staging:\n"
                                          << Describe(staging);
}
void InstallTest::ExpectOld(const std::string& context) {
  EXPECT_EQ(old_install_, Snapshot(install_)) << context;
  EXPECT_EQ(old_staging_, Snapshot(staging_)) << context;
}
void InstallTest::ExpectNew(const std::string& context) {
  EXPECT_EQ(new_install_, Snapshot(install_)) << context << "\n" << Describe(Snapshot(install_));
  EXPECT_TRUE(Snapshot(staging_).empty()) << context << "\n" << Describe(Snapshot(staging_));
  // A snapshot lists what is in a folder, so the folder's own presence is checked apart.
  EXPECT_TRUE(DirExists(staging_)) << "the staging folder itself stays";
}

void InstallTest::LayOutAndInstallKilledAfter(long n) {
  LayOut();
  update::DiskFaults kill;
  kill.abandon_after = n;
  try {
    Install(&kill);
  } catch (const update::Abandoned&) {
  }
}

bool InstallTest::NothingLeftButTheMark() const { return !DirExists(RollbackFolder()); }

void InstallTest::InstallKilledBeforeTheCommit() {
  update::InstallOptions options;
  int checks = 0;
  options.close_application = [&] {
    // The second close is asked for right before the commit, so throwing there leaves every entry
    // placed but nothing committed.
    if (++checks == 2) throw update::Abandoned();
    return true;
  };
  EXPECT_THROW(update::MoveStagedFiles(staging_ + "\\", install_ + "\\", options), update::Abandoned);
}

long InstallTest::CountSteps() {
  LayOut();
  update::DiskFaults counter;
  // The count means something only for an install that ran to its end. It leaves the new version
  // in place, so callers lay out again before their own runs.
  EXPECT_EQ(InstallStatus::kInstalled, Install(&counter).status);
  return counter.steps;
}

}  // namespace installtest
