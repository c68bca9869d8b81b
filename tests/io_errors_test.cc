// Every failed file operation as the user meets it: the real program in a scratch directory,
// brought to fail by a real condition where the machine gives one, or by strace making one
// chosen system call fail. Each run is checked for its standard output and error, its exit
// code, the report file and every file left behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "syscall_trace.h"
#include "testkit.h"

using testkit::ScratchDir;
using Files = std::map<std::string, std::string>;

namespace {

const std::string SmallBook =
    "b\xDEZed\r\na\xDE"
    "alpha\r\n";
const std::string SmallBookSorted =
    "a\xDE"
    "alpha\r\nb\xDEZed\r\n";
const std::string Books = "x\r\nA\r\n";
const std::string BooksSorted = "A\r\nx\r\n";
// Reading stops at the Ctrl-Z, so Close gives back the bytes read ahead: a position query
// and a position setting.
const std::string StopsEarly =
    "b\xDEZed\r\n\x1A"
    "a\xDE"
    "alpha\r\n";

// `count` entries of 50 bytes with their CR LF, in the order of their alias or reversed.
std::string Entries(int count, bool sorted) {
  std::string book;
  for (int i = 0; i < count; ++i) {
    int n = sorted ? i : count - 1 - i;
    char line[96];
    std::snprintf(line, sizeof line,
                  "e%04d\xDE"
                  "a%04d\xDE"
                  "n%04d%s\r\n",
                  n, n, n, "...............................");
    book += line;
  }
  return book;
}

std::string Hex4(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", n);
  return text;
}

// The transcript of a complete run up to the end of the `occurrence`-th `marker`.
std::string Through(const std::string& marker, int occurrence = 1) {
  const std::string full = testkit::FullTranscript();
  std::size_t at = 0;
  for (int i = 0; i < occurrence; ++i) at = full.find(marker, i == 0 ? 0 : at + 1);
  EXPECT_NE(at, std::string::npos) << marker;
  return full.substr(0, at + marker.size());
}

using Setup = std::function<void(const ScratchDir&)>;

Setup WithFiles(const Files& files, std::vector<std::string> directories = {}) {
  return [=](const ScratchDir& dir) {
    for (const auto& [name, bytes] : files) dir.Write(name, bytes);
    for (const std::string& name : directories) ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0);
  };
}

// Which call to make fail: its number among the calls of `syscall` in a normal run.
struct Injection {
  std::string syscall;
  std::string error;
  std::function<int(const std::vector<tracekit::Call>&)> which;
};

// The k-th call of `syscall` on the file opened first under `name`, failing with EIO.
Injection OnFile(const std::string& syscall, int k, const std::string& name = "ADDR.DB") {
  return {syscall, "EIO",
          [=](const auto& calls) { return tracekit::NthOnFile(calls, syscall, name, k); }};
}

Injection FirstWith(const std::string& syscall, const std::string& error, const std::string& text) {
  return {syscall, error,
          [=](const auto& calls) { return tracekit::FirstWith(calls, syscall, text); }};
}

struct FailureRow {
  const char* title;
  Setup setup;
  std::string stdoutBefore;  // what the run writes before the message line
  std::string line;
  int exitCode;
  Files files;  // every file left behind but the report file
  std::optional<Injection> inject = {};
  std::optional<rlim_t> fileSizeLimit = {};
  std::vector<std::string> command = {};  // the real bksort when empty
};

void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.title; }

