/*
 * Drives a failing OpenRead with a fatal-message handler that records its arguments and returns,
 * then checks the recorded text for a short name and an overlong one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <span>
#include <string>

#include "fatal.h"
#include "io_error.h"
#include "layer_state.h"
#include "text_file.h"

using testkit::ScratchDir;
using namespace layerstate;

namespace {

class ReportIOError : public LayerState {};

// ---------------------------------------------------------------------------------------
// The message handed to FatalMessageProc

std::string caughtMessage;
std::uint16_t caughtNumber = 0;
void CatchMessage(std::span<const char> message, std::uint16_t number, bk::Location) {
  // Copied by size, so a zero byte inside the message is kept for the test to compare.
  caughtMessage.assign(message.data(), message.size());
  caughtNumber = number;
}

TEST_F(ReportIOError, MessageIsCutAt120Characters) {
  ScratchDir dir;
  bk::FatalMessageProc = CatchMessage;
  const std::string shortName = dir / "MISSING";
  const std::string longName = dir.path() + "/" + Repeat('n', 200);
  std::string whole = "OpenRead : " + shortName + ". Dos Error Code 2";
  // Equal length is skipped too, since the check below needs room for a zero byte after the text.
  if (whole.size() >= bk::MessageSize)
    GTEST_SKIP() << "TMPDIR is too long for a whole message of " << bk::MessageSize
                 << " characters";
  bk::FileHandle file = bk::OpenRead(Chars(shortName));
  EXPECT_EQ(file, bk::NoFile) << "a FatalMessageProc that returns lets the open return";
  EXPECT_EQ(bk::ResultCode, ENOENT);
  EXPECT_EQ(caughtNumber, 163);
  EXPECT_EQ(caughtMessage.substr(0, whole.size() + 1), whole + '\0');
  bk::OpenRead(Chars(longName));
  // Compares the entire message: the name alone overruns it, so no zero byte or error code
  // follows.
  EXPECT_EQ(caughtMessage, ("OpenRead : " + longName).substr(0, bk::MessageSize));
}

}  // namespace
