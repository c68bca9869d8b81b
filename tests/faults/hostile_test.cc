// Exhausted memory, a full disk, books that are not plain files, and a Ctrl-C at an arbitrary
// moment of writing: none may crash, hang or lose a byte, and each ends with the report of
// the operation that refused it, or completes where that is right.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_kit.h"

namespace faults {
namespace {

using testkit::RunBksort;
using testkit::RunOptions;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::Visible;

const std::size_t OpeningLines =
    testkit::TitleLines().size() + 2;  // and the empty line of LoadBook

void ExpectEntry(const ScratchDir& dir, std::vector<std::string>& problems, const std::string& name,
                 const std::string& bytes) {
  auto files = dir.Files();
  auto found = files.find(name);
  if (found == files.end()) {
    problems.push_back(name + " is missing");
  } else if (found->second != bytes) {
    problems.push_back(name + " holds " + Visible(found->second.substr(0, 200)) + " (" +
                       std::to_string(found->second.size()) + " bytes), expected " +
                       std::to_string(bytes.size()));
  }
}

Expected CompleteRun() { return Expected{}; }

TEST(ExhaustedMemory, ReportsOutOfMemoryAndLeavesBothBooksAlone) {
  // The sanitizer's shadow memory alone is far larger than any useful limit.
  if (AddressSanitizer)
    GTEST_SKIP() << "an address-space limit is meaningless under AddressSanitizer";
  // 16000 lines of 2000 bytes: 32 MB of records against a 24 MB address space.
  std::vector<std::string> lines;
  for (int i = 0; i < 16000; ++i)
    lines.push_back("u" + std::to_string(i) +
                    "@x.org\xDE"
                    "a" +
                    std::to_string((i * 7919) % 16000) + "\xDE" + std::string(1980, 'n'));
  Fixture f = StandardFixture();
  f.addr.original = Crlf(lines);
  f.addr.sorted = SortedBy(lines, 1);
  ScratchDir dir;
  f.Lay(dir);
  RunOptions options;
  options.addressSpaceLimit = 24 << 20;
  RunResult run = RunBksort(dir, options);
  std::vector<std::string> problems = CheckOutput(
      dir, run,
      ReportAfter(TranscriptThrough("reading...\r\n"), 148, "FarAllocate: Out Of Memory"));
  ExpectEntry(dir, problems, "ADDR.DB", f.addr.original);
  ExpectEntry(dir, problems, "ADDR.BAK", *f.addr.oldBackup);
  ExpectEntry(dir, problems, "BOOKS.DB", f.books.original);
  ExpectEntry(dir, problems, "BOOKS.BAK", *f.books.oldBackup);
  Record("RLIMIT_AS 24 MB", problems);
}

TEST(FullDisk, EveryBufferOfTheNewFileCanMeetTheLimit) {
  struct Case {
    rlim_t limit;
    int exitCode;
    const char* line;
  };
  // Sorted ADDR.DB fills two buffers, and over 4760 bytes remain for Close to write.
  const Case cases[] = {
      {200, 166, "WrBin : . Dos Error Code 240"},    // the first buffer is cut short
      {10240, 166, "WrBin : . Dos Error Code 240"},  // the second buffer meets a file at its limit
      {15000, 166, "WrBin : . Dos Error Code 240"},
      {20480, 168, "Flush : . Dos Error Code 27"},  // the remainder is refused: EFBIG
      {25000, 168, "Flush : . Dos Error Code 0"},   // the remainder is cut short, no error given
  };
  const Fixture& f = StandardFixture();
  ASSERT_GT(f.addr.sorted.size(), 25000u);
  ASSERT_LT(f.addr.sorted.size(), 30720u);
  for (const Case& c : cases) {
    ScratchDir dir;
    f.Lay(dir);
    RunOptions options;
    options.fileSizeLimit = c.limit;
    RunResult run = RunBksort(dir, options);
    std::vector<std::string> problems = CheckInvariant(dir, f);
    std::vector<std::string> output =
        CheckOutput(dir, run, ReportAfter(TranscriptThrough("writing...\r\n"), c.exitCode, c.line));
    problems.insert(problems.end(), output.begin(), output.end());
    ExpectEntry(dir, problems, "ADDR.BAK", f.addr.original);
    ExpectEntry(dir, problems, "ADDR.DB", f.addr.original);
    // What was written of the new book is removed again: the disk gets its room back.
    Expect(problems, !dir.Exists("ADDR.NEW"), "ADDR.NEW is left");
    ExpectEntry(dir, problems, "BOOKS.DB", f.books.original);
    Record("RLIMIT_FSIZE " + std::to_string(c.limit), problems);
  }
}

// A disk that fills while a new book is written: the run removes what it wrote of it, so the
// room comes back, and the plain run after it completes.
void ExpectNoNewBookAndThenACompleteRun(std::vector<std::string>& problems, const ScratchDir& dir,
                                        const Fixture& f, const std::function<void()>& makeRoom) {
  for (const Book* b : {&f.addr, &f.books})
    Expect(problems, !dir.Exists(b->fresh), b->fresh + " was left behind");
  makeRoom();
  const RunResult next = RunBksort(dir);
  Expect(problems, next.exitCode == 0 && next.out == testkit::FullTranscript() && next.err.empty(),
         "the plain run after it ended with " + std::to_string(next.exitCode) + ": " +
             Visible(next.out.substr(next.out.size() > 80 ? next.out.size() - 80 : 0)));
  for (const Book* b : {&f.addr, &f.books}) {
    ExpectEntry(dir, problems, b->name, b->sorted);
    // The book as it was, or as the failed run had sorted it already.
    const std::string backup = dir.Exists(b->backup) ? dir.Read(b->backup) : "";
    Expect(problems, backup == b->original || backup == b->sorted,
           b->backup + " holds neither the book nor the book sorted");
    Expect(problems, !dir.Exists(b->fresh), b->fresh + " is left after the plain run");
  }
}

TEST(FullDisk, ANewBookThatMeetsAFullDiskIsRemovedAndTheNextRunCompletes) {
  // Each write of a new book in a complete run, and what ENOSPC there reports: a full buffer
  // WrBin 240, the remainder written at the close Flush with the error.
  struct Write {
    const char* book;
    int exitCode;
    const char* line;
  };
  const Write writes[] = {{"ADDR.NEW", 166, "WrBin : . Dos Error Code 240"},
                          {"ADDR.NEW", 166, "WrBin : . Dos Error Code 240"},
                          {"ADDR.NEW", 168, "Flush : . Dos Error Code 28"},
                          {"BOOKS.NEW", 168, "Flush : . Dos Error Code 28"}};
  const Fixture& f = StandardFixture();
  const Trace& trace = StandardTrace();
  std::vector<std::size_t> sites;
  for (std::size_t i : trace.ProgramCalls("write"))
    if (trace.calls[i].writesBook) sites.push_back(i);
  ASSERT_EQ(sites.size(), std::size(writes)) << "a complete run writes its new books otherwise";
  for (std::size_t k = 0; k < sites.size(); ++k) {
    const Call& c = trace.calls[sites[k]];
    const std::string what = std::string("ENOSPC at write ") + std::to_string(k + 1) + " of " +
                             writes[k].book + ", then a plain run";
    ASSERT_EQ(c.writing, writes[k].book) << what;
    ScratchDir dir;
    f.Lay(dir);
    RunOptions options;
    options.wrapper = tracekit::Inject("write", "error=ENOSPC", trace.Occurrence(sites[k]));
    const RunResult run = RunBksort(dir, options);
    std::vector<std::string> problems =
        Check(dir, f, run, ReportAfter(c.stdoutBefore, writes[k].exitCode, writes[k].line));
    ::unlink((dir / "ERRORINF.$$$").c_str());
    ExpectNoNewBookAndThenACompleteRun(problems, dir, f, [] {});
    Record(what, problems);
  }
}

// A small file system of its own, mounted over a scratch directory and unmounted at the end.
class SmallFileSystem {
 public:
  SmallFileSystem(const ScratchDir& dir, const std::string& size) : path_(dir.path()) {
    mounted_ = ::geteuid() == 0 &&
               testkit::RunProgram(dir, {"mount", "-t", "tmpfs", "-o",
                                         "size=" + size + ",mode=0700", "tmpfs", path_})
                       .exitCode == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) testkit::RunProgram("/", {"umount", path_});
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(FullDisk, OnAFileSystemFilledUpTheNewBookGoesAndTheRunAfterRoomIsMadeCompletes) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount a small file system to fill up";
  const Fixture& f = StandardFixture();
  ScratchDir dir;
  SmallFileSystem small(dir, "96k");
  if (!small.mounted()) GTEST_SKIP() << "a tmpfs could not be mounted";
  f.Lay(dir);
  // Everything that is left is taken.
  {
    int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  const RunResult run = RunBksort(dir);
  std::vector<std::string> problems = CheckInvariant(dir, f);
  // The report may find no room either.
  const std::string out = testkit::FullTranscript().substr(0, TranscriptThrough("writing...\r\n")) +
                          "WrBin : . Dos Error Code 240\r\n";
  Expect(problems,
         run.exitCode == 166 && run.out == out &&
             (run.err == CreatedLine || run.err == NotCreatedLine),
         "the run on the full disk ended with " + std::to_string(run.exitCode) + ", " +
             Visible(run.out.substr(run.out.size() > 80 ? run.out.size() - 80 : 0)) + ", " +
             Visible(run.err));
  ExpectEntry(dir, problems, "ADDR.DB", f.addr.original);
  ::unlink((dir / "ERRORINF.$$$").c_str());
  ExpectNoNewBookAndThenACompleteRun(problems, dir, f, [&] { ::unlink((dir / "filler").c_str()); });
  Record("a tmpfs filled up, then room made and a plain run", problems);
}

// The standard fixture with ADDR.DB replaced by something else.
struct Hostile {
  ScratchDir dir;
  const Fixture& f = StandardFixture();
  Hostile() { f.Lay(dir); }
  std::string operator/(const std::string& name) const { return dir / name; }
  void Replace(const std::string& name) const { ::unlink((dir / name).c_str()); }
  // The outputs as expected, BOOKS.DB rewritten or untouched, and no stray entry.
  void Finish(const std::string& what, const RunResult& run, const Expected& expected,
              bool booksDone, std::vector<std::string> problems = {}) const {
    std::vector<std::string> output = CheckOutput(dir, run, expected);
    problems.insert(problems.end(), output.begin(), output.end());
    ExpectEntry(dir, problems, "BOOKS.DB", booksDone ? f.books.sorted : f.books.original);
    ExpectEntry(dir, problems, "BOOKS.BAK", booksDone ? f.books.original : *f.books.oldBackup);
    Record(what, problems);
  }
};

// What ADDR.DB or ADDR.BAK holds after a run: the entry as it was laid ("<dir>", "<link>", ...)
// or one of the fixture's books.
enum class Holds { Laid, Original, Sorted, OldBackup, Link };

struct HostileCase {
  const char* name;
  std::function<void(const Hostile&)> lay;  // replaces what the fixture laid
  Holds book, backup;
  int exitCode;           // 0: the run completes, BOOKS.DB sorted too
  const char* line = "";  // else the report line, before ADDR.DB is read or after
  bool beforeReading = true;
  // Further checks of what the case laid.
  std::function<void(const Hostile&, std::vector<std::string>&)> more = nullptr;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

// Root reads any file, so for root the refusal is injected into the book's open as well.
std::vector<std::string> RefusedOpenForRoot() {
  if (::geteuid() != 0) return {};
  const Trace& trace = StandardTrace();
  int when = 0;
  for (std::size_t i : trace.ProgramCalls("openat"))
    if (when == 0 && trace.calls[i].args.find("\"ADDR.DB\", O_RDONLY") != std::string::npos)
      when = trace.Occurrence(i);
  EXPECT_GT(when, 0);
  return tracekit::Inject("openat", "error=EACCES", when);
}

const HostileCase HostileCases[] = {
    {"BookIsADirectory",
     [](const Hostile& h) {
       h.Replace("ADDR.DB");
       ASSERT_EQ(::mkdir((h / "ADDR.DB").c_str(), 0755), 0);
       h.dir.Write("ADDR.DB/inside", "kept");
     },
     Holds::Laid, Holds::OldBackup, 163, "OpenRead : ADDR.DB. Dos Error Code 21", true,
     [](const Hostile& h, std::vector<std::string>& problems) {
       Expect(problems, h.dir.Read("ADDR.DB/inside") == "kept", "the directory lost its file");
     }},
    // Only a regular file is a book: a FIFO or a device is never opened, so no run can hang on
    // it, read a stream that leaves nothing behind, or copy a device's mode to a new book.
    {"BookIsAFifo",
     [](const Hostile& h) {
       h.Replace("ADDR.DB");
       ASSERT_EQ(::mkfifo((h / "ADDR.DB").c_str(), 0644), 0);
     },
     Holds::Laid, Holds::OldBackup, 163, "OpenRead : ADDR.DB. Dos Error Code 22"},
    {"BookIsALinkToDevNull",
     [](const Hostile& h) {
       h.Replace("ADDR.DB");
       ASSERT_EQ(::symlink("/dev/null", (h / "ADDR.DB").c_str()), 0);
     },
     Holds::Laid, Holds::OldBackup, 163, "OpenRead : ADDR.DB. Dos Error Code 22"},
    // The user's link is followed for reading; the link becomes the backup, its target kept.
    {"BookIsASymbolicLink",
     [](const Hostile& h) {
       h.Replace("ADDR.DB");
       ASSERT_EQ(::mkdir((h / "real").c_str(), 0755), 0);
       h.dir.Write("real/address.db", h.f.addr.original);
       ASSERT_EQ(::symlink("real/address.db", (h / "ADDR.DB").c_str()), 0);
     },
     Holds::Sorted, Holds::Link, 0, "", true,
     [](const Hostile& h, std::vector<std::string>& problems) {
       Expect(problems, h.dir.Read("real/address.db") == h.f.addr.original,
              "the link's target changed");
       Expect(problems, h.dir.Read("ADDR.BAK") == h.f.addr.original,
              "ADDR.BAK does not lead to the original");
     }},
    {"BookIsUnreadable",
     [](const Hostile& h) { ASSERT_EQ(::chmod((h / "ADDR.DB").c_str(), 0), 0); }, Holds::Laid,
     Holds::OldBackup, 163, "OpenRead : ADDR.DB. Dos Error Code 13"},
    // Erasing the old backup would erase the book's only copy.
    {"BookIsALinkToItsOwnBackup",
     [](const Hostile& h) {
       h.Replace("ADDR.DB");
       h.dir.Write("ADDR.BAK", h.f.addr.original);
       ASSERT_EQ(::symlink("ADDR.BAK", (h / "ADDR.DB").c_str()), 0);
     },
     Holds::Laid, Holds::Laid, 175, "Rename : ADDR.DB. Dos Error Code 17", false},
    {"BackupIsADirectory",
     [](const Hostile& h) {
       h.Replace("ADDR.BAK");
       ASSERT_EQ(::mkdir((h / "ADDR.BAK").c_str(), 0755), 0);
     },
     Holds::Original, Holds::Laid, 174, "Erase : ADDR.BAK. Dos Error Code 21", false},
    {"BackupIsADanglingLink",
     [](const Hostile& h) {
       h.Replace("ADDR.BAK");
       ASSERT_EQ(::symlink("nowhere/at/all", (h / "ADDR.BAK").c_str()), 0);
     },
     Holds::Sorted, Holds::Original, 0},
};

class HostileEntry : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileEntry, IsRefusedOrFollowedAndNoByteIsLost) {
  const HostileCase& c = GetParam();
  Hostile h;
  c.lay(h);
  if (::testing::Test::HasFatalFailure()) return;
  auto files = h.dir.Files();
  const std::string laidBook = files["ADDR.DB"], laidBackup = files["ADDR.BAK"];
  const bool unreadable = std::string(c.name) == "BookIsUnreadable";
  RunOptions options;
  if (unreadable) options.wrapper = RefusedOpenForRoot();
  RunResult run = RunBksort(h.dir, options);
  if (unreadable) ::chmod((h / "ADDR.DB").c_str(), 0644);  // so that the test reads it
  auto bytes = [&](Holds holds, const std::string& laid) -> std::string {
    switch (holds) {
      case Holds::Laid:
        return laid;
      case Holds::Original:
        return h.f.addr.original;
      case Holds::Sorted:
        return h.f.addr.sorted;
      case Holds::OldBackup:
        return *h.f.addr.oldBackup;
      case Holds::Link:
        return "<link>";
    }
    return "";
  };
  std::vector<std::string> problems;
  ExpectEntry(h.dir, problems, "ADDR.DB", bytes(c.book, laidBook));
  ExpectEntry(h.dir, problems, "ADDR.BAK", bytes(c.backup, laidBackup));
  if (c.more) c.more(h, problems);
  const Expected expected =
      c.exitCode == 0
          ? CompleteRun()
          : ReportAfter(
                c.beforeReading ? OpeningLines : TranscriptThrough("addressbook closed\r\n\r\n"),
                c.exitCode, c.line);
  h.Finish(c.name, run, expected, c.exitCode == 0, problems);
}

INSTANTIATE_TEST_SUITE_P(Entries, HostileEntry, ::testing::ValuesIn(HostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(HostileFiles, OneMegabyteLineComesBackWhole) {
  std::vector<std::string> lines = {
      "first@x\xDE"
      "Mid\xDE"
      "one",
      "last@x\xDE"
      "zed\xDE"
      "two"};
  lines.push_back(
      "huge@x\xDE"
      "alias\xDE" +
      std::string(1 << 20, 'h') + "\xDE" + std::string(5000, 't'));
  Fixture f = StandardFixture();
  f.addr.original = Crlf(lines);
  f.addr.sorted = SortedBy(lines, 1);
  ScratchDir dir;
  f.Lay(dir);
  RunResult run = RunBksort(dir);
  Record("a 1 MB line", Check(dir, f, run, CompleteRun()));
}

// The key KeyLess compares, by its definition: field `field` of the line's text (up to its
// first zero byte), fields being maximal runs of non-separator bytes, at most 1024 bytes,
// a to z upper-cased.
std::string ReferenceKey(const std::string& line, int field) {
  std::string text = line.substr(0, std::min(line.find('\0'), std::size_t{32768}));
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && text[i] == '\xDE') ++i;
    if (field == 0 || i == text.size()) break;
    --field;
    while (i < text.size() && text[i] != '\xDE') ++i;
  }
  std::string key;
  while (i < text.size() && text[i] != '\xDE' && key.size() < 1024) key += text[i++];
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return key;
}

bool UnsignedLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

std::vector<std::string> SplitCrlf(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(HostileFiles, BinaryGarbageOfEveryByteValueComesBackSortedAndWhole) {
  // Lines of every byte value but the line-end bytes, Ctrl-Z and zero bytes among them; a
  // Ctrl-Z never begins a line, where it would be the end mark.
  std::mt19937 random(5);
  std::vector<std::string> lines;
  for (int n = 0; n < 12; ++n) {
    std::string line;
    for (int b = 0; b < 256; ++b)
      if (b != '\r' && b != '\n') line += static_cast<char>(b);
    std::shuffle(line.begin(), line.end(), random);
    if (line[0] == '\x1A') std::swap(line[0], line[1]);
    lines.push_back(line);
  }
  Fixture f = StandardFixture();
  f.addr.original = Crlf(lines);
  ScratchDir dir;
  f.Lay(dir);
  RunResult run = RunBksort(dir);
  std::vector<std::string> problems = CheckOutput(dir, run, CompleteRun());
  ExpectEntry(dir, problems, "ADDR.BAK", f.addr.original);
  std::vector<std::string> written =
      dir.Exists("ADDR.DB") ? SplitCrlf(dir.Read("ADDR.DB")) : std::vector<std::string>{};
  std::vector<std::string> sortedIn = lines, sortedOut = written;
  std::sort(sortedIn.begin(), sortedIn.end());
  std::sort(sortedOut.begin(), sortedOut.end());
  if (sortedIn != sortedOut)
    problems.push_back("ADDR.DB is not a permutation of the input's lines");
  for (std::size_t i = 1; i < written.size(); ++i)
    if (UnsignedLess(ReferenceKey(written[i], 1), ReferenceKey(written[i - 1], 1)))
      problems.push_back("ADDR.DB is out of order at line " + std::to_string(i + 1));
  Record("binary garbage", problems);
}

// Ctrl-C at arbitrary moments while a large book is written, not only at system calls: the
// new book must hold a prefix of its sorted content, with no buffer lost or written twice, and
// the book's name the whole old book or the whole new one.
TEST(BreakWhileWriting, LeavesAPrefixOfTheSortedBookAtAnyMoment) {
  std::vector<std::string> lines;
  for (int i = 0; i < 16000; ++i)
    lines.push_back("u" + std::to_string(i) +
                    "@x.org\xDE"
                    "a" +
                    std::to_string((i * 7919) % 16000) + "\xDE" +
                    std::string(100 + i % 200, static_cast<char>('a' + i % 26)));
  Fixture f = StandardFixture();
  f.addr.original = Crlf(lines);
  f.addr.sorted = SortedBy(lines, 1);
  int partial = 0;
  int inside = 0;  // breaks that came before ADDR.DB was complete
  for (int attempt = 0; attempt < 12; ++attempt) {
    ScratchDir dir;
    f.Lay(dir);
    testkit::Launch run(dir, {testkit::BksortPath()});
    if (run.WaitForOutput("writing...\r\n")) {
      std::this_thread::sleep_for(std::chrono::microseconds(attempt * 150));
      run.Send(SIGINT);
    }
    const RunResult ended = run.Finish();
    std::vector<std::string> problems = CheckInvariant(dir, f);
    bool complete = dir.Read("ADDR.DB") == f.addr.sorted;
    std::string written = dir.Exists("ADDR.NEW") ? dir.Read("ADDR.NEW") : "";
    if (!complete) {
      ++inside;
      if (ended.exitCode != 3) problems.push_back("the break did not end with exit code 3");
      if (ended.err != "^C") problems.push_back("standard error is " + Visible(ended.err));
      if (f.addr.sorted.compare(0, written.size(), written) != 0)
        problems.push_back("ADDR.NEW is not a prefix");
      if (written.size() % 10240 != 0) ++partial;
    }
    Record("SIGINT " + std::to_string(attempt * 150) + " us after writing began", problems);
  }
  std::printf(
      "breaks inside the writing: %d of 12, of which %d left a partly filled buffer written out\n",
      inside, partial);
  EXPECT_GT(inside, 0) << "no break came while ADDR.DB was written: nothing was checked";
}

}  // namespace
}  // namespace faults

namespace faults {
namespace {

// The report path meeting faults of its own, after the erase of the old ADDR.BAK was refused.
class FailingReport : public ::testing::Test {
 protected:
  // strace arguments that refuse the erase, plus `more`.
  std::vector<std::string> Wrapper(const std::vector<std::string>& more) {
    const Trace& trace = StandardTrace();
    std::vector<std::size_t> unlinks = trace.ProgramCalls("unlink");
    EXPECT_FALSE(unlinks.empty());
    erase_ = unlinks.empty() ? 0 : unlinks[0];
    std::vector<std::string> wrapper = {
        "strace",
        "-o",
        "/dev/null",
        "-f",
        "-e",
        "trace=" + tracekit::StraceSet("unlink,write,readlink"),
        "-e",
        "inject=" + tracekit::StraceSet("unlink") +
            ":error=EACCES:when=" + std::to_string(trace.Occurrence(erase_))};
    wrapper.insert(wrapper.end(), more.begin(), more.end());
    return wrapper;
  }
  // The calls of this name made before the refused erase, a sanitizer runtime's included.
  int CallsBefore(const std::string& name) const {
    const Trace& trace = StandardTrace();
    int n = 0;
    for (std::size_t i = 0; i < erase_; ++i) n += trace.calls[i].name == name;
    return n;
  }
  std::size_t erase_ = 0;
};

TEST_F(FailingReport, WritesThatAllFailStillEndWithTheErrorNumber) {
  Hostile h;
  RunOptions options;
  options.wrapper = Wrapper({});
  options.wrapper.insert(
      options.wrapper.end(),
      {"-e", "inject=write:error=EIO:when=" + std::to_string(CallsBefore("write") + 1) + "+"});
  RunResult run = RunBksort(h.dir, options);
  std::vector<std::string> problems = CheckInvariant(h.dir, h.f);
  if (run.exitCode != 174) problems.push_back("exit code " + std::to_string(run.exitCode));
  std::string before =
      testkit::FullTranscript().substr(0, TranscriptThrough("addressbook closed\r\n\r\n"));
  if (run.out != before) problems.push_back("standard output is " + Visible(run.out));
  if (!run.err.empty()) problems.push_back("standard error is " + Visible(run.err));
  ExpectEntry(h.dir, problems, "ADDR.DB", h.f.addr.original);
  // The report could not be written, so it is not left behind half done.
  if (h.dir.Exists("ERRORINF.$$$")) problems.push_back("the unwritten report file was left behind");
  Record("erase refused, every write after it failing", problems);
}

TEST_F(FailingReport, UnknownProgramNameIsLeftOutOfTheReportFile) {
  Hostile h;
  RunOptions options;
  options.wrapper = Wrapper({});
  options.wrapper.insert(options.wrapper.end(),
                         {"-e", "inject=" + tracekit::StraceSet("readlink") + ":error=EIO:when=" +
                                    std::to_string(CallsBefore("readlink") + 1)});
  RunResult run = RunBksort(h.dir, options);
  std::vector<std::string> problems = CheckInvariant(h.dir, h.f);
  std::vector<std::string> output =
      CheckOutput(h.dir, run,
                  ReportAfter(TranscriptThrough("addressbook closed\r\n\r\n"), 174,
                              "Erase : ADDR.BAK. Dos Error Code 13"));
  problems.insert(problems.end(), output.begin(), output.end());
  std::string report = h.dir.Exists("ERRORINF.$$$") ? h.dir.Read("ERRORINF.$$$") : "";
  if (report.size() != 24 || report.substr(14) != " 00AE\r\n\r\n\x1A")
    problems.push_back("the report file is " + Visible(report));
  Record("erase refused, program name unknown", problems);
}

}  // namespace
}  // namespace faults
