/*
 * Finds out from CPUID and XCR0 whether AVX2 code can run, and remembers the answer.
 */
#include "vector.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace bk::vec {

namespace {

bool ProbeAvx2() {
#if defined(__x86_64__)
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0)
    return false;
  unsigned low, high;
  // Without OSXSAVE this instruction faults, so the check above must come first.
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  if ((low & 0x6) != 0x6) return false;  // the XMM and YMM state
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & bit_AVX2) != 0 && (ebx & bit_BMI) != 0 && (ebx & bit_BMI2) != 0;
#else
  return false;
#endif
}

}  // namespace

bool HasAvx2() {
  // The first call probes; concurrent callers wait for its result.
  static const bool has = ProbeAvx2();
  return has;
}

}  // namespace bk::vec
