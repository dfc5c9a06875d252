/*
 * Pins down the exact results of the platform text helpers: ASCII case folding, path splitting,
 * substring replacement, UTF-8/UTF-16 conversion and system error text. The tests share no state,
 * so they can run in any order. Path and conversion checks loop over local tables and print the
 * failing input.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/text.h"

using namespace platform;

TEST(AsciiUpperCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ("ORBELIN.EXE", AsciiUpperCase("Orbelin.exe"));
  // '[' follows 'Z', while '`' and '{' sit on either side of 'a' to 'z', so an off-by-one range
  // check would change one of them.
  EXPECT_EQ("AZ[`{09", AsciiUpperCase("az[`{09"));
  // "é" in UTF-8 stays as it is, so it never equals "É".
  EXPECT_EQ("\xC3\xA9", AsciiUpperCase("\xC3\xA9"));
  EXPECT_NE(AsciiUpperCase("\xC3\xA9"), AsciiUpperCase("\xC3\x89"));
}

TEST(PathParts, SplitAtTheLastBackslashOrColon) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  } cases[] = {
      {"C:\\Program Files\\Orbelin\\Orbelin.exe", "C:\\Program Files\\Orbelin\\", "Orbelin.exe"},
      {"C:Orbelin.exe", "C:", "Orbelin.exe"},
      {"Orbelin.exe", "", "Orbelin.exe"},
      {"C:\\Orbelin\\", "C:\\Orbelin\\", ""},
      {"\\\\server\\share\\a.exe", "\\\\server\\share\\", "a.exe"},
      {"", "", ""},
  };
  // In each row folder plus name gives back the path, because the separator stays with the folder.
  for (const Case& c : cases) {
    EXPECT_EQ(c.folder, ExtractFilePath(c.path)) << c.path;
    EXPECT_EQ(c.name, ExtractFileName(c.path)) << c.path;
  }
}

TEST(ReplaceAll, ScansLeftToRightWithoutOverlap) {
  EXPECT_EQ("C:\\a\\b\\", ReplaceAll("C:\\a\\\\b\\\\", "\\\\", "\\"));
  EXPECT_EQ("a\\\\b", ReplaceAll("a\\\\\\b", "\\\\", "\\"));  // three in a row become two
  // An empty search string leaves the input unchanged.
  EXPECT_EQ("xx", ReplaceAll("xx", "", "y"));
  EXPECT_EQ("bbb", ReplaceAll("aaa", "a", "b"));
}

TEST(Conversions, RoundTripThroughUtf16) {
  const struct {
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      // Орбелин
      {"\xD0\x9E\xD1\x80\xD0\xB1\xD0\xB5\xD0\xBB\xD0\xB8\xD0\xBD", L"\x041E\x0440\x0431\x0435\x043B\x0438\x043D"},
      {"\xF0\x9D\x84\x9E.txt", L"\xD834\xDD1E.txt"},  // U+1D11E, a surrogate pair in UTF-16
      {"abc", L"abc"},
      {"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.wide, Utf8ToWide(c.utf8)) << c.utf8;
    EXPECT_EQ(c.utf8, WideToUtf8(c.wide)) << c.utf8;
  }
}

TEST(SystemErrorMessage, IsTheSystemsTextWithoutTheFinalPeriod) {
  const std::string text = SystemErrorMessage(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE('.', text.back()) << text;
  EXPECT_NE('\n', text.back()) << text;
  // ERROR_FILE_NOT_FOUND is 2, so "error 2" would mean the numeric fallback was used, as it is for
  // 987654 below.
  EXPECT_EQ(std::string::npos, text.find("error 2")) << text;
  EXPECT_EQ("error 987654", SystemErrorMessage(987654));
}
