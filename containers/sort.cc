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
  Heap(PtrArray& array, void* buffer)
      : first_(array.ElementAddress(array.low)), buffer_(static_cast<unsigned char*>(buffer)) {}

  Object* A(std::uint32_t p) const {
    Object* object;
    std::memcpy(&object, Element(p), sizeof object);
    return object;
  }

  // Through the element buffer, as the exchange of two elements is defined.
  void Swap(std::uint32_t a, std::uint32_t b) {
    std::memcpy(buffer_, Element(a), sizeof(Object*));
    std::memmove(Element(a), Element(b), sizeof(Object*));
    std::memcpy(Element(b), buffer_, sizeof(Object*));
  }

 private:
  unsigned char* Element(std::uint32_t p) const { return first_ + (p - 1) * sizeof(Object*); }

  unsigned char* first_;
  unsigned char* buffer_;
};

}  // namespace

void PtrArray::Sort(LessFunction less) {
  if (!ownsObjects) return;
  void* buffer;
  FarAllocate(buffer, elementSize);

  std::uint32_t index = low;
  while (index <= high && At(static_cast<std::uint16_t>(index)) != nullptr) ++index;
  std::uint32_t n = index - low;

  if (n > 1) {
    Heap heap(*this, buffer);
    // Build: sift each inner position down; the left child wins ties, and a parent equal to
    // its larger child stays.
    for (std::uint32_t k = n / 2; k >= 1; --k) {
      std::uint32_t i = k;
      for (;;) {
        std::uint32_t j = 2 * i;
        if (j > n) break;
        if (j < n && less(heap.A(j), heap.A(j + 1))) ++j;
        if (!less(heap.A(i), heap.A(j))) break;
        heap.Swap(i, j);
        i = j;
      }
    }
    // Extract: the element moved to the root travels to a leaf along the larger children
    // without being compared, then climbs back while its parent is less.
    std::uint32_t m = n;
    for (;;) {
      heap.Swap(1, m);
      --m;
      std::uint32_t i = 1;
      while (2 * i <= m) {
        std::uint32_t j = 2 * i;
        if (j < m && less(heap.A(j), heap.A(j + 1))) ++j;
        heap.Swap(i, j);
        i = j;
      }
      while (i > 1 && less(heap.A(i / 2), heap.A(i))) {
        heap.Swap(i / 2, i);
        i /= 2;
      }
      if (m == 0) break;
    }
  }
  FarDeallocate(buffer, elementSize);
}

}  // namespace bk
