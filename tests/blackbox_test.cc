#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "syscall_trace.h"
#include "testkit.h"

using testkit::FullTranscript;
using testkit::RunBksort;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::TitleLines;
using testkit::Visible;

namespace {

using namespace std::string_literals;
using Files = std::map<std::string, std::string>;

const std::string Sep = "\xDE";

// The fields of one line joined by the separator byte.
std::string Row(std::initializer_list<std::string> fields) {
  std::string line;
  bool first = true;
  for (const std::string& field : fields) {
    if (!first) line += Sep;
    line += field;
    first = false;
  }
  return line;
}

// Lines as the program writes them: each followed by CR LF.
std::string Crlf(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

// The transcript up to and including "reading..." of the first book.
std::string UpToReading() { return TitleLines() + "\r\nfile opened\r\nreading...\r\n"; }

// The lines that one book adds to the transcript of a complete run.
std::string BookTranscript() {
  const std::size_t title = TitleLines().size();
  return FullTranscript().substr(title, (FullTranscript().size() - title) / 2);
}

// The report file holds code locations; of it the test checks the error number its first
// line ends with.
std::string Summarise(const std::string& name, const std::string& bytes) {
  if (name != "ERRORINF.$$$") return bytes;
  if (bytes.size() < 21 || bytes[14] != ' ' || bytes.substr(19, 2) != "\r\n" ||
      bytes.back() != '\x1A')
    return "<malformed report>";
  return "<report " + bytes.substr(15, 4) + ">";
}

// Checks everything a run leaves behind: standard output and error, the exit code, and every
// file of the directory by name and bytes.
void ExpectRun(const ScratchDir& dir, const RunResult& r, const std::string& out, int exitCode,
               const Files& files, const std::string& err = "") {
  EXPECT_EQ(Visible(r.out), Visible(out));
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.exitCode, exitCode);
  EXPECT_EQ(r.signal, 0);
  Files actual;
  for (const auto& [name, bytes] : dir.Files()) actual[name] = Summarise(name, bytes);
  for (const auto& [name, bytes] : files) {
    auto found = actual.find(name);
    if (found == actual.end()) {
      ADD_FAILURE() << name << " is missing";
    } else {
      EXPECT_EQ(Visible(found->second), Visible(bytes)) << "in " << name;
    }
  }
  for (const auto& entry : actual)
    EXPECT_TRUE(files.count(entry.first)) << "unexpected file " << entry.first;
}

// A complete run over the two books: the full transcript, exit code 0, the rewritten files as
// expected and each backup equal to its book as it was.
void ExpectSorted(const std::string& addr, const std::string& books, const std::string& addrSorted,
                  const std::string& booksSorted, const std::vector<std::string>& args = {}) {
  ScratchDir dir;
  dir.Write("ADDR.DB", addr);
  dir.Write("BOOKS.DB", books);
  ExpectRun(dir, RunBksort(dir, args), FullTranscript(), 0,
            {{"ADDR.DB", addrSorted},
             {"ADDR.BAK", addr},
             {"BOOKS.DB", booksSorted},
             {"BOOKS.BAK", books}});
}

// Address books sorted with ADDR.DB in the given order and a fixed BOOKS.DB.
void ExpectAddrSorted(const std::string& addr, const std::string& addrSorted,
                      const std::vector<std::string>& args = {}) {
  ExpectSorted(addr, "b\r\na\r\n", addrSorted, "a\r\nb\r\n", args);
}

TEST(Blackbox, FullRunSortsBothBooks) {
  ExpectSorted(Crlf({Row({"b", "Zed"}), Row({"a", "alpha"}), Row({"c", "Mid", "x"})}),
               Crlf({Row({"x", "1"}), Row({"A", "2"})}),
               Crlf({Row({"a", "alpha"}), Row({"c", "Mid", "x"}), Row({"b", "Zed"})}),
               Crlf({Row({"A", "2"}), Row({"x", "1"})}));
}

TEST(Blackbox, BothBooksEmpty) { ExpectSorted("", "", "", ""); }

TEST(Blackbox, ArgumentChoosesTheFieldOfAddrOnly) {
  // Each line orders differently by each field; BOOKS.DB is always ordered by field 0.
  const std::string l1 = Row({"c@x", "alf", "Zoe"});
  const std::string l2 = Row({"a@x", "Carl", "Yves"});
  const std::string l3 = Row({"B@x", "bob", "xena"});
  const std::string addr = Crlf({l1, l2, l3});
  const std::string books = Crlf({Row({"work", "a"}), Row({"Home", "c"}), Row({"club", "b"})});
  const std::string booksSorted =
      Crlf({Row({"club", "b"}), Row({"Home", "c"}), Row({"work", "a"})});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {{}, {l1, l3, l2}},        {{"alias"}, {l1, l3, l2}}, {{"EMAIL"}, {l2, l3, l1}},
      {{"Email"}, {l2, l3, l1}}, {{"NAME"}, {l3, l2, l1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    ExpectSorted(addr, books, Crlf(c.order), booksSorted, c.args);
  }
}

TEST(Blackbox, RecordKeys) {
  const std::string head(1024, 'k'), last(1023, 'k');
  struct Case {
    const char* what;
    std::vector<std::string> input;
    std::vector<std::string> sorted;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"letters compared as upper case, line kept",
       {Row({"x", "Bob"}), Row({"y", "alice"})},
       {Row({"y", "alice"}), Row({"x", "Bob"})},
       {}},
      {"empty field is no field",
       {Row({"z", "d"}), Row({"a", "", "c"}), Row({"m", "b"})},
       {Row({"m", "b"}), Row({"a", "", "c"}), Row({"z", "d"})},
       {}},
      {"missing field first",
       {Row({"b", "b", "b"}), Row({"a", "a"}), Row({"c", "c", "a"})},
       {Row({"a", "a"}), Row({"c", "c", "a"}), Row({"b", "b", "b"})},
       {"name"}},
      // Equal keys: two equal records come out in reverse, so a whole-line comparison
      // would have kept this order.
      {"keys equal in their first 1024 bytes (differing at offset 1024)",
       {Row({head + "a"}), Row({head + "b"})},
       {Row({head + "b"}), Row({head + "a"})},
       {"email"}},
      // The last byte that counts decides, whichever line comes first.
      {"keys differing at offset 1023",
       {Row({last + "a"}), Row({last + "b"})},
       {Row({last + "a"}), Row({last + "b"})},
       {"email"}},
      {"keys differing at offset 1023, other order",
       {Row({last + "b"}), Row({last + "a"})},
       {Row({last + "a"}), Row({last + "b"})},
       {"email"}},
      {"separators only",
       {Row({"b", "b"}), Sep + Sep + Sep, Row({"a", "a"})},
       {Sep + Sep + Sep, Row({"a", "a"}), Row({"b", "b"})},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectAddrSorted(Crlf(c.input), Crlf(c.sorted), c.args);
  }
}

// Files given as raw bytes, each sorted by field 0.
struct BytesCase {
  const char* what;
  std::string input;
  std::string sorted;
};
void ExpectBytesSortedByEmail(const std::vector<BytesCase>& cases) {
  for (const BytesCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectAddrSorted(c.input, c.sorted, {"email"});
  }
}

TEST(Blackbox, LineEndsAndEndOfData) {
  ExpectBytesSortedByEmail({
      {"LF only", "b\nc\na\n", "a\r\nb\r\nc\r\n"},
      {"last line without line end", "b\r\nc\r\na", "a\r\nb\r\nc\r\n"},
      {"trailing empty lines", "b\r\na\r\n\r\n\r\n", "a\r\nb\r\n"},
      {"trailing 0x1A", "b\r\na\r\n\x1A", "a\r\nb\r\n"},
      {"CR bytes belong to no line", "b\r\r\na\rx\r\n", "ax\r\nb\r\n"},
      {"only empty lines", "\r\n\n\r\n", ""},
      {"only an end mark", "\x1A", ""},
  });
}

TEST(Blackbox, OldBackupsAreReplaced) {
  ScratchDir dir;
  const std::string addr = Crlf({"b", "a"}), books = Crlf({"y", "x"});
  dir.Write("ADDR.DB", addr);
  dir.Write("BOOKS.DB", books);
  dir.Write("ADDR.BAK", std::string(20000, 'o'));
  dir.Write("BOOKS.BAK", "old");
  ExpectRun(dir, RunBksort(dir, {"email"}), FullTranscript(), 0,
            {{"ADDR.DB", Crlf({"a", "b"})},
             {"ADDR.BAK", addr},
             {"BOOKS.DB", Crlf({"x", "y"})},
             {"BOOKS.BAK", books}});
}

TEST(Blackbox, SecondRunOverSortedFilesWritesTheSameFiles) {
  ScratchDir dir;
  dir.Write("ADDR.DB", Crlf({Row({"a", "Zed"}), Row({"b", "Amy"}), Row({"c", "mo"})}));
  dir.Write("BOOKS.DB", "2\nB\n1\na\n");
  ASSERT_EQ(RunBksort(dir).exitCode, 0);
  const Files first = dir.Files();
  ExpectRun(dir, RunBksort(dir), FullTranscript(), 0,
            {{"ADDR.DB", first.at("ADDR.DB")},
             {"ADDR.BAK", first.at("ADDR.DB")},
             {"BOOKS.DB", first.at("BOOKS.DB")},
             {"BOOKS.BAK", first.at("BOOKS.DB")}});
}

TEST(Blackbox, AddrMissingTouchesNothing) {
  ScratchDir dir;
  dir.Write("BOOKS.DB", "b\r\na\r\n");
  ExpectRun(dir, RunBksort(dir), TitleLines() + "\r\nOpenRead : ADDR.DB. Dos Error Code 2\r\n", 163,
            {{"BOOKS.DB", "b\r\na\r\n"}, {"ERRORINF.$$$", "<report 00A3>"}},
            "Runtime Error - ERRORINF.$$$ Created\r\n");
}

TEST(Blackbox, BooksMissingAfterAddrIsSorted) {
  ScratchDir dir;
  dir.Write("ADDR.DB", "b\r\na\r\n");
  ExpectRun(
      dir, RunBksort(dir, {"email"}),
      TitleLines() + BookTranscript() + "\r\nOpenRead : BOOKS.DB. Dos Error Code 2\r\n", 163,
      {{"ADDR.DB", "a\r\nb\r\n"}, {"ADDR.BAK", "b\r\na\r\n"}, {"ERRORINF.$$$", "<report 00A3>"}},
      "Runtime Error - ERRORINF.$$$ Created\r\n");
}

// Lines with the aliases n-1 down to 0, so that every line moves.
std::vector<std::string> Descending(int n) {
  std::vector<std::string> lines;
  for (int i = n - 1; i >= 0; --i) {
    char alias[16];
    std::snprintf(alias, sizeof alias, "%05d", i);
    lines.push_back(Row({"m" + std::to_string(i) + "@x", alias, "Name"}));
  }
  return lines;
}

TEST(Blackbox, FullArrayOf16373LinesIsSortedInFull) {
  std::vector<std::string> lines = Descending(16373);
  const std::string addr = Crlf(lines);
  std::reverse(lines.begin(), lines.end());
  ExpectAddrSorted(addr, Crlf(lines));
}

TEST(Blackbox, Line16374EndsTheRunWithFileUntouched) {
  ScratchDir dir;
  const std::string addr = Crlf(Descending(16374));
  dir.Write("ADDR.DB", addr);
  dir.Write("BOOKS.DB", "b\r\na\r\n");
  ExpectRun(dir, RunBksort(dir), UpToReading() + "Exception:    4 Module: DataStructures \r\n", 4,
            {{"ADDR.DB", addr}, {"BOOKS.DB", "b\r\na\r\n"}});
}

// Inputs outside the format: every line comes back once, byte for byte.

TEST(OutsideFormat, LongLinesAreKeptWhole) {
  // The key field comes first so that each long line has its own place in the order.
  auto line = [](char key, std::size_t size) {
    std::string text = Row({std::string(1, key), ""});
    for (std::size_t i = 0; text.size() < size; ++i)
      text += static_cast<char>(i % 7 == 6 ? '\xDE' : 'a' + i % 26);
    return text;
  };
  const std::vector<std::string> sorted = {
      line('a', 4095), line('b', 4096),  line('c', 4097),    line('d', 5000),
      line('e', 8192), line('f', 10240), line('g', 1 << 20), "h",
  };
  const std::vector<std::string> input = {sorted[6], "h",       sorted[1], sorted[3],
                                          sorted[0], sorted[5], sorted[2], sorted[4]};
  ExpectAddrSorted(Crlf(input), Crlf(sorted), {"email"});
}

TEST(OutsideFormat, KeysComeFromTheFirst32768BytesOfALine) {
  // Sorted by field 1, which starts at offset 32767 (one byte of it counts) or at 32768 (none
  // does, so the key is empty) of the long lines; every key differs from every other.
  const std::string lastByte = Row({std::string(32766, 'x'), "bzz"});
  const std::string pastEnd = Row({std::string(32767, 'x'), "b"});
  const std::string a = Row({"m", "a"}), bz = Row({"m", "bz"}), zero = Row({"m", "0"});
  ExpectAddrSorted(Crlf({bz, lastByte, a, pastEnd, zero}), Crlf({pastEnd, zero, a, lastByte, bz}));
}

TEST(OutsideFormat, UnusualBytesAndEmptyLinesLoseNothing) {
  const std::string buffer(4096, 'a');
  ExpectBytesSortedByEmail({
      {"empty lines in the middle", "d\r\n\r\nc\r\n\r\n\r\nb\na\r\n", "a\r\nb\r\nc\r\nd\r\n"},
      {"a zero byte: kept, its key ends there", "cb\r\nc\0z\r\nb\r\n"s, "b\r\nc\0z\r\ncb\r\n"s},
      {"a zero byte before the key field", "z\0\xDEq\r\nb\r\n"s, "b\r\nz\0\xDEq\r\n"s},
      {"0x1A inside a line is kept",
       "b\x1A"
       "c\r\nb\r\na\x1A\xDE\r\n",
       "a\x1A\xDE\r\nb\r\nb\x1A"
       "c\r\n"},
      {"0x1A beginning a line ends the data", "b\r\na\r\n\x1Az\r\ny\r\n", "a\r\nb\r\n"},
      {"abc then 0x1A ends the file", "b\r\nabc\x1A", "abc\r\nb\r\n"},
      {"0x1A before the line end is kept", "b\r\nabc\x1A\r\n", "abc\x1A\r\nb\r\n"},
      // Lines that fill the line buffer exactly, then end in the ways a line can end.
      {"4096 bytes, no line end", "b\r\n" + buffer, buffer + "\r\nb\r\n"},
      {"4096 bytes, end mark", "b\r\n" + buffer + "\x1A", buffer + "\r\nb\r\n"},
      {"4096 bytes, 0x1A, more", "b\r\n" + buffer + "\x1Az\r\n", buffer + "\x1Az\r\nb\r\n"},
      {"0x1A as byte 4096", "b\r\n" + buffer.substr(1) + "\x1Az\n",
       buffer.substr(1) + "\x1Az\r\nb\r\n"},
  });
}

// The permission bits of a file, and its owner and group.
struct Mode {
  mode_t bits;
  uid_t owner;
  gid_t group;
};
Mode ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

TEST(Permissions, RewrittenFileKeepsTheModeOfTheOldOne) {
  for (mode_t bits : {0600, 0640, 0666, 0400}) {
    SCOPED_TRACE(bits);
    ScratchDir dir;
    dir.Write("ADDR.DB", "b\r\na\r\n", static_cast<int>(bits));
    dir.Write("BOOKS.DB", "y\r\nx\r\n", static_cast<int>(bits));
    ExpectRun(dir, RunBksort(dir, {"email"}), FullTranscript(), 0,
              {{"ADDR.DB", "a\r\nb\r\n"},
               {"ADDR.BAK", "b\r\na\r\n"},
               {"BOOKS.DB", "x\r\ny\r\n"},
               {"BOOKS.BAK", "y\r\nx\r\n"}});
    for (const char* name : {"ADDR.DB", "ADDR.BAK", "BOOKS.DB", "BOOKS.BAK"})
      EXPECT_EQ(ModeOf(dir / name).bits, bits) << name;
  }
}

TEST(Permissions, RootKeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  ScratchDir dir;
  dir.Write("ADDR.DB", "b\r\na\r\n", 0640);
  dir.Write("BOOKS.DB", "x\r\n", 0600);
  ASSERT_EQ(::chown((dir / "ADDR.DB").c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chown((dir / "BOOKS.DB").c_str(), 1234, 5678), 0);
  ExpectRun(dir, RunBksort(dir, {"email"}), FullTranscript(), 0,
            {{"ADDR.DB", "a\r\nb\r\n"},
             {"ADDR.BAK", "b\r\na\r\n"},
             {"BOOKS.DB", "x\r\n"},
             {"BOOKS.BAK", "x\r\n"}});
  Mode addr = ModeOf(dir / "ADDR.DB"), books = ModeOf(dir / "BOOKS.DB");
  EXPECT_EQ(addr.bits, 0640u);
  EXPECT_EQ(addr.owner, 4321u);
  EXPECT_EQ(addr.group, 8765u);
  EXPECT_EQ(books.bits, 0600u);
  EXPECT_EQ(books.owner, 1234u);
  EXPECT_EQ(books.group, 5678u);
}

}  // namespace

namespace {

// Modes beyond rwx: set-user-ID, set-group-ID and the sticky bit. As root the books belong
// to another owner too, so that handing the new book over after giving it its mode (which
// clears set-user-ID and set-group-ID) shows. Gives up when the run cannot take `user`.
void ExpectSpecialModesKept(const std::optional<testkit::User>& user) {
  for (mode_t bits : {04755, 02750, 01777, 06711}) {
    SCOPED_TRACE(bits);
    ScratchDir dir;
    dir.Write("ADDR.DB", "b\r\na\r\n", 0600);
    dir.Write("BOOKS.DB", "y\r\nx\r\n", 0600);
    std::optional<Mode> owner;
    if (user) {
      owner = Mode{bits, user->uid, user->gid};
      ASSERT_EQ(::chown(dir.path().c_str(), user->uid, user->gid), 0);
    } else if (::geteuid() == 0) {
      owner = Mode{bits, 4321, 8765};
    }
    for (const char* name : {"ADDR.DB", "BOOKS.DB"}) {
      // The owner first: chown clears the set-ID bits.
      if (owner) {
        ASSERT_EQ(::chown((dir / name).c_str(), owner->owner, owner->group), 0);
      }
      ASSERT_EQ(::chmod((dir / name).c_str(), bits), 0);
      ASSERT_EQ(ModeOf(dir / name).bits, bits) << "the system does not keep these bits on " << name;
    }
    testkit::RunOptions options;
    options.args = {"email"};
    options.user = user;
    RunResult r = RunBksort(dir, options);
    if (user && (r.exitCode == 126 || r.exitCode == 127))
      GTEST_SKIP() << "cannot run bksort as user " << user->uid << " here (exit code " << r.exitCode
                   << ")";
    ExpectRun(dir, r, FullTranscript(), 0,
              {{"ADDR.DB", "a\r\nb\r\n"},
               {"ADDR.BAK", "b\r\na\r\n"},
               {"BOOKS.DB", "x\r\ny\r\n"},
               {"BOOKS.BAK", "y\r\nx\r\n"}});
    for (const char* name : {"ADDR.DB", "ADDR.BAK", "BOOKS.DB", "BOOKS.BAK"}) {
      Mode m = ModeOf(dir / name);
      EXPECT_EQ(m.bits, bits) << name;
      if (owner) {
        EXPECT_EQ(m.owner, owner->owner) << name;
        EXPECT_EQ(m.group, owner->group) << name;
      }
    }
  }
}

TEST(Permissions, SetIdAndStickyBitsAreKept) { ExpectSpecialModesKept(std::nullopt); }

TEST(Permissions, SetIdAndStickyBitsAreKeptForAUserWithoutPrivileges) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the tests run without privileges: SetIdAndStickyBitsAreKept is this case";
  std::optional<testkit::User> user = testkit::UnprivilegedUser();
  if (!user) GTEST_SKIP() << "the system has no user without privileges to run as";
  ExpectSpecialModesKept(user);
}

// The new book is created without permission bits and given the old one's mode only when it is
// whole: no one can open it in between, whatever the old mode lets them do later.
TEST(Permissions, NewBookIsCreatedForItsOwnerAlone) {
  ScratchDir dir;
  dir.Write("ADDR.DB", "b\r\na\r\n", 0666);
  dir.Write("BOOKS.DB", "y\r\nx\r\n", 0644);
  tracekit::Traced traced = tracekit::Trace(dir, {testkit::BksortPath(), "email"}, "openat");
  ASSERT_EQ(traced.run.exitCode, 0) << traced.run.out;
  int created = 0;
  for (const tracekit::Call& call : traced.calls) {
    if (call.args.find("O_CREAT") == std::string::npos || call.result < 0) continue;
    ++created;
    // The mode is the last argument, in octal.
    std::string mode = call.args.substr(call.args.rfind(", ") + 2);
    EXPECT_EQ(std::stoul(mode, nullptr, 8), 0600u) << "openat(" << call.args << ")";
  }
  EXPECT_GE(created, 2) << "both books are created anew";
  EXPECT_EQ(ModeOf(dir / "ADDR.DB").bits, 0666u);
  EXPECT_EQ(ModeOf(dir / "BOOKS.DB").bits, 0644u);
}

}  // namespace

namespace {

// A break while the new book is written leaves the book under its name, with its mode, and the
// unfinished new book under its own; the next run removes that and sorts the book.
TEST(Permissions, BookLeftByABreakKeepsItsNameAndTheNextRunSettlesIt) {
  auto lay = [&](const ScratchDir& dir) {
    dir.Write("ADDR.DB", "b\r\na\r\n", 0640);
    dir.Write("BOOKS.DB", "y\r\nx\r\n", 0600);
  };
  // The number of the first write to the new ADDR.DB among all writes of a run.
  ScratchDir reference;
  lay(reference);
  tracekit::Traced traced =
      tracekit::Trace(reference, {testkit::BksortPath(), "email"}, "openat,write");
  ASSERT_EQ(traced.run.exitCode, 0);
  int writes = 0, when = 0;
  long book = -1;
  for (const tracekit::Call& call : traced.calls) {
    if (call.name == "openat" && call.args.find("\"ADDR.NEW\"") != std::string::npos &&
        call.args.find("O_CREAT") != std::string::npos)
      book = call.result;
    if (call.name != "write") continue;
    ++writes;
    if (book >= 0 && call.Fd() == book) {
      when = writes;
      break;
    }
  }
  ASSERT_GT(when, 0) << "no write to the new ADDR.DB";

  ScratchDir dir;
  lay(dir);
  testkit::RunOptions options;
  options.args = {"email"};
  options.wrapper = {
      "strace", "-f",          "-o", "/dev/null",
      "-e",     "trace=write", "-e", "inject=write:signal=SIGINT:when=" + std::to_string(when)};
  RunResult r = RunBksort(dir, options);
  EXPECT_EQ(r.err, "^C");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(dir.Read("ADDR.BAK"), "b\r\na\r\n");
  EXPECT_EQ(dir.Read("ADDR.DB"), "b\r\na\r\n");
  EXPECT_EQ(ModeOf(dir / "ADDR.DB").bits, 0640u);
  EXPECT_TRUE(std::string("a\r\nb\r\n").starts_with(dir.Read("ADDR.NEW")));

  ExpectRun(dir, RunBksort(dir, {"email"}), FullTranscript(), 0,
            {{"ADDR.DB", "a\r\nb\r\n"},
             {"ADDR.BAK", "b\r\na\r\n"},
             {"BOOKS.DB", "x\r\ny\r\n"},
             {"BOOKS.BAK", "y\r\nx\r\n"}});
  EXPECT_EQ(ModeOf(dir / "ADDR.DB").bits, 0640u);
}

}  // namespace
