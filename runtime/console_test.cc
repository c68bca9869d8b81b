#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bk {
namespace {

using namespace std::string_literals;
using Writes = std::vector<std::string>;

// Runs `output` with standard output on the descriptor `fd`.
template <typename Output>
void WithStandardOutput(int fd, Output output) {
  int saved = ::dup(1);
  ::dup2(fd, 1);
  output();
  ::dup2(saved, 1);
  ::close(saved);
}

// Standard output on a packet socket: every write call arrives as one packet, so the test
// sees the bytes and how they were cut into writes.
template <typename Output>
Writes CaptureWrites(Output output) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) ADD_FAILURE() << "socketpair";
  WithStandardOutput(pair[0], output);
  ::close(pair[0]);
  Writes writes;
  char packet[4096];
  for (;;) {
    ssize_t n = ::recv(pair[1], packet, sizeof packet, MSG_DONTWAIT);
    if (n <= 0) break;
    writes.emplace_back(packet, static_cast<std::size_t>(n));
  }
  ::close(pair[1]);
  return writes;
}

// Standard output on a pipe, for output of more writes than a socket buffers.
template <typename Output>
std::string CaptureBytes(Output output) {
  int pipe[2];
  if (::pipe(pipe) != 0) ADD_FAILURE() << "pipe";
  WithStandardOutput(pipe[1], output);
  ::close(pipe[1]);
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  ::close(pipe[0]);
  return bytes;
}

TEST(WriteConsoleNumber, PadsToTheFieldWidthInSeparateWrites) {
  struct Case {
    std::uint16_t value;
    std::int16_t width;
    Writes writes;
  };
  const std::string s78(78, ' ');
  const Case cases[] = {
      {4, 4, {"   ", "4"}},
      {0, 4, {"   ", "0"}},
      {65535, 4, {"65535"}},  // wider than the field: written whole
      {65535, 5, {"65535"}},
      {65535, 6, {" ", "65535"}},
      {7, -4, {"7", "   "}},
      {12, 0, {"12"}},
      {12, -1, {"12"}},
      {5, 80, {s78, " ", "5"}},  // padding goes out in pieces of at most 78
      {5, -158, {"5", s78, s78, " "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " in width " + std::to_string(c.width));
    EXPECT_EQ(CaptureWrites([&] { WriteConsoleNumber(c.value, c.width); }), c.writes);
  }
}

TEST(WriteConsoleNumber, ExtremeWidthsArePaddedInFull) {
  EXPECT_EQ(CaptureBytes([] { WriteConsoleNumber(9, 32767); }), std::string(32766, ' ') + "9");
  EXPECT_EQ(CaptureBytes([] { WriteConsoleNumber(9, -32768); }), "9" + std::string(32767, ' '));
}

TEST(WriteConsoleText, WritesTheTextInOneWrite) {
  struct Case {
    std::string array;
    Writes writes;
  };
  const Case cases[] = {
      {"EMAIL\0"s, {"EMAIL"}},
      {"ABC", {"ABC"}},  // no zero byte: the whole array
      {"\0AB"s, {}},     // empty text: no write at all
      {"a\0b\0"s, {"a"}},
      {"\r\x1A\x08\xFF\0"s, {"\r\x1A\x08\xFF"}},  // bytes pass untranslated
      {"", {}},                                   // an array of no bytes
  };
  for (const Case& c : cases) {
    std::vector<char> array(c.array.begin(), c.array.end());
    EXPECT_EQ(CaptureWrites([&] { WriteConsoleText(array); }), c.writes) << c.array;
  }
}

TEST(Console, LineEndAndStartBytes) {
  EXPECT_EQ(CaptureWrites([] { WriteConsoleLineEnd(); }), Writes{"\r\n"});
  EXPECT_EQ(CaptureWrites([] { ConsoleStart(); }), Writes{" \b"});
}

}  // namespace
}  // namespace bk
