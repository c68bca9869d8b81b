#include <cstring>

#include "DataStructures.h"
#include "heap.h"

namespace bk {

void PtrArray::Init(std::uint16_t newLow, std::uint16_t newHigh, std::uint16_t size) {
  low = newLow;
  high = newHigh;
  if (size == 0) {
    elementSize = sizeof(Object*);
    ownsObjects = true;
  } else {
    elementSize = size;
    ownsObjects = false;
  }
  // A block still held is forgotten, not released: callers run Done before a new Init.
  storage = nullptr;
}

namespace {

// Where the element of an index in range lies in the block.
unsigned char* Slot(const PtrArray& array, std::uint16_t index) {
  return static_cast<unsigned char*>(array.storage) +
         static_cast<std::uint16_t>(index - array.low) * std::uint32_t{array.elementSize};
}

}  // namespace

std::uint32_t PtrArray::StorageSize() const {
  return static_cast<std::uint16_t>(high - low + 1) * std::uint32_t{elementSize};
}

unsigned char* PtrArray::ElementAddress(std::uint16_t index) {
  if (index < low || index > high) {
    // Should a handler take the fault over, nothing outside the block is touched.
    LibraryException->Raise(IndexOutOfRange);
    return nullptr;
  }
  if (storage == nullptr) {
    std::uint32_t size = StorageSize();
    FarAllocate(storage, size);
    std::memset(storage, 0, size);
  }
  return Slot(*this, index);
}

namespace {

// The element's address where the index is in range and the block exists, as ElementAddress
// computes it, without a call; ElementAddress itself otherwise.
unsigned char* Element(PtrArray& array, std::uint16_t index) {
  if (index >= array.low && index <= array.high && array.storage != nullptr) return Slot(array, index);
  return array.ElementAddress(index);
}

// Elements are object pointers far more often than not: then the copy is one move, not a call.
void CopyElement(void* destination, const void* source, std::uint16_t size) {
  if (size == sizeof(Object*)) std::memcpy(destination, source, sizeof(Object*));
  else std::memcpy(destination, source, size);
}

}  // namespace

void PtrArray::Put(std::uint16_t index, const void* source) {
  if (unsigned char* element = Element(*this, index)) CopyElement(element, source, elementSize);
}

namespace {

[[gnu::always_inline]] inline void CopyOut(PtrArray& array, std::uint16_t index, void* destination) {
  if (unsigned char* element = Element(array, index)) {
    CopyElement(destination, element, array.elementSize);
  } else {
    std::memset(destination, 0, array.elementSize);
  }
}

}  // namespace

void PtrArray::Get(std::uint16_t index, void* destination) { CopyOut(*this, index, destination); }

namespace {

// The element as an object pointer, inline where ForEach visits every element.
Object* ObjectAt(PtrArray& array, std::uint16_t index) {
  Object* object = nullptr;
  CopyOut(array, index, &object);
  return object;
}

}  // namespace


void PtrArray::ForEach(Action action, void* context) {
  if (!ownsObjects || high < low) return;
  // Arrays are sized for the most elements a file may have and mostly hold far fewer: a run of
  // Group nil elements is passed over on one test. The slots are read only when the visit
  // reaches them, so that an action that fills a later slot has it visited, as one at a time.
  constexpr std::uint32_t Group = 8;
  const std::uint32_t last = high;
  for (std::uint32_t i = low; i <= last;) {
    if (i + Group - 1 <= last && storage != nullptr) {
      const unsigned char* slots = Element(*this, static_cast<std::uint16_t>(i));
      std::uintptr_t any = 0;
      for (std::uint32_t k = 0; k < Group; ++k) {
        std::uintptr_t slot;
        std::memcpy(&slot, slots + k * sizeof slot, sizeof slot);
        any |= slot;
      }
      if (any == 0) {
        i += Group;
        continue;
      }
    }
    for (const std::uint32_t end = i + Group - 1 < last ? i + Group - 1 : last; i <= end; ++i) {
      if (Object* object = ObjectAt(*this, static_cast<std::uint16_t>(i))) action(object, context);
    }
  }
}

void PtrArray::Done() {
  Collection::Done();
  if (storage != nullptr) FarDeallocate(storage, StorageSize());
}

}  // namespace bk
