// The bottom-up heapsort's steps, for a comparison known where they are compiled: a caller that
// passes a function object has it inlined into the loop, in the caller's instruction set. The
// order of equal elements is whatever these exact steps produce; docs/heapsort.md explains why
// it must not change. PtrArray::Sort runs the same steps with its function pointer.
#pragma once

#include <cstdint>
#include <cstring>

#include "DataStructures.h"
#include "heap.h"

namespace bk::heapsort {

// Heap positions 1..n over object pointers side by side from `first`: position p lies at
// base + p, base being one element before the first.
class Positions {
 public:
  explicit Positions(unsigned char* first) : base_(first - sizeof(Object*)) {}

  Object* A(std::uint32_t p) const {
    Object* object;
    std::memcpy(&object, base_ + std::size_t{p} * sizeof(Object*), sizeof object);
    return object;
  }

  void Set(std::uint32_t p, Object* object) {
    std::memcpy(base_ + std::size_t{p} * sizeof(Object*), &object, sizeof object);
  }

 private:
  unsigned char* base_;
};

// Of the children j and j + 1 (the latter only up to n), the one a sift goes to: the right one
// only when the left is less. Its position, and its element in *child.
template <typename Less>
[[gnu::always_inline]] inline std::uint32_t LargerChild(const Positions& heap, std::uint32_t j,
                                                        std::uint32_t n, Less& less,
                                                        Object*& child) {
  child = heap.A(j);
  if (j < n) {
    Object* right = heap.A(j + 1);
    if (less(child, right)) {
      child = right;
      return j + 1;
    }
  }
  return j;
}

// Heapsorts positions 1..n, n > 1. The element that travels down or up the heap is held
// aside, and each element it passes moves one step the other way: the positions end as a chain
// of exchanges would leave them, and every call of less has the arguments it would have then.
template <typename Less>
[[gnu::always_inline]] inline void Order(Positions& heap, std::uint32_t n, Less& less) {
  // Build: sift each inner position down; the left child wins ties, and a parent equal to
  // its larger child stays.
  for (std::uint32_t k = n / 2; k >= 1; --k) {
    Object* moving = heap.A(k);
    std::uint32_t i = k;
    while (2 * i <= n) {
      Object* child;
      std::uint32_t j = LargerChild(heap, 2 * i, n, less, child);
      if (!less(moving, child)) break;
      heap.Set(i, child);
      i = j;
    }
    heap.Set(i, moving);
  }
  // Extract: the last element, put at the root in the place of the largest, travels to a leaf
  // along the larger children without being compared, then climbs back while its parent is
  // less.
  std::uint32_t m = n;
  for (;;) {
    Object* moving = heap.A(m);
    heap.Set(m, heap.A(1));
    --m;
    std::uint32_t i = 1;
    while (2 * i <= m) {
      Object* child;
      std::uint32_t j = LargerChild(heap, 2 * i, m, less, child);
      heap.Set(i, child);
      i = j;
    }
    while (i > 1) {
      Object* parent = heap.A(i / 2);
      if (!less(parent, moving)) break;
      heap.Set(i, parent);
      i /= 2;
    }
    heap.Set(i, moving);
    if (m == 0) break;
  }
}

}  // namespace bk::heapsort

namespace bk {

// PtrArray::Sort with the comparison `less`, any callable of two object pointers.
template <typename Less>
[[gnu::always_inline]] inline void SortWith(PtrArray& array, Less less) {
  if (!array.ownsObjects) return;
  // The exchanges' element buffer is taken and given back although the travelling element is
  // held in a local: a run short of memory stops at this allocation, as the design has it.
  void* buffer;
  FarAllocate(buffer, array.elementSize);
  // The elements up to the first empty one are sorted. The first access makes the block, as Get
  // would; the rest are read from it.
  if (array.low <= array.high) {
    heapsort::Positions heap(array.ElementAddress(array.low));
    std::uint32_t n = 0;
    while (array.low + n <= array.high && heap.A(n + 1) != nullptr) ++n;
    if (n > 1) heapsort::Order(heap, n, less);
  }
  FarDeallocate(buffer, array.elementSize);
}

}  // namespace bk