std::vector<FailureRow> Rows() {
  const std::string start = testkit::TitleLines() + "\r\n";
  const std::string reading = Through("reading...\r\n");
  const std::string closed = Through("addressbook closed\r\n\r\n");
  const std::string sorted = Through("done\r\n\r\n");
  const std::string writing = Through("writing...\r\n");
  const Files small = {{"ADDR.DB", SmallBook}, {"BOOKS.DB", Books}};
  const std::string big = Entries(300, false), bigSorted = Entries(300, true);
  const std::string huge = Entries(500, false), hugeSorted = Entries(500, true);
  const std::string medium = Entries(60, false), mediumSorted = Entries(60, true);
  const std::string longName(200, 'n');
  return {
      {"AddrDbMissing",
       WithFiles({{"BOOKS.DB", Books}}),
       start,
       "OpenRead : ADDR.DB. Dos Error Code 2",
       163,
       {{"BOOKS.DB", Books}}},
      {"AddrDbIsADirectory",
       WithFiles({{"BOOKS.DB", Books}}, {"ADDR.DB"}),
       start,
       "OpenRead : ADDR.DB. Dos Error Code 21",
       163,
       {{"ADDR.DB", "<dir>"}, {"BOOKS.DB", Books}}},
      {"BooksDbMissing",
       WithFiles({{"ADDR.DB", SmallBook}}),
       Through("addressbook closed\r\n", 2) + "\r\n",
       "OpenRead : BOOKS.DB. Dos Error Code 2",
       163,
       {{"ADDR.BAK", SmallBook}, {"ADDR.DB", SmallBookSorted}}},
      // A failed read must not pass for the end of the data: the book would be rewritten
      // with the lines read so far.
      {"FirstReadFails", WithFiles(small), reading, "RdBin : . Dos Error Code 5", 167, small,
       OnFile("read", 1)},
      {"RefillFails",
       WithFiles({{"ADDR.DB", big}, {"BOOKS.DB", Books}}),
       reading,
       "RdBin : . Dos Error Code 5",
       167,
       {{"ADDR.DB", big}, {"BOOKS.DB", Books}},
       OnFile("read", 2)},
      {"CloseFails", WithFiles(small), reading, "Close : . Dos Error Code 5", 160, small,
       OnFile("close", 1)},
      {"PositionQueryFails",
       WithFiles({{"ADDR.DB", StopsEarly}, {"BOOKS.DB", Books}}),
       reading,
       "GetPos : . Dos Error Code 5",
       169,
       {{"ADDR.DB", StopsEarly}, {"BOOKS.DB", Books}},
       OnFile("lseek", 1)},
      {"PositionSettingFails",
       WithFiles({{"ADDR.DB", StopsEarly}, {"BOOKS.DB", Books}}),
       reading,
       "Seek : . Dos Error Code 5",
       170,
       {{"ADDR.DB", StopsEarly}, {"BOOKS.DB", Books}},
       OnFile("lseek", 2)},
      {"BackupIsADirectory",
       WithFiles(small, {"ADDR.BAK"}),
       closed,
       "Erase : ADDR.BAK. Dos Error Code 21",
       174,
       {{"ADDR.BAK", "<dir>"}, {"ADDR.DB", SmallBook}, {"BOOKS.DB", Books}}},
      // The old backup is already erased when the backup cannot be made; the book keeps its name.
      {"RenameFails",
       WithFiles({{"ADDR.DB", SmallBook}, {"ADDR.BAK", "old\r\n"}, {"BOOKS.DB", Books}}), closed,
       "Rename : ADDR.DB. Dos Error Code 13", 175, small,
       FirstWith("link", "EACCES", "\"ADDR.DB\"")},
      {"CreateFails",
       WithFiles(small),
       sorted,
       "Create : ADDR.NEW. Dos Error Code 13",
       165,
       {{"ADDR.BAK", SmallBook}, {"ADDR.DB", SmallBook}, {"BOOKS.DB", Books}},
       FirstWith("openat", "EACCES", "\"ADDR.NEW\", O_RDWR|O_CREAT")},
      // File-size limits: a full buffer taken in part, or refused, is WrBin's code 240; the
      // rest at Close is Flush's, with the system's code (none for a write taken in part). The
      // book keeps its name, and what was written of the new book is removed again.
      {"FullBufferTakenInPart",
       WithFiles({{"ADDR.DB", big}, {"BOOKS.DB", Books}}),
       writing,
       "WrBin : . Dos Error Code 240",
       166,
       {{"ADDR.BAK", big}, {"ADDR.DB", big}, {"BOOKS.DB", Books}},
       {},
       4096},
      {"FullBufferRefused",
       WithFiles({{"ADDR.DB", huge}, {"BOOKS.DB", Books}}),
       writing,
       "WrBin : . Dos Error Code 240",
       166,
       {{"ADDR.BAK", huge}, {"ADDR.DB", huge}, {"BOOKS.DB", Books}},
       {},
       10240},
      {"LastPartTakenInPart",
       WithFiles({{"ADDR.DB", medium}, {"BOOKS.DB", Books}}),
       writing,
       "Flush : . Dos Error Code 0",
       168,
       {{"ADDR.BAK", medium}, {"ADDR.DB", medium}, {"BOOKS.DB", Books}},
       {},
       1000},
      {"LastPartRefused",
       WithFiles({{"ADDR.DB", big}, {"BOOKS.DB", Books}}),
       writing,
       "Flush : . Dos Error Code 27",
       168,
       {{"ADDR.BAK", big}, {"ADDR.DB", big}, {"BOOKS.DB", Books}},
       {},
       10240},
      // What bksort cannot reach, through the test program over the file layer: reading and
      // writing without a buffer, a name longer than bksort's own, a rename onto an existing name.
      {"UnbufferedReadFails",
       WithFiles({{"IN", "abc\r\n"}}),
       "",
       "RdBin : . Dos Error Code 5",
       167,
       {{"IN", "abc\r\n"}},
       OnFile("read", 2, "IN"),
       {},
       {tracekit::ProbePath(), "read", "IN", "unbuffered", "0"}},
      {"UnbufferedWriteTakenInPart",
       WithFiles({}),
       "",
       "WrBin : . Dos Error Code 240",
       166,
       {{"OUT", std::string(1000, 'x')}},
       {},
       1000,
       {tracekit::ProbePath(), "write", "OUT", "5000", "5000", "unbuffered"}},
      {"LongNameCutAt80",
       WithFiles({}),
       "",
       ("OpenRead : " + longName).substr(0, 80),
       163,
       {},
       {},
       {},
       {tracekit::ProbePath(), "openread", longName}},
      {"RenameOntoAnExistingName",
       WithFiles({{"OLD", "old"}, {"NEW", "new"}}),
       "",
       "Rename : OLD. Dos Error Code 17",
       175,
       {{"NEW", "new"}, {"OLD", "old"}},
       {},
       {},
       {tracekit::ProbePath(), "rename", "OLD", "NEW"}},
      // Where the file system lacks the no-replace rename, the fallback still never replaces.
      {"RenameFallbackOntoAnExistingName",
       WithFiles({{"OLD", "old"}, {"NEW", "new"}}),
       "",
       "Rename : OLD. Dos Error Code 17",
       175,
       {{"NEW", "new"}, {"OLD", "old"}},
       FirstWith("renameat2", "EINVAL", "\"OLD\""),
       {},
       {tracekit::ProbePath(), "rename", "OLD", "NEW"}},
  };
}

