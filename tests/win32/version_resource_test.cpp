/*
 * Reads the version texts from the program built beside the tests and checks
 * VersionResourceString, FileVersionText and the greeting's VersionRecord; the test executable has
 * no version resource, so both readers give empty text for it.
 */
#include "win32/version_resource.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "wire/greeting.h"

namespace drv {
namespace {

// The program beside the tests' build: <build>/src/drvlarna.exe.
std::wstring ProgramPath() {
  const std::filesystem::path self(OwnExecutablePath());
  // Three parent_path calls strip the file name and two folder levels from the test executable's
  // path, reaching the build root.
  return (self.parent_path().parent_path().parent_path() / L"src" / L"drvlarna.exe").wstring();
}

TEST(VersionResourceTest, TextsReadBackFromTheProgram) {
  const std::wstring program = ProgramPath();
  ASSERT_TRUE(std::filesystem::exists(program));
  EXPECT_EQ(VersionResourceString(program, L"FileVersion"), L"8.15.3.15");
  EXPECT_EQ(VersionResourceString(program, L"FileDescription"), L"КПО Миреол 8 - Драйвер ПКС Ларна");
  EXPECT_EQ(VersionResourceString(program, L"ProductName"), L"КПО Миреол 8");
  EXPECT_EQ(VersionResourceString(program, L"OriginalFilename"), L"drvlarna.exe");
}

TEST(VersionResourceTest, GreetingVersionRecordComesFromTheResource) {
  const std::string text = FileVersionText(ProgramPath());
  EXPECT_EQ(text, "8.15.3.15");
  // Each of the four parts becomes two bytes, low byte first: 8 gives 8, 0 and 15 gives 15, 0.
  const std::array<uint8_t, 8> expected{8, 0, 15, 0, 3, 0, 15, 0};
  EXPECT_EQ(VersionRecord(text), expected);
}

TEST(VersionResourceTest, ProgramWithoutResourceGivesEmptyText) {
  // The test program itself carries no version resource.
  EXPECT_EQ(FileVersionText(OwnExecutablePath()), "");
  EXPECT_EQ(VersionResourceString(OwnExecutablePath(), L"FileVersion"), L"");
}

}  // namespace
}  // namespace drv
