// Test code, which no product file may include by any path: the product's libraries are built
// with BKSORT_PRODUCT defined. Every header of the tests includes this one, directly or through
// another of them.
#pragma once

#ifdef BKSORT_PRODUCT
#error "a product file includes test code (a header under tests/)"
#endif
