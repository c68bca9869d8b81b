#include <gtest/gtest.h>

#include "testkit.h"

using testkit::RunBksort;
using testkit::ScratchDir;

TEST(Blackbox, FullRunSortsBothBooks) {
  ScratchDir dir;
  dir.Write("ADDR.DB", "b\xDEZed\r\na\xDE" "alpha\r\n");
  dir.Write("BOOKS.DB", "x\r\nA\r\n");
  auto r = RunBksort(dir);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, testkit::FullTranscript());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.Read("ADDR.DB"), "a\xDE" "alpha\r\nb\xDEZed\r\n");
  EXPECT_EQ(dir.Read("BOOKS.DB"), "A\r\nx\r\n");
}
