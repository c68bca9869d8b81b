// The processor seam: which vector instructions this processor runs, and the byte-flag
// primitives that every vector routine is written in. A routine is written once over Width,
// Vector, Flags, Load and Mask, and compiled once inside each form's namespace: avx2 (between
// BK_AVX2_BEGIN and BK_AVX2_END) and sse2 where the processor is an x86-64, portable on every
// processor. Every form is compiled into every build, so that the tests hold each to one
// definition; the program runs the fastest one that this processor runs.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Functions defined between these two lines are compiled for AVX2 with BMI1 and BMI2.
#if defined(__clang__)
#define BK_AVX2_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2\"))), apply_to = function)")
#define BK_AVX2_END _Pragma("clang attribute pop")
#else
#define BK_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi,bmi2\")")
#define BK_AVX2_END _Pragma("GCC pop_options")
#endif

namespace bk::vec {

// Whether this processor runs the avx2 forms: AVX2 with BMI1 and BMI2, and a system that saves
// the 32-byte registers. Asked once; false where the processor is no x86-64.
bool HasAvx2();

// Any processor: vectors of 16 bytes as the compiler lowers them, the mask gathered from words.
namespace portable {

inline constexpr int Width = 16;
#include "vector_form.inc"

// One bit for each flag, the first byte's in the lowest bit.
[[gnu::always_inline]] inline std::uint32_t Mask(const Flags& flags) {
  std::uint64_t words[2];
  std::memcpy(words, &flags, sizeof words);
  std::uint32_t mask = 0;
  for (int h = 0; h < 2; ++h) {
    std::uint64_t w = words[h];
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    // Each byte's high bit to bit i of the top byte, i the byte's place.
    std::uint64_t bits = (w >> 7 & 0x0101010101010101u) * 0x0102040810204080u >> 56;
    mask |= static_cast<std::uint32_t>(bits) << (8 * h);
  }
  return mask;
}

}  // namespace portable

#if defined(__x86_64__)

// Every x86-64: 16 bytes at a time.
namespace sse2 {

inline constexpr int Width = 16;
#include "vector_form.inc"

[[gnu::always_inline]] inline std::uint32_t Mask(const Flags& flags) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(flags)));
}

}  // namespace sse2

BK_AVX2_BEGIN

// Where the processor has AVX2: 32 bytes at a time.
namespace avx2 {

inline constexpr int Width = 32;
#include "vector_form.inc"

[[gnu::always_inline]] inline std::uint32_t Mask(const Flags& flags) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(reinterpret_cast<__m256i>(flags)));
}

}  // namespace avx2

BK_AVX2_END

#endif

}  // namespace bk::vec
