// The file layer's tests share this: its module state reset around every test, failures that
// return instead of ending the test program, and the one buffer the program lends its files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "fatal.h"
#include "testkit.h"
#include "text_file.h"

namespace layerstate {

using testkit::ScratchDir;

inline constexpr std::size_t BufferSize = 10240;
inline constexpr std::size_t LineSize = 4096;

inline bk::ConstCharArray Chars(const std::string& s) { return {s.data(), s.size()}; }

// Failures return with their code in ResultCode instead of ending the test process.
class KeepGoing {
 public:
  KeepGoing() { bk::StopOnError = false; }
  ~KeepGoing() { bk::StopOnError = true; }
};

inline std::array<unsigned char, BufferSize> buffer;

// A failure that the layer reports in a test fails the test; it must not end the test program,
// which would leave a report file in the directory the program was started in.
inline void FailTheTest(std::span<const char> message, std::uint16_t number, bk::Location) {
  ADD_FAILURE() << "the file layer reports error " << number << ": "
                << std::string(message.begin(), std::find(message.begin(), message.end(), '\0'));
}

// The layer's module state as it is at start-up, before and after every test, so that no
// test sees what an earlier one left behind (AtEnd above all); only a reported failure fails
// the test instead of ending the program.
class LayerState : public testing::Test {
 protected:
  void SetUp() override {
    Reset();
    // The tests name their files by the scratch directory's path and a short name, and the
    // layer takes names of at most 254 characters.
    constexpr std::size_t LongestName = 16;
    if (ScratchDir().path().size() + LongestName > bk::NameWorkSize - 1)
      GTEST_SKIP() << "TMPDIR is too long: the files of this test would have names of more than "
                   << bk::NameWorkSize - 1 << " characters";
  }
  void TearDown() override { Reset(); }
  static void Reset() {
    bk::StopOnError = true;
    bk::AtEnd = false;
    bk::ResultCode = 0;
    bk::LastSystemError = 0;
    bk::FatalMessageProc = FailTheTest;
  }
};

inline bk::FileHandle OpenBuffered(const std::string& name) {
  bk::FileHandle file = bk::OpenRead(Chars(name));
  bk::AssignBuffer(file, buffer);
  return file;
}

inline bk::FileHandle CreateBuffered(const std::string& name) {
  bk::FileHandle file = bk::Create(Chars(name));
  bk::AssignBuffer(file, buffer);
  return file;
}

inline std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

}  // namespace layerstate
