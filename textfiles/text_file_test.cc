#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "console.h"
#include "fatal.h"
#include "file_names.h"
#include "io_error.h"
#include "layer_state.h"
#include "syscall_trace.h"
#include "text_file.h"

using testkit::ScratchDir;
using namespace layerstate;

namespace {

class TextFile : public LayerState {};
class StopOnErrorFalse : public LayerState {};

// ---------------------------------------------------------------------------------------
// Reading lines

struct Piece {
  std::string bytes;  // what the call stores, zero bytes of the data included
  bk::LineEnd end;
  bool atEnd;
};
const Piece EndOfFile = {"", bk::LineEnd::EndOfData, true};
Piece Line(std::string bytes) { return {std::move(bytes), bk::LineEnd::LineFeed, false}; }

struct ReadCase {
  const char* title;
  std::string file;
  std::vector<Piece> pieces;
  // Of the pieces, those that TakeBufferedLine takes when it is asked first. It never reads
  // from the system, so ReadLine takes the first line, filling the buffer.
  int taken;
};

std::string LinesAcrossRefill() {
  std::string file;
  for (char c : std::string("abcd")) file += Repeat(c, 3000) + "\r\n";
  return file;  // 12008 bytes: the refill at 10240 falls inside the fourth line
}

const ReadCase readCases[] = {
    {"EmptyFile", "", {EndOfFile}, 0},
    {"AbcWithoutLineEnd", "abc", {{"abc", bk::LineEnd::EndOfData, false}, EndOfFile}, 0},
    {"AbcWithCrLf", "abc\r\n", {Line("abc"), EndOfFile}, 0},
    {"CrDroppedAnywhere",
     "a\rb\r\n\rc\r",
     {Line("ab"), {"c", bk::LineEnd::EndOfData, false}, EndOfFile},
     0},
    {"LfAlone", "abc\ndef\n", {Line("abc"), Line("def"), EndOfFile}, 1},
    {"LineEndAloneMidFile",
     "abc\r\n\r\ndef\r\n",
     {Line("abc"), Line(""), Line("def"), EndOfFile},
     2},
    {"CtrlZAtLineStart",
     "abc\r\n\x1A"
     "def\r\n",
     {Line("abc"), {"", bk::LineEnd::EndMark, true}, Line("def"), EndOfFile},
     1},
    {"CtrlZInsideLine",
     "ab\x1A"
     "cd\r\n",
     {{"ab", bk::LineEnd::EndMark, false}, Line("cd"), EndOfFile},
     1},
    {"Line4095", Repeat('x', 4095) + "\r\n", {Line(Repeat('x', 4095)), EndOfFile}, 0},
    {"Line4096",
     Repeat('x', 4096) + "\r\n",
     {{Repeat('x', 4096), bk::LineEnd::Full, false}, Line(""), EndOfFile},
     1},
    {"Line5000",
     Repeat('x', 5000) + "\r\n",
     {{Repeat('x', 4096), bk::LineEnd::Full, false}, Line(Repeat('x', 904)), EndOfFile},
     1},
    // After a first line, where TakeBufferedLine can take one: up to the capacity, with no CR of
    // its own.
    {"SecondLine4095",
     "a\r\n" + Repeat('x', 4095) + "\r\n",
     {Line("a"), Line(Repeat('x', 4095)), EndOfFile},
     1},
    {"SecondLine4096",
     "a\r\n" + Repeat('x', 4096) + "\r\n",
     {Line("a"), {Repeat('x', 4096), bk::LineEnd::Full, false}, Line(""), EndOfFile},
     1},
    {"SecondLine4096WithLf",
     "a\n" + Repeat('x', 4096) + "\n",
     {Line("a"), {Repeat('x', 4096), bk::LineEnd::Full, false}, Line(""), EndOfFile},
     1},
    {"CrInsideASecondLine", "a\r\nb\rc\r\nd\r\n", {Line("a"), Line("bc"), Line("d"), EndOfFile}, 1},
    {"ZeroByte",
     std::string("a\0b\r\n\0c\r\n", 9),
     {Line(std::string("a\0b", 3)), Line(std::string("\0c", 2)), EndOfFile},
     1},
    {"LinesAcrossRefill",
     LinesAcrossRefill(),
     {Line(Repeat('a', 3000)), Line(Repeat('b', 3000)), Line(Repeat('c', 3000)),
      Line(Repeat('d', 3000)), EndOfFile},
     2},
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.title; }

class ReadLineTable : public LayerState, public testing::WithParamInterface<ReadCase> {};

// Three ways of reading: ReadLine without a buffer and with one, and TakeBufferedLine asked
// first for every line, as the book is read, with ReadLine where it takes nothing. All three give
// the same pieces.
TEST_P(ReadLineTable, BufferedUnbufferedAndTakenFromTheBuffer) {
  const ReadCase& c = GetParam();
  ScratchDir dir;
  dir.Write("IN", c.file);
  enum Way { Unbuffered, Buffered, TakenFirst };
  for (Way way : {Unbuffered, Buffered, TakenFirst}) {
    SCOPED_TRACE(way == Unbuffered ? "unbuffered"
                 : way == Buffered ? "buffered"
                                   : "TakeBufferedLine first");
    bk::FileHandle file = bk::OpenRead(Chars(dir / "IN"));
    if (way != Unbuffered) bk::AssignBuffer(file, buffer);
    std::array<char, LineSize> text;
    int taken = 0;
    for (std::size_t p = 0; p < c.pieces.size(); ++p) {
      SCOPED_TRACE("call " + std::to_string(p + 1));
      const Piece& want = c.pieces[p];
      text.fill('#');
      bk::AtEnd = !want.atEnd;
      if (way == TakenFirst) {
        std::span<const char> line = bk::TakeBufferedLine(file, LineSize);
        if (line.data() != nullptr) {
          ++taken;
          EXPECT_EQ(bk::LineEnd::LineFeed, want.end);
          EXPECT_EQ(bk::AtEnd, want.atEnd);
          EXPECT_EQ(std::string(line.data(), line.size()), want.bytes);
          continue;
        }
        EXPECT_EQ(bk::AtEnd, !want.atEnd) << "TakeBufferedLine took nothing but set AtEnd";
      }
      bk::LineRead got = bk::ReadLine(file, text);
      EXPECT_EQ(got.end, want.end);
      EXPECT_EQ(bk::AtEnd, want.atEnd);
      ASSERT_EQ(got.length, want.bytes.size());
      EXPECT_EQ(std::string(text.data(), got.length), want.bytes);
      if (got.length < LineSize) {
        EXPECT_EQ(text[got.length], '\0');
      }
      if (got.length + 1 < LineSize) {
        EXPECT_EQ(text[got.length + 1], '#') << "stored past the line";
      }
    }
    if (way == TakenFirst) {
      EXPECT_EQ(taken, c.taken) << "lines TakeBufferedLine took";
    }
    bk::Close(file);
  }
}

INSTANTIATE_TEST_SUITE_P(TextFile, ReadLineTable, testing::ValuesIn(readCases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           return info.param.title;
                         });

// A buffered file that met its end makes no further read: data appended afterwards stays
// unseen. Without a buffer every call asks the system again and finds it.
// Every form of the line scanner this processor runs stops where the plain definition does: at
// each place, for each stop byte and none, after runs of every length around the vector widths,
// and at a bound that cuts the bytes anywhere.
TEST(LineScan, EveryFormStopsAtTheFirstLineFeedCrOrEndMark) {
  const char stops[] = {'\n', '\r', '\x1A'};
  // Runs with other low bytes, and runs of text only, which a scan may pass over whole.
  const char* fillers[] = {"ab\x0B\x0C\x0E\x19\x1B\xDE\x8A\x00", "abcdefghij"};
  int checked = 0;
  for (const char* filler : fillers) {
    std::vector<unsigned char> bytes(160);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<unsigned char>(filler[i % 10]);
    for (const bk::LineScanForm& form : bk::LineScanForms()) {
      if (!form.runs) continue;
      for (std::size_t at = 0; at < 100; ++at) {
        for (int kind = 0; kind <= 3; ++kind) {
          std::vector<unsigned char> line = bytes;
          if (kind < 3) line[at] = static_cast<unsigned char>(stops[kind]);
          if (kind < 3 && at + 3 < line.size()) line[at + 3] = '\n';  // a later stop never wins
          for (std::size_t length : {at, at + 1, at + 2, std::size_t{100}, line.size()}) {
            for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
              if (from > length) continue;
              const unsigned char* begin = line.data() + from;
              const unsigned char* end = line.data() + length;
              const unsigned char* expected = begin;
              while (expected != end && *expected != '\n' && *expected != '\r' && *expected != 26)
                ++expected;
              ASSERT_EQ(form.firstStop(begin, end) - begin, expected - begin)
                  << "the " << form.name << " form, stop at " << at << ", kind " << kind
                  << ", bytes " << from << " to " << length;
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(LineScan, EveryFormRunsOnThisProcessor) {
  std::string missing;
  for (const bk::LineScanForm& form : bk::LineScanForms())
    if (!form.runs) missing += std::string(" ") + form.name;
  if (!missing.empty())
    GTEST_SKIP() << "this processor cannot run, so no test here holds, the forms" << missing;
}

TEST_F(TextFile, NoReadAfterTheEndWhenBuffered) {
  ScratchDir dir;
  for (bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    dir.Write("IN", "abc\r\n");
    bk::FileHandle file = bk::OpenRead(Chars(dir / "IN"));
    if (buffered) bk::AssignBuffer(file, buffer);
    std::array<char, LineSize> text;
    bk::ReadLine(file, text);
    bk::ReadLine(file, text);
    ASSERT_TRUE(bk::AtEnd);
    int more = ::open((dir / "IN").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(more, "def\r\n", 5), 5);
    ::close(more);
    bk::LineRead got = bk::ReadLine(file, text);
    if (buffered) {
      EXPECT_TRUE(bk::AtEnd);
      EXPECT_EQ(got.length, 0u);
    } else {
      EXPECT_FALSE(bk::AtEnd);
      EXPECT_STREQ(text.data(), "def");
    }
    bk::Close(file);
  }
}

struct ReadCount {
  std::size_t fileSize;
  bool buffered;
  int extraCalls;  // ReadLine calls after AtEnd
  std::size_t reads;
};

TEST_F(TextFile, SystemReadsCounted) {
  if (tracekit::UnderEmulator()) GTEST_SKIP() << tracekit::EmulatorSkip;
  const ReadCount cases[] = {
      {0, true, 2, 1},     {10239, true, 2, 2}, {10240, true, 2, 2}, {10241, true, 0, 3},
      {25000, true, 3, 4}, {5, false, 0, 6},    {5, false, 2, 8},  // without a buffer there is no
                                                                   // end mark: each call asks again
  };
  for (const ReadCount& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.fileSize) + (c.buffered ? " buffered" : " unbuffered") +
                 ", " + std::to_string(c.extraCalls) + " calls after the end");
    ScratchDir dir;
    dir.Write("IN", c.fileSize == 0 ? "" : Repeat('x', c.fileSize - 2) + "\r\n");
    auto traced =
        tracekit::Trace(dir,
                        {tracekit::ProbePath(), "read", "IN",
                         c.buffered ? "buffered" : "unbuffered", std::to_string(c.extraCalls)},
                        "openat,read,close");
    ASSERT_EQ(traced.run.exitCode, 0) << traced.run.out;
    std::size_t reads = 0;
    for (const tracekit::Call& call : tracekit::OnFile(traced.calls, "IN")) {
      if (call.name != "read") continue;
      ++reads;
      EXPECT_TRUE(call.args.ends_with(c.buffered ? ", 10240" : ", 1")) << call.args;
    }
    EXPECT_EQ(reads, c.reads);
  }
}

// Close (through Flush) gives back what was read ahead and not delivered, so the next read
// of the same handle goes on right after the Ctrl-Z that stopped the reading.
TEST_F(TextFile, FlushGivesBackBytesReadAhead) {
  ScratchDir dir;
  dir.Write("IN",
            "ab\r\n\x1A"
            "cd\r\n");
  bk::FileHandle file = OpenBuffered(dir / "IN");
  std::array<char, LineSize> text;
  bk::ReadLine(file, text);
  bk::ReadLine(file, text);
  ASSERT_TRUE(bk::AtEnd);
  bk::Flush(file);
  EXPECT_EQ(::lseek(file, 0, SEEK_CUR), 5);
  bk::ReadLine(file, text);
  EXPECT_STREQ(text.data(), "cd");
  bk::Close(file);
}

// ---------------------------------------------------------------------------------------
// Writing

TEST_F(TextFile, TextAndLineEndMakeExactlyTheseBytes) {
  ScratchDir dir;
  bk::FileHandle file = CreateBuffered(dir / "OUT");
  bk::WriteText(file, bk::Text("abc"));
  bk::WriteLineEnd(file);
  EXPECT_EQ(dir.Read("OUT"), "") << "buffered bytes wait for Close";
  bk::Close(file);
  EXPECT_EQ(dir.Read("OUT"), "\x61\x62\x63\x0D\x0A");
}

TEST_F(TextFile, WriteTextStopsAtTheZeroByteOrTheArrayEnd) {
  ScratchDir dir;
  bk::FileHandle file = CreateBuffered(dir / "OUT");
  const char noZero[3] = {'x', 'y', 'z'};
  const char zeroInside[5] = {'a', 'b', '\0', 'c', 'd'};
  bk::WriteText(file, noZero);
  bk::WriteText(file, zeroInside);
  bk::WriteText(file, bk::Text(""));
  bk::Close(file);
  EXPECT_EQ(dir.Read("OUT"), "xyzab");
}

// A file being written has no bytes to deliver: reading it gives the end, never the bytes
// waiting in the buffer.
TEST_F(TextFile, ReadingAFileBeingWrittenDeliversNothing) {
  ScratchDir dir;
  KeepGoing keepGoing;
  bk::FileHandle file = CreateBuffered(dir / "OUT");
  bk::WriteText(file, bk::Text("written"));
  std::array<char, LineSize> line;
  line.fill('#');
  bk::LineRead read = bk::ReadLine(file, line);
  EXPECT_EQ(read.length, 0u);
  EXPECT_EQ(line[0], '\0');
  EXPECT_TRUE(bk::AtEnd);
  bk::Close(file);
  EXPECT_EQ(dir.Read("OUT"), "written");
}

// A new file never goes into an existing one, nor through a link planted at its name.
TEST_F(TextFile, CreateRefusesAnExistingName) {
  ScratchDir dir;
  KeepGoing keepGoing;
  dir.Write("OUT", "old content\r\n");
  dir.Write("TARGET", "kept");
  ASSERT_EQ(::symlink("TARGET", (dir / "LINK").c_str()), 0);
  for (const char* name : {"OUT", "LINK"}) {
    EXPECT_EQ(bk::Create(Chars(dir / name)), bk::NoFile) << name;
    EXPECT_EQ(bk::ResultCode, EEXIST) << name;
  }
  EXPECT_EQ(dir.Read("OUT"), "old content\r\n");
  EXPECT_EQ(dir.Read("TARGET"), "kept");
}

// A closed file is its owner's alone until it is given its own bits; an open one the umask's.
TEST_F(TextFile, CreateMakesAClosedFileOnRequest) {
  ScratchDir dir;
  bk::Close(bk::Create(Chars(dir / "CLOSED"), true));
  bk::Close(bk::Create(Chars(dir / "OPEN")));
  struct stat closed, open;
  ASSERT_EQ(::stat((dir / "CLOSED").c_str(), &closed), 0);
  ASSERT_EQ(::stat((dir / "OPEN").c_str(), &open), 0);
  EXPECT_EQ(closed.st_mode & 07177, 0u);
  EXPECT_NE(open.st_mode & 0600, 0u);
}

// A full buffer goes to the file when it fills, not at Close; bytes of every size of request
// arrive in order across the buffer's boundaries.
TEST_F(TextFile, FullBufferIsWrittenWhenItFills) {
  ScratchDir dir;
  std::string data;
  for (int i = 0; data.size() < 25000; ++i) data += static_cast<char>('a' + i % 26);
  bk::FileHandle file = CreateBuffered(dir / "OUT");
  bk::WrBin(file, data.data(), BufferSize);
  EXPECT_EQ(dir.Read("OUT"), data.substr(0, BufferSize));
  for (std::size_t at = BufferSize; at < data.size(); at += 777)
    bk::WrBin(file, data.data() + at, std::min<std::size_t>(777, data.size() - at));
  bk::Close(file);
  EXPECT_EQ(dir.Read("OUT"), data);
}

TEST_F(TextFile, WithoutBufferEveryWriteGoesStraightToTheFile) {
  ScratchDir dir;
  bk::FileHandle file = bk::Create(Chars(dir / "OUT"));
  bk::WriteText(file, bk::Text("abc"));
  EXPECT_EQ(dir.Read("OUT"), "abc");
  bk::WriteLineEnd(file);
  bk::Close(file);
  EXPECT_EQ(dir.Read("OUT"), "abc\r\n");
}

TEST_F(TextFile, SystemWritesCounted) {
  if (tracekit::UnderEmulator()) GTEST_SKIP() << tracekit::EmulatorSkip;
  struct Case {
    std::size_t count, chunk;
    std::vector<long> writes;  // the size of each system write, in order
  };
  const Case cases[] = {
      {0, 100, {}},
      {10239, 1000, {10239}},
      {10240, 1024, {10240}},  // one write when the buffer fills, none at Close
      {10241, 4096, {10240, 1}},
      {20480, 10240, {10240, 10240}},
      {25000, 777, {10240, 10240, 4520}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " bytes in pieces of " + std::to_string(c.chunk));
    ScratchDir dir;
    auto traced = tracekit::Trace(
        dir,
        {tracekit::ProbePath(), "write", "OUT", std::to_string(c.count), std::to_string(c.chunk)},
        "openat,write,close");
    ASSERT_EQ(traced.run.exitCode, 0) << traced.run.out;
    std::vector<long> writes;
    for (const tracekit::Call& call : tracekit::OnFile(traced.calls, "OUT"))
      if (call.name == "write") writes.push_back(call.result);
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(dir.Read("OUT"), Repeat('x', c.count));
  }
}

// A Ctrl-C with bytes in two files' buffers: the end of the process writes both out. A second
// Ctrl-C while it writes out the first ends the process at once, the second file unwritten.
// The breaks come at the probe's system writes: its "w", then its "^C", then the writing out
// of the first file.
TEST_F(TextFile, SecondBreakWhileTheEndWritesOutEndsAtOnce) {
  if (tracekit::UnderEmulator()) GTEST_SKIP() << tracekit::EmulatorSkip;
  struct Case {
    const char* breaks;  // the writes that a break comes at, as strace counts them
    std::string err, second;
  };
  const std::string bytes = Repeat('x', 100);
  const Case cases[] = {
      {"1", "^C", bytes},
      {"1+2", "^C^C", ""},  // the first, the third: the first file's writing out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("breaks at writes ") + c.breaks);
    ScratchDir dir;
    testkit::RunResult r = testkit::RunProgram(
        dir, {"strace", "-f", "-o", "/dev/null", "-e", "trace=write", "-e",
              std::string("inject=write:signal=SIGINT:when=") + c.breaks, tracekit::ProbePath(),
              "hold-two", "A", "B", std::to_string(bytes.size())});
    EXPECT_EQ(r.out, "w");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(dir.Read("A"), bytes);
    EXPECT_EQ(dir.Read("B"), c.second);
  }
}

// ---------------------------------------------------------------------------------------
// Failures that return: StopOnError FALSE

TEST_F(StopOnErrorFalse, FailedOpenReturnsNoFileAndKeepsTheCode) {
  KeepGoing keepGoing;
  ScratchDir dir;
  dir.Write("THERE", "x");
  testing::internal::CaptureStdout();
  bk::FileHandle file = bk::OpenRead(Chars(dir / "MISSING"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(file, bk::NoFile);
  EXPECT_EQ(bk::ResultCode, ENOENT);
  EXPECT_EQ(bk::LastSystemError, ENOENT);
  file = bk::OpenRead(Chars(dir / "THERE"));
  EXPECT_EQ(bk::ResultCode, 0) << "the next operation starts afresh";
  EXPECT_EQ(bk::LastSystemError, ENOENT) << "never cleared";
  bk::Close(file);
}

// A failed read ends the reading like the end of the data and leaves its code; the record
// keeps its failed mark and refuses writing.
TEST_F(StopOnErrorFalse, FailedReadMarksTheRecord) {
  KeepGoing keepGoing;
  ScratchDir dir;
  dir.Write("IN", "abc\r\n");
  bk::FileHandle file = OpenBuffered(dir / "IN");
  ::close(file);  // the layer's next read of this handle fails
  std::array<char, LineSize> text;
  bk::LineRead got = bk::ReadLine(file, text);
  EXPECT_EQ(got.length, 0u);
  EXPECT_TRUE(bk::AtEnd);
  EXPECT_EQ(bk::ResultCode, EBADF);
  bk::ReadLine(file, text);
  EXPECT_TRUE(bk::AtEnd);
  EXPECT_EQ(bk::ResultCode, 0) << "a failed record is not read again";
  bk::WriteText(file, bk::Text("x"));
  EXPECT_EQ(bk::ResultCode, bk::CodeBufferRefused);
  bk::Close(file);
  EXPECT_EQ(bk::ResultCode, EBADF);

  file = bk::OpenRead(Chars(dir / "IN"));  // without a buffer
  ::close(file);
  bk::ReadLine(file, text);
  EXPECT_TRUE(bk::AtEnd);
  EXPECT_EQ(bk::ResultCode, EBADF);
  bk::Close(file);
}

TEST_F(StopOnErrorFalse, WritesRefusedByTheRecord) {
  KeepGoing keepGoing;
  ScratchDir dir;
  dir.Write("IN", "abc\r\n");
  bk::FileHandle file = OpenBuffered(dir / "IN");
  bk::WriteText(file, bk::Text("x"));
  EXPECT_EQ(bk::ResultCode, bk::CodeNotOpenForWriting);
  bk::WriteText(file, bk::Text("x"));
  EXPECT_EQ(bk::ResultCode, bk::CodeBufferRefused) << "the first refusal marked the record failed";
  bk::Close(file);

  file = OpenBuffered(dir / "IN");
  std::array<char, LineSize> text;
  while (!bk::AtEnd) bk::ReadLine(file, text);
  bk::WriteLineEnd(file);
  EXPECT_EQ(bk::ResultCode, bk::CodeBufferRefused) << "a record at its end";
  bk::Close(file);
  EXPECT_EQ(dir.Read("IN"), "abc\r\n");
}

}  // namespace
