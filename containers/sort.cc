// Bottom-up heapsort. The order of equal elements is whatever these exact steps produce;
// docs/heapsort.md explains why it must not change.
#include <cstring>

#include "DataStructures.h"
#include "heap.h"

namespace bk {
namespace {

// Heap positions 1..n over the elements low.. of an owning array, whose elements are object
// pointers side by side: the first element's address is taken once, and every position is
// reached from it, as ElementAddress would compute it.
class Heap {
 public:
  explicit Heap(PtrArray& array) : first_(array.ElementAddress(array.low)) {}

  Object* A(std::uint32_t p) const {
    Object* object;
    std::memcpy(&object, Element(p), sizeof object);
    return object;
  }

  void Set(std::uint32_t p, Object* object) { std::memcpy(Element(p), &object, sizeof object); }

  // Of the children j and j + 1 (the latter only up to n), the one a sift goes to: the right
  // one only when the left is less. Its position, and its element in *child.
  std::uint32_t LargerChild(std::uint32_t j, std::uint32_t n, LessFunction less, Object*& child) const {
    child = A(j);
    if (j < n) {
      Object* right = A(j + 1);
      if (less(child, right)) {
        child = right;
        return j + 1;
      }
    }
    return j;
  }

 private:
  unsigned char* Element(std::uint32_t p) const { return first_ + (p - 1) * sizeof(Object*); }

  unsigned char* first_;
};

// Heapsorts positions 1..n, n > 1. The element that travels down or up the heap is held
// aside, and each element it passes moves one step the other way: the positions end as a chain
// of exchanges would leave them, and every call of less has the arguments it would have then.
void Order(Heap& heap, std::uint32_t n, LessFunction less) {
  // Build: sift each inner position down; the left child wins ties, and a parent equal to
  // its larger child stays.
  for (std::uint32_t k = n / 2; k >= 1; --k) {
    Object* moving = heap.A(k);
    std::uint32_t i = k;
    for (;;) {
      if (2 * i > n) break;
      Object* child;
      std::uint32_t j = heap.LargerChild(2 * i, n, less, child);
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
      std::uint32_t j = heap.LargerChild(2 * i, m, less, child);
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

}  // namespace

void PtrArray::Sort(LessFunction less) {
  if (!ownsObjects) return;
  // The exchanges' element buffer is taken and given back although the travelling element is
  // held in a local: a run short of memory stops at this allocation, as the design has it.
  void* buffer;
  FarAllocate(buffer, elementSize);

  // The elements up to the first empty one are sorted. The first access makes the block, as Get
  // would; the rest are read from it.
  if (low <= high) {
    Heap heap(*this);
    std::uint32_t n = 0;
    while (low + n <= high && heap.A(n + 1) != nullptr) ++n;
    if (n > 1) Order(heap, n, less);
  }
  FarDeallocate(buffer, elementSize);
}

}  // namespace bk
