#include "heap.h"

#include "console.h"
#include "fatal.h"
#include "os.h"

namespace bk {
namespace {

bool reportFailures = false;

}  // namespace

void SetUpHeap() {
  // The C library's allocator needs no set-up; a process that cannot get its first block
  // ends here rather than in the middle of a file cycle.
  void* probe = os::AllocateBlock(2);
  if (probe == nullptr) RuntimeError(HeapSetUpError, CurrentLocation());
  os::ReleaseBlock(probe);
}

void InitHeapReporting() { reportFailures = true; }

void FarAllocate(void*& block, std::size_t size) {
  block = os::AllocateBlock(size == 0 ? 2 : size);
  if (block == nullptr && reportFailures) {
    FatalMessageProc(Text("FarAllocate: Out Of Memory"), OutOfMemoryError, CurrentLocation());
  }
}

void FarDeallocate(void*& block, std::size_t) {
  if (block == nullptr) return;
  os::ReleaseBlock(block);
  block = nullptr;
}

}  // namespace bk
