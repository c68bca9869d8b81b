/*
 * Computes a running checksum over bytes that arrive in pieces, and derives a book's backup and
 * new names from its own. Add buffers an incomplete block in `pending` and passes whole blocks
 * through AddBlocks, which picks the inner loop at run time. Value finishes on a copy of the sums,
 * so adding can go on afterwards.
 */
#include "book.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "file_names.h"
#include "vector.h"

namespace bk {
namespace {

using Lanes = std::uint64_t __attribute__((vector_size(32)));
constexpr std::size_t LanesBytes = sizeof(Lanes);
// A block fills four vectors, and the 32 sums fill eight: elements 0 to 15 are the word sums, 16
// to 31 the running sums.
static_assert(Checksum::BlockSize == 4 * LanesBytes && sizeof(Checksum::sums) == 8 * LanesBytes);

// One word for each of the lanes of `words` and `running`.
[[gnu::always_inline]] inline void SumWords(Lanes& words, Lanes& running, const unsigned char* p) {
  Lanes w;
  std::memcpy(&w, p, LanesBytes);
  // Updated first, so the running sum includes the current word. With three blocks, a word in the
  // first takes part in three running additions and one in the last in a single one, which makes
  // position count.
  words += w;
  // Folded, so that the high bits of a difference reach the low bits of the running sum.
  running += words ^ (words >> 32);
}

// Whole blocks into the sums. The same arithmetic on every form, so the same value.
[[gnu::always_inline]] inline void SumBlocks(std::uint64_t* sums, const unsigned char* p,
                                             std::size_t blocks) {
  Lanes w0, w1, w2, w3, r0, r1, r2, r3;
  std::memcpy(&w0, sums, LanesBytes);
  std::memcpy(&w1, sums + 4, LanesBytes);
  std::memcpy(&w2, sums + 8, LanesBytes);
  std::memcpy(&w3, sums + 12, LanesBytes);
  std::memcpy(&r0, sums + 16, LanesBytes);
  std::memcpy(&r1, sums + 20, LanesBytes);
  std::memcpy(&r2, sums + 24, LanesBytes);
  std::memcpy(&r3, sums + 28, LanesBytes);
  for (; blocks > 0; --blocks, p += Checksum::BlockSize) {
    SumWords(w0, r0, p);
    SumWords(w1, r1, p + LanesBytes);
    SumWords(w2, r2, p + 2 * LanesBytes);
    SumWords(w3, r3, p + 3 * LanesBytes);
  }
  std::memcpy(sums, &w0, LanesBytes);
  std::memcpy(sums + 4, &w1, LanesBytes);
  std::memcpy(sums + 8, &w2, LanesBytes);
  std::memcpy(sums + 12, &w3, LanesBytes);
  std::memcpy(sums + 16, &r0, LanesBytes);
  std::memcpy(sums + 20, &r1, LanesBytes);
  std::memcpy(sums + 24, &r2, LanesBytes);
  std::memcpy(sums + 28, &r3, LanesBytes);
}

void SumBlocksAnywhere(std::uint64_t* sums, const unsigned char* p, std::size_t blocks) {
  SumBlocks(sums, p, blocks);
}

#if defined(__x86_64__)
BK_AVX2_BEGIN
void SumBlocksAvx2(std::uint64_t* sums, const unsigned char* p, std::size_t blocks) {
  SumBlocks(sums, p, blocks);
}
BK_AVX2_END
#endif

void AddBlocks(std::uint64_t* sums, const unsigned char* p, std::size_t blocks) {
#if defined(__x86_64__)
  // AVX2 instructions fault on a processor without them, so this test must come before the call.
  if (vec::HasAvx2()) return SumBlocksAvx2(sums, p, blocks);
#endif
  SumBlocksAnywhere(sums, p, blocks);
}

// A one-to-one mix that spreads every bit over the word.
std::uint64_t Mix(std::uint64_t x) {
  // Each step can be undone: the shifts by xor, the products because the factors are odd. Zero
  // stays zero.
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDu;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53u;
  return x ^ (x >> 33);
}

}  // namespace

std::span<const ChecksumForm> ChecksumForms() {
#if defined(__x86_64__)
  static const ChecksumForm all[] = {
      {"avx2", SumBlocksAvx2, vec::HasAvx2()},
      {"portable", SumBlocksAnywhere, true},
  };
#else
  static const ChecksumForm all[] = {{"portable", SumBlocksAnywhere, true}};
#endif
  return all;
}

void Checksum::Add(const unsigned char* bytes, std::size_t n) {
  count += n;
  if (pendingCount > 0) {
    // With 100 bytes pending and 300 added, 28 complete the block, two whole blocks follow from
    // the caller's bytes, and 16 are left pending.
    const std::size_t fill = std::min(n, BlockSize - pendingCount);
    std::memcpy(pending.data() + pendingCount, bytes, fill);
    pendingCount += fill;
    bytes += fill;
    n -= fill;
    // Still short of a block: going on would overwrite `pending` and set its count to zero, losing
    // these bytes.
    if (pendingCount < BlockSize) return;
    AddBlocks(sums.data(), pending.data(), 1);
    pendingCount = 0;
  }
  AddBlocks(sums.data(), bytes, n / BlockSize);
  bytes += n / BlockSize * BlockSize;
  n %= BlockSize;
  std::memcpy(pending.data(), bytes, n);
  pendingCount = n;
}

std::uint64_t Checksum::Value() const {
  std::array<std::uint64_t, 32> last = sums;
  if (pendingCount > 0) {
    // The count tells a block cut short from one that ends in zero bytes.
    std::array<unsigned char, BlockSize> block{};
    std::memcpy(block.data(), pending.data(), pendingCount);
    AddBlocks(last.data(), block.data(), 1);
  }
  std::uint64_t value = Mix(count);
  // Chained, so the result depends on which lane holds a sum, not just on the set of sums.
  for (std::uint64_t sum : last) value = Mix(value ^ sum);
  return value;
}

void NameBook(Book& book, ConstCharArray name) {
  book = Book{};
  CopyName(book.name, name);
  std::array<char, NameWorkSize> other{};
  CopyText(other, name);
  ChangeExtension(other, Text("BAK"));
  CopyName(book.backup, other);
  // Starts again from the given name: ADDR.DB gives ADDR.BAK, then ADDR.NEW.
  CopyText(other, name);
  ChangeExtension(other, Text("NEW"));
  CopyName(book.newName, other);
}

}  // namespace bk
