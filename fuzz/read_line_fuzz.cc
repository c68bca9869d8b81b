// ReadLine over any file bytes, buffer size and array size, with and without a buffer, and with
// TakeBufferedLine asked first for every line as the book is read: the pieces are exactly those
// of the reading rules (CR dropped, LF and Ctrl-Z end a line, a full array ends a piece, the end
// of the data ends everything), and nothing outside the array is touched. Every form of the line
// scanner that this processor runs stops where the plain definition does on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "console.h"
#include "fuzz_kit.h"
#include "text_file.h"

namespace {

struct Piece {
  std::string bytes;
  bk::LineEnd end;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> ReferencePieces(const std::string& file, std::size_t capacity) {
  std::vector<Piece> pieces;
  std::size_t i = 0;
  for (;;) {
    Piece p{"", bk::LineEnd::Full};
    for (;;) {
      if (p.bytes.size() == capacity) break;
      if (i == file.size()) {
        p.end = bk::LineEnd::EndOfData;
        break;
      }
      char c = file[i++];
      if (c == '\x1A') {
        p.end = bk::LineEnd::EndMark;
        break;
      }
      if (c == '\n') {
        p.end = bk::LineEnd::LineFeed;
        break;
      }
      if (c != '\r') p.bytes += c;
    }
    pieces.push_back(p);
    if (p.end == bk::LineEnd::EndOfData) return pieces;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzkit::EnterScratchDirectory(argc, argv);
  bk::InitTextFiles();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Byte 0: the buffer size in 40-byte steps (0 for no buffer); byte 1: the array size.
  std::size_t bufferSize = data[0] * 40u;
  std::size_t capacity = 1 + data[1] * 16u;
  std::string file(reinterpret_cast<const char*>(data) + 2, size - 2);
  fuzzkit::WriteFile("BOOK", file);

  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  for (const bk::LineScanForm& form : bk::LineScanForms()) {
    if (!form.runs) continue;
    for (std::size_t from = 0; from < file.size(); from += 1 + from / 2) {
      const unsigned char* expected = bytes + from;
      while (expected != bytes + file.size() && *expected != '\n' && *expected != '\r' &&
             *expected != 26)
        ++expected;
      if (form.firstStop(bytes + from, bytes + file.size()) != expected) {
        std::fprintf(stderr, "the %s form:\n", form.name);
        fuzzkit::Finding("a form of the line scanner stops elsewhere than the plain definition");
      }
    }
  }

  std::vector<unsigned char> buffer(bufferSize);
  std::vector<char> text(capacity + 16, '\x55');  // guard bytes after the array
  std::vector<Piece> expected = ReferencePieces(file, capacity);
  for (bool takeFirst : {false, true}) {
    if (takeFirst && bufferSize == 0) break;
    bk::FileHandle handle = bk::OpenRead(bk::Text("BOOK"));
    if (bufferSize > 0) bk::AssignBuffer(handle, buffer);
    for (const Piece& want : expected) {
      if (takeFirst) {
        std::span<const char> line = bk::TakeBufferedLine(handle, capacity);
        if (line.data() != nullptr) {
          if (!(Piece{std::string(line.data(), line.size()), bk::LineEnd::LineFeed} == want))
            fuzzkit::Finding("a line TakeBufferedLine took differs from the reading rules");
          if (bk::AtEnd) fuzzkit::Finding("TakeBufferedLine took a line and set AtEnd");
          continue;
        }
      }
      bk::LineRead got = bk::ReadLine(handle, bk::CharArray(text.data(), capacity));
      Piece piece{std::string(text.data(), got.length), got.end};
      if (!(piece == want)) fuzzkit::Finding("a piece differs from the reading rules");
      if (got.length < capacity && text[got.length] != '\0')
        fuzzkit::Finding("a piece without its zero byte");
      if (bk::AtEnd !=
          (got.length == 0 && got.end != bk::LineEnd::LineFeed && got.end != bk::LineEnd::Full))
        fuzzkit::Finding("AtEnd does not match the piece");
      for (std::size_t g = capacity; g < text.size(); ++g)
        if (text[g] != '\x55') fuzzkit::Finding("ReadLine wrote past the array");
    }
    // After the end every read is empty and at the end, and nothing is left to take.
    if (takeFirst && bk::TakeBufferedLine(handle, capacity).data() != nullptr)
      fuzzkit::Finding("TakeBufferedLine took a line after the end");
    bk::LineRead after = bk::ReadLine(handle, bk::CharArray(text.data(), capacity));
    if (after.length != 0 || !bk::AtEnd) fuzzkit::Finding("a read after the end delivered bytes");
    bk::Close(handle);
  }
  return 0;
}
