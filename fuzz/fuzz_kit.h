// What the fuzz targets share: a private working directory, whole-file reads and writes, and
// the literal key comparison that the sorter's fast one must agree with.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "key.h"
#include "text.h"

namespace fuzzkit {

// A fresh directory under $TMPDIR (or /tmp), made the current one for the rest of the process.
inline void EnterScratchDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bksort-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) std::abort();
}

inline void WriteFile(const char* name, const std::string& bytes) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

inline std::string ReadFile(const char* name) {
  std::string bytes;
  int fd = open(name, O_RDONLY);
  if (fd < 0) std::abort();
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return bytes;
}

// Field `field` of the line extracted into a key buffer, upper-cased: the literal definition.
inline bk::KeyBuffer LiteralKey(const bk::AddressRecord& record, std::uint16_t field) {
  bk::KeyBuffer key;
  bk::ExtractKey(record, key, field);
  bk::UpperCase(key);
  return key;
}

inline bool LiteralKeyLess(const bk::AddressRecord& a, const bk::AddressRecord& b, std::uint16_t field) {
  return bk::CompareText(LiteralKey(a, field), LiteralKey(b, field)) == -1;
}

[[noreturn]] inline void Finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

}  // namespace fuzzkit
