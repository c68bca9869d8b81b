// The sorted books are the same bytes as the program has always written: for the benchmark's
// kinds of book (bench/generate, smaller), the example books and the fuzz corpora, with every
// sort word, the books after a run hash to the values the program gave before its fast paths
// were rewritten. A change that moves one line of one book fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "testkit.h"

namespace {

using testkit::ScratchDir;

// FNV-1a, 64 bits.
std::uint64_t Hash(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3u;
  return h;
}

// The hash of both books after one run of bksort on them with the word.
std::uint64_t SortedHash(const std::string& addr, const std::string& books,
                         const std::string& word) {
  ScratchDir dir;
  dir.Write("ADDR.DB", addr);
  dir.Write("BOOKS.DB", books);
  testkit::RunResult run = testkit::RunBksort(
      dir, word.empty() ? std::vector<std::string>{} : std::vector<std::string>{word});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  return Hash(dir.Read("ADDR.DB") + "|" + dir.Read("BOOKS.DB"));
}

TEST(SameOutput, BenchmarkBooks) {
  struct Case {
    const char* kind;
    int lines;
    const char* word;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"realistic", 2000, "", 0xd751d5cec0771777u},
      {"realistic", 2000, "email", 0x0e855e2a123da47bu},
      {"realistic", 2000, "name", 0xf5da9c46b806fca3u},
      {"short", 4000, "", 0x16f41030612e3d23u},
      {"short", 4000, "email", 0x22a5510e67ef7203u},
      {"short", 4000, "name", 0x0bf59cc0064010c7u},
      {"small", 1, "", 0x816ca143df0b9504u},
      {"differ-early", 300, "", 0x8a852d91032f8b33u},
      {"differ-early", 300, "email", 0x52c8c1432b980fcfu},
      {"differ-early", 300, "name", 0xe220bbc247aecc83u},
      {"equal-1024", 300, "", 0xbbb8cf1d833b2503u},
      {"equal-1024", 300, "email", 0x125b609e3b914c1du},
      {"equal-1024", 300, "name", 0xed04812beb739b6bu},
  };
  for (const Case& c : cases) {
    ScratchDir books;
    testkit::RunResult made = testkit::RunProgram(
        books, {BKSORT_GENERATE_PATH, c.kind, std::to_string(c.lines), "1987", books.path()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(SortedHash(books.Read("ADDR.DB"), books.Read("BOOKS.DB"), c.word), c.hash)
        << c.kind << " " << c.lines << " " << c.word;
  }
}

TEST(SameOutput, ExampleBooksAndFuzzCorpora) {
  const std::string root = BKSORT_SOURCE_DIR;
  const std::string addr = testkit::ReadFile(root + "/examples/ADDR.DB");
  const std::string books = testkit::ReadFile(root + "/examples/BOOKS.DB");
  EXPECT_EQ(SortedHash(addr, books, ""), 0xd1c233eddb42d69bu);
  EXPECT_EQ(SortedHash(addr, books, "email"), 0xd1c233eddb42d69bu);
  EXPECT_EQ(SortedHash(addr, books, "name"), 0x30a6df4425edceafu);
  // Each input of a fuzz target as both books.
  struct Case {
    const char* file;
    std::uint64_t hash;
  };
  const Case corpora[] = {
      {"book_cycle/dos_file", 0x65b69d3e2a5de00fu},
      {"book_cycle/example_addr", 0xcd45a496315eb1c3u},
      {"book_cycle/example_books", 0xe238e8033804480fu},
      {"book_cycle/long_line", 0x1c774b618fa13423u},
      {"book_cycle/odd_lines", 0xaa6ba2b02e2d5bb9u},
      {"extract_item/fields", 0xfe22035399870a19u},
      {"extract_item/zero_byte", 0x9fb357b63762abf3u},
      {"key_less/case", 0xbe0ce6c1b871408fu},
      {"key_less/long_field", 0x8cc07f3b286669abu},
      {"key_less/prefix", 0x1f77397fabf7f96fu},
      {"read_line/buffered", 0x8022095d4e16a3c7u},
      {"read_line/small_array", 0x4477b575ea09332bu},
      {"read_line/unbuffered", 0x06da674cc9c8810bu},
      {"split_command_line/long", 0xada1bf405870429du},
      {"split_command_line/plain", 0x0339b8917fb686afu},
      {"split_command_line/quoted", 0x73479784b7b5188bu},
      {"split_command_line/spaces", 0xcf9c4f7ae0aa7ca9u},
  };
  for (const Case& c : corpora) {
    const std::string path = root + "/fuzz/corpus/" + c.file;
    if (!std::filesystem::exists(path)) continue;  // an input the corpus no longer holds
    const std::string bytes = testkit::ReadFile(path);
    EXPECT_EQ(SortedHash(bytes, bytes, ""), c.hash) << c.file;
  }
}

}  // namespace
