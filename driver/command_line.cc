#include "command_line.h"

#include <array>

#include "process.h"

namespace bk {
namespace {

// One more byte than the words may take: the zero byte that follows the last word.
std::array<char, WordStoreSize + 1> WordStore;
std::array<const char*, MaxWords> WordTable;
std::uint16_t WordCount = 0;
bool splitDone = false;

// Appends bytes to WordStore, always leaving room for the current word's zero byte and the
// final one. Words that do not fit are cut; words beyond the table are dropped.
class WordWriter {
 public:
  bool StartWord() {
    if (WordCount == MaxWords || used_ + 1 > WordStoreSize) return accepting_ = false;
    WordTable[WordCount++] = WordStore.data() + used_;
    return accepting_ = true;
  }
  void Put(char c, std::size_t limit = WordStoreSize) {
    if (accepting_ && used_ + 1 < WordStoreSize && stored_ + 1 < limit) {
      WordStore[used_++] = c;
      ++stored_;
    }
  }
  void EndWord() {
    if (accepting_) WordStore[used_++] = '\0';
    accepting_ = false;
    stored_ = 0;
  }
  void Finish() { WordStore[used_] = '\0'; }

 private:
  std::size_t used_ = 0;
  std::size_t stored_ = 0;
  bool accepting_ = false;
};

}  // namespace

namespace detail {

void SplitArea(const char* area) {
  splitDone = true;
  WordCount = 0;
  WordWriter store;
  store.StartWord();
  const char* p = area;
  for (; *p != '\0'; ++p) store.Put(*p, MaxProgramNameStored);
  store.EndWord();
  const char* tail = p + 1;

  enum class State { Outside, Word, Quoted } state = State::Outside;
  for (const char* t = tail; *t != '\0'; ++t) {
    char c = *t;
    switch (state) {
      case State::Outside:
        if (c == ' ') break;
        store.StartWord();
        state = State::Word;
        [[fallthrough]];
      case State::Word:
        if (c == ' ') {
          store.EndWord();
          state = State::Outside;
        } else if (c == '"') {
          state = State::Quoted;
        } else {
          store.Put(c);
        }
        break;
      case State::Quoted:
        if (c == '"') {
          store.EndWord();
          state = State::Outside;
          // The byte right after a closing quote is skipped, unless it ends the tail.
          if (t[1] != '\0') ++t;
        } else {
          store.Put(c);
        }
        break;
    }
  }
  if (state != State::Outside) store.EndWord();
  store.Finish();
}

}  // namespace detail

void SplitCommandLine() {
  if (splitDone) return;
  detail::SplitArea(CommandLineArea());
}

std::uint16_t ArgumentCount() { return WordCount == 0 ? 0 : WordCount - 1; }

void ArgumentWord(CharArray destination, std::uint16_t n) {
  if (n < WordCount) {
    // A word is read as a 128-byte array; near the end of the store it is cut to what is left.
    std::size_t offset = WordTable[n] - WordStore.data();
    std::size_t available = WordStore.size() - offset;
    CopyText(
        destination,
        ConstCharArray(WordTable[n], available < ArgumentWordSize ? available : ArgumentWordSize));
  } else if (!destination.empty()) {
    destination[0] = '\0';
  }
}

}  // namespace bk
