// The heap as the program uses it: small blocks cut from arenas that go back to the system when
// their last block is released, unless they are still being cut from. The tests watch the
// arenas from outside, by the addresses of the blocks and whether the system still maps them,
// and leave the heap with every block they took released.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "heap.h"
#include "os.h"
#include "testkit.h"

namespace {

using bk::ArenaSize;

unsigned char* ArenaOf(const void* block) {
  return reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(block) / ArenaSize *
                                          ArenaSize);
}

// Whether the system maps the arena's first page: mincore fails with ENOMEM where it maps none.
bool Mapped(const unsigned char* arena) {
  unsigned char resident;
  return ::mincore(const_cast<unsigned char*>(arena), 4096, &resident) == 0;
}

TEST(Heap, BlocksAreUsableAndReleasedOnce) {
  void* empty = nullptr;
  bk::FarAllocate(empty, 0);
  ASSERT_NE(empty, nullptr);
  std::memset(empty, 0x55, 2);  // a size of 0 is served as 2 bytes
  bk::FarDeallocate(empty, 0);
  EXPECT_EQ(empty, nullptr);
  bk::FarDeallocate(empty, 0);
  EXPECT_EQ(empty, nullptr);

  char* largest = nullptr;
  bk::FarAllocate(largest, 65530);
  ASSERT_NE(largest, nullptr);
  std::memset(largest, 0x55, 65530);
  bk::FarDeallocate(largest, 65530);
  EXPECT_EQ(largest, nullptr);
}

// A block the test holds, filled with a byte of its own so that an overlap shows.
struct Block {
  unsigned char* bytes;
  std::size_t size;
  unsigned char fill;
  std::size_t Usable() const { return size == 0 ? 2 : size; }
};

// Releases `count` of the arena's blocks, from its first block on or from its last back; a
// count below zero releases all but that many.
struct Step {
  int arena;  // 0 to 2 in the order they are cut, 3 for the large blocks
  int count;
  bool fromLast;
};
constexpr int All = 1 << 20;
constexpr int AllButOne = -1;
constexpr int Large = 3;

struct OrderCase {
  const char* title;
  std::vector<Step> steps;
};

// Three arenas: the first two full, the third being cut from, and two large blocks among them.
const OrderCase orderCases[] = {
    {"InTheOrderCut", {{0, All, false}, {Large, All, false}, {1, All, false}, {2, All, false}}},
    {"NewestFirstFromTheLast",
     {{2, All, true}, {1, All, true}, {Large, All, true}, {0, All, true}}},
    {"LastBlockOfAnOlderArenaWhileTheNewestIsCut",
     {{1, AllButOne, false},
      {0, 100, true},
      {1, 1, false},
      {Large, 1, false},
      {0, All, false},
      {Large, 1, false},
      {2, All, false}}},
    {"OldestArenaLast",
     {{2, All, false}, {0, AllButOne, true}, {1, All, false}, {Large, All, false}, {0, 1, true}}},
    {"OneBlockAtATimeAcrossTheArenas",
     {{0, 1, false},
      {2, 1, true},
      {1, 1, false},
      {Large, 1, true},
      {0, 1, true},
      {1, 1, true},
      {2, 1, false},
      {1, All, false},
      {0, All, true},
      {2, All, true},
      {Large, All, false}}},
    // Blocks of two arenas in turn, as a sorted array releases them, until the older goes back
    // and the arenas after it move down the table.
    {"TwoArenasInTurnUntilOneGoesBack",
     {{0, 1, false},
      {1, 1, false},
      {0, 1, true},
      {1, 1, true},
      {0, AllButOne, false},
      {1, 1, false},
      {0, 1, false},
      {1, 1, true},
      {2, 1, false},
      {1, 1, false},
      {2, 1, true},
      {1, All, false},
      {2, All, false},
      {Large, All, false}}},
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.title; }

