#include "heap.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>  // without AddressSanitizer its macros do nothing
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BKSORT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BKSORT_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(ASAN_POISON_MEMORY_REGION)
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

#include "fatal.h"
#include "os.h"
#include "text.h"

namespace bk {
namespace {

bool reportFailures = false;

// Small blocks, records and their lines above all, are cut one after the other from arenas of
// 2 MiB, aligned so that the system can back each with one huge page, with no per-block
// header. A record and its line, allocated one after the other, lie side by side: the sort's
// comparisons reach each line through its record, and the cache line that brings the record
// brings the line's first bytes with it.
// An arena counts its live blocks and goes back to the system when the last is released; an
// arena still being cut from is reused instead. Larger blocks come from the system one by one.
//
// Under AddressSanitizer each byte of an arena is poisoned while no block that holds it is
// handed out, so that the sanitizer reports a read or write of a released block, or past the
// end of one into what has not been cut yet.
constexpr std::size_t Alignment = 8;
// One arena per 2 MiB of memory in use: enough for 32 GiB of small blocks.
constexpr std::size_t MaxArenas = 16384;

struct ArenaHeader {
  std::size_t live;  // blocks handed out and not yet released
};
constexpr std::size_t FirstBlock = (sizeof(ArenaHeader) + Alignment - 1) / Alignment * Alignment;

// The start addresses of all arenas, in ascending order, to find a block's arena.
unsigned char* arenas[MaxArenas];
std::size_t arenaCount = 0;
// The arena being cut from, and how much of it is cut.
struct Cursor {
  unsigned char* arena = nullptr;
  std::size_t used = 0;
};
Cursor cursor;

ArenaHeader& HeaderOf(unsigned char* arena) { return *reinterpret_cast<ArenaHeader*>(arena); }

// Index of the first arena that starts above `address`.
std::size_t UpperBound(const unsigned char* address) {
  return static_cast<std::size_t>(
      std::upper_bound(arenas, arenas + arenaCount, address, std::less<const unsigned char*>()) -
      arenas);
}

bool Holds(std::size_t i, const unsigned char* address) {
  return std::less_equal<const unsigned char*>()(arenas[i], address) &&
         std::less<const unsigned char*>()(address, arenas[i] + ArenaSize);
}

// The arenas of the last blocks released from two different arenas, the latest first: blocks
// are mostly released in the order they were cut, or, after a sort, from a few arenas in turn.
// An index that arenas inserted or removed have made stale holds no address it is asked about.
std::size_t lastArena = 0, otherArena = 0;

// The arena that holds `block`, or arenaCount when it is a block of its own.
std::size_t ArenaOf(const void* block) {
  auto address = static_cast<const unsigned char*>(block);
  if (lastArena < arenaCount && Holds(lastArena, address)) return lastArena;
  std::size_t i = UpperBound(address);
  if (i == 0) return arenaCount;
  --i;
  if (!Holds(i, address)) return arenaCount;
  otherArena = lastArena;
  lastArena = i;
  return i;
}

// A release of memory that the system refuses ends the program: what it holds would stay
// mapped, and the heap's account of it would be wrong.
[[noreturn]] void ReleaseRefused() { RuntimeError(ReleaseRefusedError, CurrentLocation()); }

bool NewArena() {
  if (arenaCount == MaxArenas) return false;
  void* mapped;
  if (os::ErrorCode code = os::AllocateArena(ArenaSize, mapped)) {
    if (code == os::OutOfMemory) return false;
    ReleaseRefused();
  }
  auto arena = static_cast<unsigned char*>(mapped);
  std::size_t at = UpperBound(arena);
  std::memmove(&arenas[at + 1], &arenas[at], (arenaCount - at) * sizeof arenas[0]);
  arenas[at] = arena;
  ++arenaCount;
  HeaderOf(arena).live = 0;
  ASAN_POISON_MEMORY_REGION(arena + FirstBlock, ArenaSize - FirstBlock);
  cursor.arena = arena;
  cursor.used = FirstBlock;
  return true;
}

// The readable bytes after a block are the next blocks' and, after the last one, the arena's
// tail, which is never cut; under AddressSanitizer they are the block's own, so that reading
// them is no report and the block's neighbours stay poisoned while released.
#if defined(BKSORT_ADDRESS_SANITIZER)
constexpr std::size_t OwnPadding = ReadablePadding;
#else
constexpr std::size_t OwnPadding = 0;
#endif

constexpr std::size_t Rounded(std::size_t size) {
  return (size + OwnPadding + Alignment - 1) / Alignment * Alignment;
}
// The bytes a block asked for with `size` takes in its arena.
constexpr std::size_t Taken(std::size_t size) { return Rounded(size == 0 ? 2 : size); }

bool Fits(std::size_t rounded) {
  return cursor.arena != nullptr && ArenaSize - cursor.used >= rounded + ReadablePadding;
}

void* Cut(std::size_t size) {
  void* block = cursor.arena + cursor.used;
  cursor.used += Rounded(size);
  ++HeaderOf(cursor.arena).live;
  ASAN_UNPOISON_MEMORY_REGION(block, size + OwnPadding);
  return block;
}

void* AllocateSmall(std::size_t size) {
  if (!Fits(Rounded(size)) && !NewArena()) return nullptr;
  return Cut(size);
}

void ReleaseFromArena(std::size_t i) {
  unsigned char* arena = arenas[i];
  if (--HeaderOf(arena).live > 0) return;
  if (cursor.arena == arena) {
    cursor.used = FirstBlock;
    return;
  }
  std::memmove(&arenas[i], &arenas[i + 1], (arenaCount - i - 1) * sizeof arenas[0]);
  --arenaCount;
  ASAN_UNPOISON_MEMORY_REGION(arena, ArenaSize);  // the system may map something else there
  if (os::ReleaseArena(arena, ArenaSize) != 0) ReleaseRefused();
}

}  // namespace

void SetUpHeap() {
  // The C library's allocator needs no set-up; a process that cannot get its first block
  // ends here rather than in the middle of a file cycle.
  void* probe = os::AllocateBlock(2);
  if (probe == nullptr) RuntimeError(HeapSetUpError, CurrentLocation());
  os::ReleaseBlock(probe);
}

void InitHeapReporting() { reportFailures = true; }

namespace {

void ReportExhausted(void* block) {
  if (block == nullptr && reportFailures) {
    FatalMessageProc(Text(OutOfMemoryMessage), OutOfMemoryError, CurrentLocation());
  }
}

[[gnu::noinline]] void AllocateSlowly(void*& block, std::size_t size) {
  block = size <= SmallLimit ? AllocateSmall(size) : os::AllocateBlock(size + ReadablePadding);
  ReportExhausted(block);
}

[[gnu::noinline]] void ReleaseSlowly(void*& block, std::size_t size) {
  std::size_t i = ArenaOf(block);
  if (i < arenaCount) {
    ASAN_POISON_MEMORY_REGION(block, Taken(size));
    ReleaseFromArena(i);
  } else {
    os::ReleaseBlock(block);
  }
  block = nullptr;
}

// Releases the block when arena i holds it and stays in use: the common case, with no call.
[[gnu::always_inline]] inline bool ReleasedFrom(std::size_t i, void*& block, std::size_t size) {
  auto address = static_cast<const unsigned char*>(block);
  if (i >= arenaCount || !Holds(i, address) || HeaderOf(arenas[i]).live <= 1) return false;
  --HeaderOf(arenas[i]).live;
  ASAN_POISON_MEMORY_REGION(block, Taken(size));
  block = nullptr;
  return true;
}

}  // namespace

// The common cases stay in these two functions, which need no stack frame: a small block that
// fits in the arena being cut from, and a block of one of the two arenas released from last
// that leaves it in use. Everything else is the slow paths' work.
void FarAllocate(void*& block, std::size_t size) {
  if (size == 0) size = 2;
  if (size <= SmallLimit && Fits(Rounded(size))) {
    block = Cut(size);
    return;
  }
  AllocateSlowly(block, size);
}

void FarAllocateCleared(void*& block, std::size_t size) {
  if (size <= SmallLimit) {
    FarAllocate(block, size);
    if (block != nullptr) std::memset(block, 0, size == 0 ? 2 : size);
    return;
  }
  block = os::AllocateClearedBlock(size + ReadablePadding);
  ReportExhausted(block);
}

void FarDeallocate(void*& block, std::size_t size) {
  if (block == nullptr) return;
  if (ReleasedFrom(lastArena, block, size)) return;
  if (ReleasedFrom(otherArena, block, size)) {
    std::swap(lastArena, otherArena);
    return;
  }
  ReleaseSlowly(block, size);
}

}  // namespace bk
