#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fatal_probe_kit.h"
#include "testkit.h"

namespace {

using testkit::ReportedName;
using testkit::RunOptions;
using testkit::RunProgram;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::Visible;
using namespace fatalprobe;

std::string Hex4(unsigned number) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", number);
  return text;
}

bool IsHex4(const std::string& field) { return std::regex_match(field, std::regex("[0-9A-F]{4}")); }

// The report file: SSSS/0000:OOOO NNNN CR LF, the program file name (or nothing), CR LF,
// 0x1A. Gives the location as an address within the program file, 0xSSSSOOOO.
std::string ExpectReport(const std::string& report, unsigned number, const std::string& program) {
  EXPECT_EQ(Visible(report.size() >= 14 ? report.substr(14) : report),
            Visible(" " + Hex4(number) + "\r\n" + program + "\r\n\x1A"));
  if (report.size() < 14) return "";
  EXPECT_TRUE(IsHex4(report.substr(0, 4))) << Visible(report);
  EXPECT_EQ(report.substr(4, 6), "/0000:") << Visible(report);
  EXPECT_TRUE(IsHex4(report.substr(10, 4))) << Visible(report);
  return "0x" + report.substr(0, 4) + report.substr(10, 4);
}

// A fatal error of the probe: the message line, the error line, the exit code and the report.
void ExpectFatalEnd(const ScratchDir& dir, const RunResult& r, const std::string& out,
                    unsigned number) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, CreatedLine);
  EXPECT_EQ(r.exitCode, static_cast<int>(number));
  ASSERT_TRUE(dir.Exists("ERRORINF.$$$"));
  ExpectReport(dir.Read("ERRORINF.$$$"), number, ReportedName(ProbePath));
}

// The source line that addr2line gives for an address in `program`, or "" when addr2line is
// missing.
std::string SourceLine(const ScratchDir& dir, const std::string& program,
                       const std::string& address) {
  if (RunProgram(dir, {"sh", "-c", "command -v addr2line"}).exitCode != 0) return "";
  return RunProgram(dir, {"addr2line", "-e", program, address}).out;
}

TEST(FatalError, MessageLineReportFileAndErrorLine) {
  struct Case {
    std::string message;  // '~' stands for a zero byte
    std::string shown;
  };
  const std::string eighty(80, 'm');
  const Case cases[] = {
      {"Error in file ADDR.DB", "Error in file ADDR.DB"},
      {eighty, eighty},
      {eighty + "cut", eighty},  // only the first 80 characters
      {"up to~the zero", "up to"},
      {"~", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScratchDir dir;
    ExpectFatalEnd(dir, Probe(dir, {"message", "165", c.message}), c.shown + "\r\n", 165);
  }
}

TEST(FatalError, WithoutMessageOnlyTheReportAndErrorLine) {
  ScratchDir dir;
  ExpectFatalEnd(dir, Probe(dir, {"error", "16"}), "", 16);
}

TEST(FatalError, OldReportIsReplacedNotAppended) {
  ScratchDir dir;
  dir.Write("ERRORINF.$$$", std::string(300, 'o'));
  ExpectFatalEnd(dir, Probe(dir, {"error", "165"}), "", 165);
}

TEST(FatalError, UncreatableReportStillEndsWithTheNumber) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "ERRORINF.$$$");
  RunResult r = Probe(dir, {"message", "163", "gone"});
  EXPECT_EQ(r.out, "gone\r\n");
  EXPECT_EQ(r.err, NotCreatedLine);
  EXPECT_EQ(r.exitCode, 163);
  auto files = dir.Files();
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(files["ERRORINF.$$$"], "<dir>");
}

// Root may create files in any directory, so as root the probe runs as a user without
// privileges.
TEST(FatalError, ReadOnlyDirectoryStillEndsWithTheNumber) {
  RunOptions options;
  if (::geteuid() == 0) {
    options.user = testkit::UnprivilegedUser();
    if (!options.user)
      GTEST_SKIP() << "runs as root, and the system has no user without privileges to run as";
  }
  ScratchDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0555));
  RunResult r = RunProgram(dir, {ProbePath, "message", "163", "gone"}, options);
  if (options.user && (r.exitCode == 126 || r.exitCode == 127))
    GTEST_SKIP() << "cannot run the probe as user " << options.user->uid << " here (exit code "
                 << r.exitCode << ")";
  EXPECT_EQ(r.out, "gone\r\n");
  EXPECT_EQ(r.err, NotCreatedLine);
  EXPECT_EQ(r.exitCode, 163);
  EXPECT_TRUE(dir.Files().empty());
}

