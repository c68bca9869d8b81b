// What the fuzz targets share: a private working directory and whole-file reads and writes (the
// tests' own, from tests/support/scratch.h), and the literal key comparison that the sorter's
// fast one must agree with.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "key.h"
#include "scratch.h"
#include "text.h"

namespace fuzzkit {

// Paths of the command line made absolute, so that libFuzzer still finds the corpus and writes
// its findings where it was asked once the target works in its scratch directory.
inline void AnchorPaths(int* argc, char*** argv) {
  static std::vector<std::string> kept;
  static std::vector<char*> args;
  const std::string here = std::filesystem::current_path().string() + "/";
  bool artifacts = false;
  for (int i = 0; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    const std::size_t equals = arg.find('=');
    if (i > 0 && arg[0] != '-' && arg[0] != '/') {
      arg = here + arg;
    } else {
      for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="})
        if (arg.starts_with(flag) && arg.size() > equals + 1 && arg[equals + 1] != '/')
          arg.insert(equals + 1, here);
    }
    artifacts = artifacts || arg.starts_with("-artifact_prefix=");
    kept.push_back(arg);
  }
  // libFuzzer writes a crashing input to the current directory unless told otherwise.
  if (!artifacts) kept.insert(kept.begin() + 1, "-artifact_prefix=" + here);
  for (std::string& arg : kept) args.push_back(arg.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(kept.size());
  *argv = args.data();
}

// A fresh directory under $TMPDIR (or /tmp), made the current one for the rest of the process
// and removed when it ends; the command line's paths are made absolute first.
inline void EnterScratchDirectory(int* argc, char*** argv) {
  AnchorPaths(argc, argv);
  static testkit::ScratchDir scratch("bksort-fuzz");
  if (chdir(scratch.path().c_str()) != 0) std::abort();
}

inline void WriteFile(const char* name, const std::string& bytes) {
  if (!testkit::WriteFile(name, bytes)) std::abort();
}

inline std::string ReadFile(const char* name) {
  std::optional<std::string> bytes = testkit::ReadWholeFile(name);
  if (!bytes) std::abort();
  return *bytes;
}

// Field `field` of the line extracted into a key buffer, upper-cased: the literal definition.
inline bk::KeyBuffer LiteralKey(const bk::AddressRecord& record, std::uint16_t field) {
  bk::KeyBuffer key;
  bk::ExtractKey(record, key, field);
  bk::UpperCase(key);
  return key;
}

inline bool LiteralKeyLess(const bk::AddressRecord& a, const bk::AddressRecord& b,
                           std::uint16_t field) {
  return bk::CompareText(LiteralKey(a, field), LiteralKey(b, field)) == -1;
}

[[noreturn]] inline void Finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

}  // namespace fuzzkit
