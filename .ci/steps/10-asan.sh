# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --workflow --preset asan