std::vector<std::string> Wrapped(std::vector<std::string> wrapper,
                                 const std::vector<std::string>& command) {
  wrapper.insert(wrapper.end(), command.begin(), command.end());
  return wrapper;
}

class IoFailure : public testing::TestWithParam<FailureRow> {};

TEST_P(IoFailure, EndsTheProgramWithItsReport) {
  const FailureRow& row = GetParam();
  std::vector<std::string> command = row.command;
  if (command.empty()) command = {testkit::BksortPath()};
  ScratchDir dir;
  row.setup(dir);
  testkit::RunOptions options;
  options.fileSizeLimit = row.fileSizeLimit;
  if (row.inject) {
    // Count the calls of a normal run of the same files to find the one to make fail.
    ScratchDir rehearsal;
    row.setup(rehearsal);
    auto traced = tracekit::Trace(rehearsal, command, "openat," + row.inject->syscall);
    int n = row.inject->which(traced.calls);
    ASSERT_GT(n, 0) << "the call to make fail is not in a normal run";
    options.wrapper = tracekit::FailCall(row.inject->syscall, row.inject->error, n);
  }
  auto r = testkit::RunProgram(dir, Wrapped(options.wrapper, command), options);

  EXPECT_EQ(r.out, row.stdoutBefore + row.line + "\r\n") << testkit::Visible(r.out);
  EXPECT_EQ(r.exitCode, row.exitCode);
  EXPECT_EQ(r.err, "Runtime Error - ERRORINF.$$$ Created\r\n");
  Files files = dir.Files();
  ASSERT_TRUE(files.contains("ERRORINF.$$$"));
  std::string report = files["ERRORINF.$$$"];
  EXPECT_EQ(report.substr(14, 7), " " + Hex4(row.exitCode) + "\r\n") << testkit::Visible(report);
  files.erase("ERRORINF.$$$");
  EXPECT_EQ(files, row.files);
}

INSTANTIATE_TEST_SUITE_P(IoErrors, IoFailure, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<FailureRow>& info) {
                           return info.param.title;
                         });

// A position that cannot be had at all is reported once: the flush at the end of the
// process must not meet the same record again.
TEST(IoErrors, PositionQueryFailingEveryTimeIsReportedOnce) {
  ScratchDir dir;
  dir.Write("ADDR.DB", StopsEarly);
  dir.Write("BOOKS.DB", Books);
  const std::string lseek = tracekit::StraceSet("lseek");
  auto r =
      testkit::RunProgram(dir, {"strace", "-f", "-o", "/dev/null", "-e", "trace=" + lseek, "-e",
                                "inject=" + lseek + ":error=EIO:when=1+", testkit::BksortPath()});
  EXPECT_EQ(r.out, Through("reading...\r\n") + "GetPos : . Dos Error Code 5\r\n")
      << testkit::Visible(r.out);
  EXPECT_EQ(r.exitCode, 169);
  EXPECT_EQ(dir.Read("ADDR.DB"), StopsEarly);
  EXPECT_FALSE(dir.Exists("ADDR.BAK"));
}

TEST(IoErrors, RenameFallbackMovesTheFile) {
  ScratchDir dir;
  dir.Write("OLD", "old");
  auto r = testkit::RunProgram(dir, Wrapped(tracekit::FailCall("renameat2", "EINVAL", 1),
                                            {tracekit::ProbePath(), "rename", "OLD", "NEW"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.Files(), (Files{{"NEW", "old"}}));
}

}  // namespace
