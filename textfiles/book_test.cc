/*
 * Checks that a checksum depends on the bytes alone, not on how they are fed in or which block
 * routine sums them. The tests draw repeatable pseudo-random text from one helper, and the first
 * two feed it through another that adds it piece by piece to a fresh checksum. The form tests go
 * beneath that and call each routine in the table directly on an array of 32 sums, with the
 * table's last entry as the reference.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "book.h"

namespace {

// The cuts are offsets from the start, in ascending order and none past the end: each piece is
// `cut - at` bytes long, and that unsigned difference would wrap otherwise. Whatever follows the
// last cut is added as the final piece, so no cuts means a single Add.
std::uint64_t ChecksumOf(const std::string& bytes, const std::vector<std::size_t>& cuts = {}) {
  bk::Checksum checksum;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    checksum.Add(reinterpret_cast<const unsigned char*>(bytes.data()) + at, cut - at);
    at = cut;
  }
  checksum.Add(reinterpret_cast<const unsigned char*>(bytes.data()) + at, bytes.size() - at);
  EXPECT_EQ(checksum.count, bytes.size());
  return checksum.Value();
}

// The fixed seed gives the same bytes on every run. They run from 32 to 126, so no byte has its
// high bit set.
std::string Book(std::size_t size) {
  std::mt19937 random(1987);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(' ' + random() % 95);
  return bytes;
}

// The reader and the reading again after the move cut the file in other places.
TEST(Checksum, IsTheSameHoweverTheBytesAreCut) {
  const std::string bytes = Book(70000);
  const std::uint64_t whole = ChecksumOf(bytes);
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> cuts;
    // The round sets the longest step: round 0 cuts after every single byte, as `random() % 1` is
    // 0, while round 49 steps by 1 to 34301 bytes.
    for (std::size_t at = random() % 300; at < bytes.size(); at += 1 + random() % (round * 700 + 1))
      cuts.push_back(at);
    EXPECT_EQ(ChecksumOf(bytes, cuts), whole) << "round " << round;
  }
}

// Rewrites another program could make in place; each must change the checksum.
TEST(Checksum, ChangesWithEveryRewriteOfTheBytes) {
  const std::string book = Book(40000);
  auto with = [](std::string b, std::size_t at, char byte) {
    b.replace(at, 1, 1, byte);
    return b;
  };
  struct Case {
    const char* what;
    std::string before, after;
  };
  const Case cases[] = {
      {"one byte", book, with(book, 100, static_cast<char>(book[100] ^ 1))},
      {"a byte's high bit", book, with(book, 7, static_cast<char>(book[7] ^ 0x80))},
      {"two bytes of a word swapped", book, with(with(book, 8, book[9]), 9, book[8])},
      {"two blocks swapped", book, book.substr(128, 128) + book.substr(0, 128) + book.substr(256)},
      // A plain sum of the words misses this: one lane, 256 blocks apart, the difference in the
      // top byte.
      {"top bytes of one lane 32 KiB apart swapped", with(with(book, 7, 'a'), 7 + 32768, 'b'),
       with(with(book, 7, 'b'), 7 + 32768, 'a')},
      {"the last byte", book, with(book, book.size() - 1, static_cast<char>(book.back() ^ 2))},
      {"a zero byte added", book, book + '\0'},
      {"a line moved", book, book.substr(30, 50) + book.substr(0, 30) + book.substr(80)},
  };
  for (const Case& c : cases) {
    // Were both sides equal, the checksums would have to agree and the case would prove nothing.
    ASSERT_NE(c.after, c.before) << c.what;
    EXPECT_NE(ChecksumOf(c.after), ChecksumOf(c.before)) << c.what;
  }
}

// Every form this processor can run gives the portable form's sums, from any start.
TEST(Checksum, EveryFormGivesThePortableSums) {
  const std::string bytes = Book(64 * bk::Checksum::BlockSize + 7);
  const std::span<const bk::ChecksumForm> forms = bk::ChecksumForms();
  const bk::ChecksumForm& portable = forms.back();
  int checked = 0;
  for (const bk::ChecksumForm& form : forms) {
    if (!form.runs) continue;
    for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      for (std::size_t blocks : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{63}}) {
        std::array<std::uint64_t, 32> expected{}, got{};
        // Both arrays start from the same sums, mostly nonzero, so a form that overwrites them
        // instead of adding shows up.
        for (std::size_t i = 0; i < got.size(); ++i) expected[i] = got[i] = i * 0x9E3779B97F4A7C15u;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + from;
        portable.addBlocks(expected.data(), p, blocks);
        form.addBlocks(got.data(), p, blocks);
        EXPECT_EQ(got, expected) << "the " << form.name << " form, " << blocks << " blocks from "
                                 << from;
        ++checked;
      }
    }
  }
  // Fails if no form was marked as running, when the loops would compare nothing.
  EXPECT_GT(checked, 0);
}

TEST(Checksum, EveryFormRunsOnThisProcessor) {
  std::string missing;
  for (const bk::ChecksumForm& form : bk::ChecksumForms())
    if (!form.runs) missing += std::string(" ") + form.name;
  // A skip keeps the run from failing yet names the forms that the comparison above passed over.
  if (!missing.empty())
    GTEST_SKIP() << "this processor cannot run, so no test here holds, the forms" << missing;
}

}  // namespace
