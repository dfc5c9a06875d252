// A busy file that keeps the update from landing names what holds it: the
// failure carries its holders, and the box names them by program and id;
// where none can be told, it says so plainly, and never names a wrong one.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "holder_process.h"
#include "install_fixture.h"
#include "platform/fs.h"
#include "platform/text.h"

using namespace testsupport;
using namespace installtest;
using update::InstallReport;
using update::InstallStatus;

namespace {

constexpr char kHolderImage[] = "obholder_zq.exe";

class BusyHoldersTest : public InstallTest {
 protected:
  void TearDown() override {
    for (Process& holder : holders_) KillProcess(holder.pid);
  }
  // A holder whose image is this test program copied to a name of its own.
  Process& Hold(const std::vector<std::string>& files, const std::vector<std::string>& folders = {}) {
    if (!FileExists(image_)) {
      MakeDirs(platform::ExtractFilePath(image_));
      EXPECT_TRUE(Copy(ExePath(), image_));
    }
    holders_.push_back(StartHolder(image_, files, folders));
    return holders_.back();
  }
  // The box, shown for the record.
  static std::string Box(const InstallReport& report) {
    const std::string text = update::DescribeInstallFailure(report);
    std::printf("the box:\n%s\n", platform::ReplaceAll(text, "\r\n", "\n").c_str());
    return text;
  }

  const std::string image_ = dir_ / (std::string("bin\\") + kHolderImage);
  std::vector<Process> holders_;
};

// A file held open past the wait by a program of a known name.
TEST_F(BusyHoldersTest, ABusyFileNamesTheProgramThatHoldsIt) {
  LayOut();
  const Process& holder = Hold({install_ + "\\data\\shared.txt"});
  const InstallReport report = Install();
  EXPECT_EQ(InstallStatus::kRolledBack, report.status);
  ASSERT_FALSE(report.failures.empty());
  const update::Failure& failure = report.failures[0];
  EXPECT_TRUE(platform::SameName(install_ + "\\data\\shared.txt", failure.path)) << failure.path;
  ASSERT_TRUE(failure.holders.has_value());
  ASSERT_EQ(1u, failure.holders->named.size());
  EXPECT_EQ(holder.pid, failure.holders->named[0].process_id);
  EXPECT_TRUE(platform::SameName(kHolderImage, failure.holders->named[0].image_name));
  EXPECT_NE(std::string::npos,
            Box(report).find(std::string("It is open in ") + kHolderImage + " (process " + std::to_string(holder.pid) +
                             ")."));
  KillProcess(holder.pid);
  ExpectOld("rolled back");
}

// Killed with a folder swapped in; then a program sits in it (its current
// folder, or a handle to it) for the whole next run: Windows would refuse to
// move the folder, and so the undo waits for it, then names the folder and
// the program.
TEST_F(BusyHoldersTest, AFolderInUseNamesTheProgramThatHoldsIt) {
  LayOut();
  InstallKilledBeforeTheCommit();
  ASSERT_TRUE(DirExists(install_ + "\\lib\\sub"));
  const Process& holder = Hold({}, {install_ + "\\lib\\sub"});
  const InstallReport report = Install();
  EXPECT_EQ(InstallStatus::kUndoIncomplete, report.status);
  ASSERT_FALSE(report.undo_failures.empty());
  const update::Failure& failure = report.undo_failures[0];
  EXPECT_TRUE(platform::SameName(install_ + "\\lib\\sub", failure.path)) << failure.path;
  ASSERT_TRUE(failure.holders.has_value());
  ASSERT_FALSE(failure.holders->named.empty());
  EXPECT_EQ(holder.pid, failure.holders->named[0].process_id);
  EXPECT_NE(std::string::npos, Box(report).find(std::string(kHolderImage) + " (process " + std::to_string(holder.pid)));
  KillProcess(holder.pid);
  EXPECT_TRUE(Succeeded(Install()));
  ExpectNew("once free");
}

// The look at who holds what runs out of time (through the seam): nobody is
// named, and the box says so plainly.
TEST_F(BusyHoldersTest, WhenNoHolderCanBeToldTheBoxSaysSo) {
  LayOut();
  Hold({install_ + "\\data\\shared.txt"});
  update::DiskFaults no_time;
  no_time.holders_look_ms = 0;
  const InstallReport report = Install(&no_time);
  EXPECT_EQ(InstallStatus::kRolledBack, report.status);
  ASSERT_FALSE(report.failures.empty());
  ASSERT_TRUE(report.failures[0].holders.has_value());
  EXPECT_TRUE(report.failures[0].holders->named.empty());
  const std::string box = Box(report);
  EXPECT_NE(std::string::npos, box.find("It is open in another program, such as a virus scanner or a sync service."))
      << box;
  EXPECT_EQ(std::string::npos, box.find(kHolderImage)) << box;
}

}  // namespace