class ReleaseOrder : public testing::TestWithParam<OrderCase> {
 protected:
  // Small blocks of sizes that vary, to the largest, and two blocks too large for an arena.
  void Take(std::size_t size) {
    Block block{nullptr, size, static_cast<unsigned char>(taken_++ * 37 + 1)};
    bk::FarAllocate(block.bytes, size);
    ASSERT_NE(block.bytes, nullptr);
    std::memset(block.bytes, block.fill, block.Usable());
    if (size > bk::SmallLimit) {
      large_.push_back(block);
      return;
    }
    if (arenas_.empty() || ArenaOf(block.bytes) != arenas_.back()) {
      arenas_.push_back(ArenaOf(block.bytes));
      blocks_.emplace_back();
    }
    blocks_.back().push_back(block);
  }

  void Release(std::vector<Block>& blocks, bool fromLast) {
    Block block = fromLast ? blocks.back() : blocks.front();
    blocks.erase(fromLast ? blocks.end() - 1 : blocks.begin());
    bk::FarDeallocate(block.bytes, block.size);
    EXPECT_EQ(block.bytes, nullptr);
  }

  void ExpectIntact() {
    for (auto* group : {&blocks_[0], &blocks_[1], &blocks_[2], &large_}) {
      for (const Block& block : *group) {
        if (block.bytes[0] != block.fill || block.bytes[block.Usable() - 1] != block.fill) {
          ADD_FAILURE() << "a block of " << block.size << " bytes lost its bytes";
          return;
        }
      }
    }
  }

  std::vector<unsigned char*> arenas_;
  std::vector<std::vector<Block>> blocks_;
  std::vector<Block> large_;
  int taken_ = 0;
};

TEST_P(ReleaseOrder, AnArenaGoesBackWithItsLastBlockUnlessItIsBeingCut) {
  // A fresh arena first: the blocks up to it, from an arena that earlier tests may have left
  // being cut, are released at once.
  std::vector<void*> before;
  void* block = nullptr;
  bk::FarAllocate(block, bk::SmallLimit);
  unsigned char* start = ArenaOf(block);
  while (ArenaOf(block) == start) {
    before.push_back(block);
    bk::FarAllocate(block, bk::SmallLimit);
  }
  for (void* b : before) bk::FarDeallocate(b, bk::SmallLimit);
  bk::FarDeallocate(block, bk::SmallLimit);

  const std::size_t sizes[] = {bk::SmallLimit, 0, 1, 24, 1000, 7, bk::SmallLimit - 1};
  blocks_.reserve(4);
  for (std::size_t n = 0; arenas_.size() < 3 || blocks_[2].size() < 300; ++n) {
    ASSERT_NO_FATAL_FAILURE(Take(sizes[n % std::size(sizes)]));
    if (n == 100 || n == 1000) {
      ASSERT_NO_FATAL_FAILURE(Take(n == 100 ? bk::SmallLimit + 1 : 65530));
    }
  }
  ASSERT_EQ(arenas_.size(), 3u);
  ASSERT_EQ(large_.size(), 2u);
  unsigned char* const firstOfNewest = blocks_[2].front().bytes;
  for (const Block& b : large_)
    EXPECT_EQ(std::count(arenas_.begin(), arenas_.end(), ArenaOf(b.bytes)), 0);

  for (std::size_t s = 0; s < GetParam().steps.size(); ++s) {
    const Step& step = GetParam().steps[s];
    SCOPED_TRACE("step " + std::to_string(s + 1));
    std::vector<Block>& group = step.arena == Large ? large_ : blocks_[step.arena];
    int count = step.count < 0 ? static_cast<int>(group.size()) + step.count : step.count;
    for (int n = 0; n < count && !group.empty(); ++n) Release(group, step.fromLast);
    // The newest arena is the one being cut: it stays, empty or not.
    for (int a = 0; a < 3; ++a)
      EXPECT_EQ(Mapped(arenas_[a]), a == 2 || !blocks_[a].empty())
          << "arena " << a << " with " << blocks_[a].size() << " blocks";
    ExpectIntact();
  }
  for (int a = 0; a < 3; ++a) ASSERT_TRUE(blocks_[a].empty()) << "the case releases every block";
  ASSERT_TRUE(large_.empty());
  // The emptied arena being cut is cut again from its start.
  bk::FarAllocate(block, 24);
  EXPECT_EQ(block, firstOfNewest);
  bk::FarDeallocate(block, 24);
}

