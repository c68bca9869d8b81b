/*
 * Empties a collection by disposing of each object its ForEach visits.
 */
#include "DataStructures.h"
#include "heap.h"

namespace bk {

void DisposeElement(Object* object, void*) {
  object->Done();
  // Asked after Done, so Done must keep what InstanceSize reads.
  std::size_t size = object->InstanceSize();
  FarDeallocate(object, size);
}

void Collection::Done() {
  ForEach(DisposeElement, nullptr);
  count = 0;
}

void Collection::ForEach(Action, void*) { LibraryException->Raise(NotImplemented); }

}  // namespace bk