// Copies of the probe at full paths of 63 and 64 characters and more: the report names the
// first and leaves out the others. Where $TMPDIR is too deep for the short copy, it goes under
// /tmp.
TEST(FatalError, ProgramNameIsLeftOutWhenItNeeds64Bytes) {
  ScratchDir deep;
  const std::string deepPath = std::filesystem::canonical(deep.path()).string() + "/";
  for (std::size_t length : {63u, 64u, 100u}) {
    SCOPED_TRACE(length);
    std::optional<ScratchDir> shallow;
    if (deepPath.size() + 1 > length) shallow.emplace("bksort-test", "/tmp");
    const ScratchDir& dir = shallow ? *shallow : deep;
    std::string path = std::filesystem::canonical(dir.path()).string() + "/";
    ASSERT_LT(path.size(), length) << "no directory short enough for the copy";
    path += std::string(length - path.size(), 'p');
    std::filesystem::copy_file(ProbePath, path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    RunResult r = RunProgram(dir, {path, "error", "200"});
    EXPECT_EQ(r.exitCode, 200);
    ExpectReport(dir.Read("ERRORINF.$$$"), 200, length < 64 ? path : "");
    std::filesystem::remove(path);
  }
}

// Where `call` begins in a source file, as FOLDER/FILE:LINE. The text must stand on one line only.
std::string PlaceOf(const std::string& file, const std::string& call) {
  std::ifstream source(std::filesystem::path(BKSORT_SOURCE_DIR) / file);
  std::string text, place;
  for (int number = 1; std::getline(source, text); ++number) {
    if (text.find(call) == std::string::npos) continue;
    EXPECT_EQ(place, "") << call << " stands twice in " << file;
    place = file + ":" + std::to_string(number);
  }
  EXPECT_NE(place, "") << call << " is not in " << file;
  return place;
}

// The report names the call that detected the failure, to the line.
TEST(FatalError, LocationNamesTheDetectingSourceLine) {
  if (!BKSORT_DEBUG_INFO) GTEST_SKIP() << "built without debug information";
  {
    ScratchDir dir;
    if (SourceLine(dir, ProbePath, "0").empty()) GTEST_SKIP() << "addr2line is not installed";
  }
  struct Case {
    std::vector<std::string> argv;
    unsigned number;
    std::string file, call;
  };
  const Case cases[] = {
      {{ProbePath, "error", "16"}, 16, "tests/support/fatal_probe.cc", "bk::RuntimeError(number,"},
      {{ProbePath, "message", "165", "m"},
       165,
       "tests/support/fatal_probe.cc",
       "bk::FatalMessageProc(text,"},
      // A real failure of bksort, BOOKS.DB missing after a sorted ADDR.DB: the I/O error
      // report gives its own call of FatalMessageProc.
      {{testkit::BksortPath()}, 163, "textfiles/io_error.cc", "FatalMessageProc(message,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + std::to_string(c.number));
    ScratchDir dir;
    dir.Write("ADDR.DB", "a\r\n");
    RunResult r = RunProgram(dir, c.argv);
    EXPECT_EQ(r.exitCode, static_cast<int>(c.number));
    std::string address = ExpectReport(dir.Read("ERRORINF.$$$"), c.number, ReportedName(c.argv[0]));
    std::string line = SourceLine(dir, c.argv[0], address);
    // The build names the sources relative to the source directory, so that no build path is
    // in the program; addr2line puts one "./" before such a name with g++, two with clang, and
    // may add a discriminator after the line number.
    std::string place = line.substr(0, line.find_first_of(" \n"));
    while (place.rfind("./", 0) == 0) place.erase(0, 2);
    EXPECT_EQ(place, PlaceOf(c.file, c.call)) << line;
  }
}

TEST(FatalError, ExhaustedHeapEndsWith148) {
  if (testkit::AddressSanitizer)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
  if (testkit::UnderEmulator())
    GTEST_SKIP() << "qemu-user itself needs more address space than the limit";
  ScratchDir dir;
  RunOptions options;
  options.addressSpaceLimit = 64 << 20;
  ExpectFatalEnd(dir, RunProgram(dir, {ProbePath, "out-of-memory"}, options),
                 "FarAllocate: Out Of Memory\r\n", 148);
}

}  // namespace
