/*
 * Runs the name functions on plain arrays and on real files in a scratch directory. The array
 * tests compare the edited text; the file tests check the codes left in ResultCode and
 * LastSystemError, and what the directory holds afterwards. Tests that provoke a failure create a
 * KeepGoing first, so that the code can be read after the call.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "file_names.h"
#include "layer_state.h"
#include "text_file.h"

using testkit::ScratchDir;
using namespace layerstate;

namespace {

class FileNames : public LayerState {};

// ---------------------------------------------------------------------------------------
// File names

TEST_F(FileNames, ChangeExtension) {
  struct Case {
    const char* name;
    const char* extension;
    const char* expected;
  };
  // In DIR.X/ADDR the backward scan passes the slash and stops at the dot at index 3, which leaves
  // DIR before .BAK is added. A.B.C is cut at index 3 to A.B, whose dot at index 1 then makes
  // AddExtension return at once. An extension that is empty or begins with a space adds the dot
  // alone.
  const Case cases[] = {
      {"ADDR.DB", "BAK", "ADDR.BAK"},
      {"BOOKS.DB", "BAK", "BOOKS.BAK"},
      {"ADDR", "BAK", "ADDR.BAK"},
      {"ADDR.", "BAK", "ADDR.BAK"},
      {"C:\\MY.DIR\\ADDR", "BAK", "C:\\MY.DIR\\ADDR.BAK"},  // a dot in a directory part
      {"C:ADDR", "BAK", "C:ADDR.BAK"},
      {"DIR.X/ADDR", "BAK", "DIR.BAK"},  // the forward slash separates nothing
      {"A.B.C", "BAK", "A.B"},           // still has an extension, so none is added
      {".PROFILE", "BAK", ".BAK"},
      {"", "BAK", ".BAK"},
      {"ADDR.DB", "", "ADDR."},
      {"ADDR.DB", " BAK", "ADDR."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.name + "\" with \"" + c.extension + "\"");
    std::array<char, bk::NameWorkSize> name{};
    bk::CopyText(name, Chars(c.name));
    bk::ChangeExtension(name, Chars(c.extension));
    EXPECT_STREQ(name.data(), c.expected);
  }
}

TEST_F(FileNames, ChangeExtensionIsCutAtTheArrayEnd) {
  // The dot at index 4 becomes a zero byte, the new dot takes its place, and only the B of BAK
  // fits at index 5, so the result again fills the array without a zero byte.
  std::array<char, 6> name{'A', 'D', 'D', 'R', '.', 'D'};  // no zero byte
  bk::ChangeExtension(name, bk::Text("BAK"));
  EXPECT_EQ(std::string(name.data(), name.size()), "ADDR.B");
  std::array<char, 4> full{'A', 'D', 'D', 'R'};  // no dot and no room: nothing is added
  bk::ChangeExtension(full, bk::Text("BAK"));
  EXPECT_EQ(std::string(full.data(), full.size()), "ADDR");
}

TEST_F(FileNames, FileExistsForAnyExistingName) {
  ScratchDir dir;
  dir.Write("FILE", "x");
  ASSERT_EQ(::mkdir((dir / "DIR").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("NOWHERE", (dir / "LINK").c_str()), 0);
  // Cleared here so that the check at the end shows that even the missing name leaves no error
  // code behind.
  bk::LastSystemError = 0;
  EXPECT_TRUE(bk::FileExists(Chars(dir / "FILE")));
  EXPECT_TRUE(bk::FileExists(Chars(dir / "DIR")));
  EXPECT_TRUE(bk::FileExists(Chars(dir / "LINK")));  // so it is erased, not renamed onto
  EXPECT_FALSE(bk::FileExists(Chars(dir / "MISSING")));
  EXPECT_EQ(bk::LastSystemError, 0);
  EXPECT_EQ(bk::ResultCode, 0);
}

TEST_F(FileNames, EraseReportsWhatItCannotDelete) {
  ScratchDir dir;
  dir.Write("FILE", "x");
  ASSERT_EQ(::mkdir((dir / "DIR").c_str(), 0755), 0);
  KeepGoing keepGoing;
  bk::Erase(Chars(dir / "FILE"));
  EXPECT_EQ(bk::ResultCode, 0);
  EXPECT_FALSE(dir.Exists("FILE"));
  bk::Erase(Chars(dir / "DIR"));
  EXPECT_EQ(bk::ResultCode, EISDIR);
  EXPECT_EQ(dir.Files().at("DIR"), "<dir>");
  bk::Erase(Chars(dir / "MISSING"));
  EXPECT_EQ(bk::ResultCode, ENOENT);
}

TEST_F(FileNames, RenameNeverReplaces) {
  ScratchDir dir;
  dir.Write("ADDR.DB", "new\r\n");
  dir.Write("ADDR.BAK", "old\r\n");
  KeepGoing keepGoing;
  // Both names exist, so the rename must fail with each file's content still under its own name.
  bk::Rename(Chars(dir / "ADDR.DB"), Chars(dir / "ADDR.BAK"));
  EXPECT_EQ(bk::ResultCode, EEXIST);
  EXPECT_EQ(bk::LastSystemError, EEXIST);
  EXPECT_EQ(dir.Files(),
            (std::map<std::string, std::string>{{"ADDR.BAK", "old\r\n"}, {"ADDR.DB", "new\r\n"}}));
  bk::Rename(Chars(dir / "ADDR.DB"), Chars(dir / "OTHER"));
  EXPECT_EQ(bk::ResultCode, 0);
  EXPECT_EQ(dir.Files(),
            (std::map<std::string, std::string>{{"ADDR.BAK", "old\r\n"}, {"OTHER", "new\r\n"}}));
}

// Names go to the system cut to their first 254 characters.
TEST_F(FileNames, OnlyTheFirst254CharactersOfANameCount) {
  ScratchDir dir;
  std::string stem = dir.path() + "/";
  ASSERT_LT(stem.size(), bk::NameWorkSize - 2) << "the scratch directory's path is too long";
  // Directory and file name together fill exactly NameWorkSize - 1 characters: a stem of 20 leaves
  // 234 for the file name. IGNORED then lies wholly past the cut, and the long name must find the
  // same file.
  std::string fileName = Repeat('n', bk::NameWorkSize - 1 - stem.size());
  dir.Write(fileName, "x");
  std::string longName = stem + fileName + "IGNORED";
  EXPECT_TRUE(bk::FileExists(Chars(longName)));
  bk::Close(bk::OpenRead(Chars(longName)));
}

}  // namespace