INSTANTIATE_TEST_SUITE_P(Heap, ReleaseOrder, testing::ValuesIn(orderCases),
                         [](const testing::TestParamInfo<OrderCase>& info) {
                           return info.param.title;
                         });

// The program's own heap runs under AddressSanitizer, which sees what a block is not: a read of
// a released block, or past a block's end into what is not cut yet, ends the process with its
// report.
TEST(HeapDeathTest, AddressSanitizerSeesReleasedAndUncutBytes) {
  if (!testkit::AddressSanitizer)
    GTEST_SKIP() << "only a build with AddressSanitizer sees these reads";
  // Three blocks side by side; the first two released, one after the other, while the third
  // keeps their arena in use.
  char* blocks[3] = {};
  for (char*& block : blocks) bk::FarAllocate(block, 24);
  volatile char* const first = blocks[0];
  volatile char* const second = blocks[1];
  volatile char* const third = blocks[2];
  third[23] = 'x';
  (void)third[24 + bk::ReadablePadding - 1];  // the padding after a block may be read
  EXPECT_DEATH(third[24 + bk::ReadablePadding] = 'y', "use-after-poison");
  bk::FarDeallocate(blocks[0], 24);
  bk::FarDeallocate(blocks[1], 24);
  EXPECT_DEATH((void)first[0], "use-after-poison");
  EXPECT_DEATH((void)second[23], "use-after-poison");
  bk::FarDeallocate(blocks[2], 24);
  EXPECT_DEATH((void)third[0], "use-after-poison");
}

// The padding after every block may be read: after the last block an arena holds, whose arena
// ends right after it unless the heap keeps its tail uncut, and after a block from the system.
// Under AddressSanitizer the padding is the block's own and reading it is no report.
TEST(Heap, EveryBlockHasReadablePaddingAfterIt) {
  std::vector<void*> blocks;
  void* block = nullptr;
  bk::FarAllocate(block, 1000);
  unsigned char* const arena = ArenaOf(block);
  unsigned sum = 0;
  while (ArenaOf(block) == arena) {
    blocks.push_back(block);
    auto* bytes = static_cast<volatile unsigned char*>(block);
    for (std::size_t i = 0; i < bk::ReadablePadding; ++i) sum += bytes[1000 + i];
    bk::FarAllocate(block, 1000);
  }
  blocks.push_back(block);
  void* large = nullptr;
  bk::FarAllocate(large, 100000);
  auto* bytes = static_cast<volatile unsigned char*>(large);
  for (std::size_t i = 0; i < bk::ReadablePadding; ++i) sum += bytes[100000 + i];
  bk::FarDeallocate(large, 100000);
  for (void* b : blocks) bk::FarDeallocate(b, 1000);
  EXPECT_GE(sum, 0u);
}

// Arenas lie at a multiple of their size, also where the system's next mapping would not (a
// page mapped just below an arena pushes the next one off, where the kernel does not align such
// mappings itself), and each is whole and can be given back.
TEST(Heap, ArenasAreAlignedToTheirSizeWhereverTheSystemPlacesThem) {
  constexpr std::size_t size = std::size_t{2} << 20;
  void* mapped = nullptr;
  ASSERT_EQ(os::AllocateArena(size, mapped), 0);
  auto* first = static_cast<unsigned char*>(mapped);
  void* page = ::mmap(first - 4096, 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(os::AllocateArena(size, mapped), 0);
  auto* second = static_cast<unsigned char*>(mapped);
  for (unsigned char* arena : {first, second}) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arena) % size, 0u);
    std::memset(arena, 0x55, size);
    EXPECT_EQ(arena[size - 1], 0x55);
    EXPECT_EQ(os::ReleaseArena(arena, size), 0);
  }
  if (page != MAP_FAILED) ::munmap(page, 4096);
}

}  // namespace
