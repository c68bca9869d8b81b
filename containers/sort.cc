/*
 * Sorts the pointers before the first nil; non-owning arrays stay untouched.
 */
#include "DataStructures.h"
#include "heapsort.h"

namespace bk {

void PtrArray::Sort(LessFunction less) { SortWith(*this, less); }

}  // namespace bk
