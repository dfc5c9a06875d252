// The tests' link helper against the real file system: what it makes is what
// the program meets as a link.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "links.h"
#include "platform/text.h"
#include "testsupport.h"

using namespace testsupport;

namespace {

DWORD AttributesOf(const std::string& path) { return ::GetFileAttributesW(platform::Utf8ToWide(path).c_str()); }

DWORD ListedAttributesOf(const std::string& path) {
  WIN32_FIND_DATAW data;
  platform::ScopedFindHandle find(::FindFirstFileW(platform::Utf8ToWide(path).c_str(), &data));
  return find ? data.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

// A folder link on this volume and one onto another (T:, when the prefix has it).
TEST(Links, AFolderLinkIsAReparsePointThatLeadsToItsTargetAndIsRemovedAlone) {
  TempDir dir;
  const std::string other_volume = "T:\\links" + std::to_string(::GetCurrentProcessId());
  for (const std::string& target : {dir / "target", other_volume}) {
    SCOPED_TRACE(target);
    if (target[0] == 'T' && !DirExists("T:\\")) continue;
    WriteFile(target + "\\user.txt", "user data");
    const std::string link = dir / "link";

    ASSERT_TRUE(MakeLink(link, target));

    EXPECT_TRUE(IsLink(link));
    for (const DWORD attributes : {AttributesOf(link), ListedAttributesOf(link)}) {
      EXPECT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT) << std::hex << attributes;
      EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY) << std::hex << attributes;
    }
    EXPECT_FALSE(IsLink(target));
    EXPECT_EQ("user data", ReadFile(link + "\\user.txt"));
    EXPECT_FALSE(MakeLink(link, target)) << "the link exists already";

    // Both removals leave the target as it was.
    ASSERT_TRUE(RemoveLink(link));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, AttributesOf(link));
    ASSERT_TRUE(MakeLink(link, target));
    RemoveTree(dir.path() + "\\link");
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, AttributesOf(link));
    EXPECT_EQ("user data", ReadFile(target + "\\user.txt"));
    if (target == other_volume) RemoveTree(other_volume);
  }
  EXPECT_FALSE(MakeLink(dir / "dangling", dir / "missing")) << "no link to nothing";
  // A link whose target went is made again (Wine hides it, so nothing could remove it).
  MakeDirs(dir / "gone");
  ASSERT_TRUE(MakeLink(dir / "again", dir / "gone"));
  RemoveTree(dir / "gone");
  EXPECT_TRUE(MakeLink(dir / "again", dir / "target"));
  EXPECT_TRUE(RemoveLink(dir / "again"));
  // A folder holding such a link is removed whole.
  MakeDirs(dir / "gone");
  MakeDirs(dir / "holder");
  ASSERT_TRUE(MakeLink(dir / "holder\\link", dir / "gone"));
  RemoveTree(dir / "gone");
  RemoveTree(dir / "holder");
  EXPECT_FALSE(DirExists(dir / "holder"));
  EXPECT_FALSE(RemoveLink(dir / "target")) << "not a link";
  EXPECT_TRUE(DirExists(dir / "target"));
}

// A link to a file: Windows shows it as a reparse point, and DeleteFileW
// removes the link itself. Wine shows it as a plain file (so the helper says
// it made none), and DeleteFileW deletes its target, leaving the link, hidden
// now: a file link must never be deleted, or moved where a delete takes it.
TEST(Links, AFileLinkUnderWineLooksPlainAndItsDeleteTakesTheTarget) {
  TempDir dir;
  const std::string link = dir / "link.txt", target = dir / "target.txt";
  WriteFile(target, "user data");
  const bool made = MakeLink(link, target);
  if (!made && !RunningUnderWine()) GTEST_SKIP() << "this account can't make symbolic links";
  ASSERT_EQ("user data", ReadFile(link));
  EXPECT_EQ(!RunningUnderWine(), made);
  EXPECT_EQ(!RunningUnderWine(), IsLink(link));

  ASSERT_TRUE(::DeleteFileW(platform::Utf8ToWide(link).c_str()));
  EXPECT_FALSE(FileExists(link));
  EXPECT_EQ(RunningUnderWine() ? "" : "user data", ReadFile(target));
  RemoveHiddenLinks(dir.path());
}

}  // namespace
