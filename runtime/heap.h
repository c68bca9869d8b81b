// Heap blocks: requested with an explicit size and released with the same size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bk {

inline constexpr std::uint16_t OutOfMemoryError = 148;
inline constexpr std::uint16_t HeapSetUpError = 16;
inline constexpr std::uint16_t ReleaseRefusedError = 146;
inline constexpr char OutOfMemoryMessage[] = "FarAllocate: Out Of Memory";
// Blocks of up to SmallLimit bytes are cut from arenas of ArenaSize bytes, each at a multiple of
// that size; larger ones come from the system one by one.
// A record with the longest line that a line buffer holds is one of them.
inline constexpr std::size_t SmallLimit = 8192;
inline constexpr std::size_t ArenaSize = std::size_t{2} << 20;
// Every block is followed by at least this many bytes that may be read, never written, and
// whose values are unspecified: the key search reads whole vectors past a line's end without a
// test of the room left. Under AddressSanitizer they belong to the block as it sees it.
inline constexpr std::size_t ReadablePadding = 64;

// Start-up: the heap itself (fatal error 16 should that fail).
void SetUpHeap();
// Module initialisation: from here on an exhausted heap is reported and never returns nil.
void InitHeapReporting();

// A block of at least `size` bytes, not cleared; a size of 0 is served as 2 bytes.
void FarAllocate(void*& block, std::size_t size);
// FarAllocate, then every byte of the block cleared: a large block comes cleared from the
// system, which has fresh pages cleared already.
void FarAllocateCleared(void*& block, std::size_t size);
// Releases the block and sets the variable to nil; a nil variable releases nothing.
void FarDeallocate(void*& block, std::size_t size);

template <typename T>
void FarAllocate(T*& block, std::size_t size) {
  void* raw = nullptr;
  FarAllocate(raw, size);
  block = static_cast<T*>(raw);
}

template <typename T>
void FarDeallocate(T*& block, std::size_t size) {
  void* raw = const_cast<void*>(static_cast<const void*>(block));
  FarDeallocate(raw, size);
  block = nullptr;
}

}  // namespace bk
