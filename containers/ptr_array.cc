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
    FarAllocateCleared(storage, StorageSize());
  }
  return Slot(*this, index);
}

namespace {

// The element's address where the index is in range and the block exists, as ElementAddress
// computes it, without a call; ElementAddress itself otherwise.
unsigned char* Element(PtrArray& array, std::uint16_t index) {
  if (index >= array.low && index <= array.high && array.storage != nullptr)
    return Slot(array, index);
  return array.ElementAddress(index);
}

// Elements are object pointers far more often than not: then the copy is one move, not a call.
void CopyElement(void* destination, const void* source, std::uint16_t size) {
  if (size == sizeof(Object*))
    std::memcpy(destination, source, sizeof(Object*));
  else
    std::memcpy(destination, source, size);
}

}  // namespace

void PtrArray::Put(std::uint16_t index, const void* source) {
  if (unsigned char* element = Element(*this, index)) CopyElement(element, source, elementSize);
}

namespace {

[[gnu::always_inline]] inline void CopyOut(PtrArray& array, std::uint16_t index,
                                           void* destination) {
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
  constexpr std::uint32_t Group = 64;
  const std::uint32_t last = high;
  for (std::uint32_t i = low; i <= last;) {
    const std::uint32_t end = last - i >= Group - 1 ? i + Group - 1 : last;
    if (end - i == Group - 1 && storage != nullptr) {
      // Sixteen bytes at a time, on vectors where the processor has them.
      using Words = std::uint64_t __attribute__((vector_size(16)));
      const unsigned char* slots = Slot(*this, static_cast<std::uint16_t>(i));
      Words any{};
      for (std::size_t k = 0; k < Group * sizeof(Object*); k += sizeof any) {
        Words words;
        std::memcpy(&words, slots + k, sizeof words);
        any |= words;
      }
      if ((any[0] | any[1]) == 0) {
        i += Group;
        continue;
      }
    }
    for (; i <= end; ++i) {
      Object* object;
      if (storage != nullptr)
        std::memcpy(&object, Slot(*this, static_cast<std::uint16_t>(i)), sizeof object);
      else
        object = ObjectAt(*this, static_cast<std::uint16_t>(i));
      if (object != nullptr) action(object, context);
    }
  }
}

void PtrArray::Done() {
  Collection::Done();
  if (storage != nullptr) FarDeallocate(storage, StorageSize());
}

}  // namespace bk
