#include "DataStructures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "heap.h"
#include "testkit.h"

namespace bk {
namespace {

constexpr std::uint32_t RecMagic = 0x5EC0DE5E;

// A record as the driver makes one: placed in a heap block of its own instance size, so that
// an owning array can dispose of it. Done and InstanceSize leave a trace in `log` when given.
class Rec : public Object {
 public:
  Rec(char key, int id, std::string* log) : key(key), id(id), log(log) {}
  void Done() override { Trace("done"); }
  std::size_t InstanceSize() const override {
    Trace("size");
    return sizeof(Rec);
  }

  std::uint32_t magic = RecMagic;
  char key;
  int id;
  std::string* log;

 private:
  void Trace(const char* what) const {
    if (log != nullptr) *log += what + std::to_string(id) + " ";
  }
};

Rec* NewRec(char key, int id, std::string* log = nullptr) {
  void* block;
  FarAllocate(block, sizeof(Rec));
  return new (block) Rec(key, id, log);
}

Rec* AsRec(Object* object) {
  Rec* rec = static_cast<Rec*>(object);
  // `less` must receive the pointers held in the array, never element addresses.
  EXPECT_EQ(rec->magic, RecMagic);
  return rec;
}

// Every call of ByKey as "<first id><second id> ".
int lessCalls = 0;
std::string lessLog;

bool ByKey(Object* first, Object* second) {
  Rec* a = AsRec(first);
  Rec* b = AsRec(second);
  ++lessCalls;
  lessLog += std::to_string(a->id) + std::to_string(b->id) + " ";
  return a->key < b->key;
}

Object* At(PtrArray& array, std::uint16_t index) {
  Object* object = reinterpret_cast<Object*>(1);
  array.Get(index, &object);
  return object;
}

// The array's elements low..high as record ids, '.' for nil.
std::string Ids(PtrArray& array) {
  std::string ids;
  for (std::uint32_t i = array.low; i <= array.high; ++i) {
    Object* object = At(array, static_cast<std::uint16_t>(i));
    ids += object == nullptr ? std::string(".") : std::to_string(AsRec(object)->id);
  }
  return ids;
}

class Containers : public testing::Test {
 protected:
  void SetUp() override {
    InitDataStructures();
    lessCalls = 0;
    lessLog.clear();
  }
  void TearDown() override { array.Done(); }

  // Record i + 1 takes keys[i]; '.' leaves that element nil.
  void Fill(std::uint16_t low, const std::string& keys) {
    array.Init(low, static_cast<std::uint16_t>(low + keys.size() - 1), 0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == '.') continue;
      Object* rec = NewRec(keys[i], static_cast<int>(i + 1));
      array.Put(static_cast<std::uint16_t>(low + i), &rec);
    }
  }

  PtrArray array;
};

// ---- Sort

TEST_F(Containers, SortOrdersEqualKeysAndCountsCallsExactly) {
  struct Case {
    std::uint16_t low;
    const char* keys;  // one key per record, '.' for nil
    const char* ids;   // ids by position afterwards
    int calls;         // -1: not fixed here
    const char* log;   // ids of every less call, nullptr: not fixed here
  };
  const Case cases[] = {
      {1, "a", "1", 0, ""},
      // The build compares parent first, its children left first; the climb parent first.
      {1, "aa", "21", 1, "12 "},
      {1, "aaa", "321", 3, "23 12 23 "},
      {0, "aaaa", "3421", 6, "24 23 12 23 24 43 "},
      {1, "aaaaa", "35421", 9, "45 24 23 12 23 45 43 45 53 "},
      {1, "baba", "4231", -1, nullptr},
      {1, "12345678", "12345678", 24, nullptr},
      // Every element up to high = 65535 is set: the scan stops at high.
      {65528, "87654321", "87654321", 21, nullptr},
      {1, ".ba", ".23", 0, ""},
      {7, "edcba.a", "54321.7", -1, nullptr},
      {1, "ab.ba", "12.45", 1, "12 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Fill(c.low, c.keys);
    lessCalls = 0;
    lessLog.clear();
    array.Sort(ByKey);
    EXPECT_EQ(Ids(array), c.ids);
    if (c.calls >= 0) {
      EXPECT_EQ(lessCalls, c.calls);
    }
    if (c.log != nullptr) {
      EXPECT_EQ(lessLog, c.log);
    }
    array.Done();
  }
}

TEST_F(Containers, SortLeavesANonOwningArrayAlone) {
  array.Init(1, 4, sizeof(std::uint64_t));
  array.Sort(ByKey);
  EXPECT_EQ(array.storage, nullptr);  // no element was touched, so nothing was allocated

  const std::uint64_t values[] = {4, 3, 2, 1};
  for (std::uint16_t i = 1; i <= 4; ++i) array.Put(i, &values[i - 1]);
  array.Sort(ByKey);
  for (std::uint16_t i = 1; i <= 4; ++i) {
    std::uint64_t value = 0;
    array.Get(i, &value);
    EXPECT_EQ(value, values[i - 1]);
  }
  EXPECT_EQ(lessCalls, 0);
}

TEST_F(Containers, SortOfRandomRunsIsAscendingAndKeepsThePointers) {
  std::mt19937 random(20261222);
  struct Case {
    std::uint16_t count;
    char distinctKeys;
  };
  const Case cases[] = {{2, 2}, {7, 3}, {64, 4}, {1000, 8}, {4097, 1}, {16373, 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::uniform_int_distribution<int> key(0, c.distinctKeys - 1);
    array.Init(1, c.count, 0);
    std::vector<Object*> before;
    for (std::uint16_t i = 1; i <= c.count; ++i) {
      Object* rec = NewRec(static_cast<char>('A' + key(random)), i);
      array.Put(i, &rec);
      before.push_back(rec);
    }
    array.Sort(ByKey);
    std::vector<Object*> after;
    for (std::uint16_t i = 1; i <= c.count; ++i) after.push_back(At(array, i));
    for (std::size_t i = 1; i < after.size(); ++i) {
      ASSERT_FALSE(ByKey(after[i], after[i - 1])) << "at " << i;
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    array.Done();
  }
}

// ---- PtrArray and the object model

TEST_F(Containers, FirstAccessAllocatesAZeroedBlock) {
  struct Case {
    std::uint16_t low, high, elementSize;
  };
  const Case cases[] = {{1, 8, 0}, {5, 9, 3}, {65535, 65535, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elementSize);
    const std::size_t size =
        (c.high - c.low + 1) * (c.elementSize == 0 ? sizeof(Object*) : c.elementSize);
    // A dirty block of the same size, likely to be served again for the array's storage.
    void* dirty;
    FarAllocate(dirty, size);
    std::memset(dirty, 0xA5, size);
    FarDeallocate(dirty, size);

    array.Init(c.low, c.high, c.elementSize);
    EXPECT_EQ(array.storage, nullptr);
    for (std::uint32_t i = c.low; i <= c.high; ++i) {
      unsigned char element[8];
      std::memset(element, 0xFF, sizeof element);
      array.Get(static_cast<std::uint16_t>(i), element);
      EXPECT_EQ(std::count(element, element + array.elementSize, 0), array.elementSize);
    }
    ASSERT_NE(array.storage, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(array.storage);
    EXPECT_EQ(std::count(bytes, bytes + size, 0), static_cast<std::ptrdiff_t>(size));
    array.Done();
    EXPECT_EQ(array.storage, nullptr);
  }
}

TEST_F(Containers, DisposeElementRunsTheDynamicDoneThenTakesItsSize) {
  std::string log;
  Object* object = NewRec('a', 1, &log);
  DisposeElement(object, nullptr);
  EXPECT_EQ(log, "done1 size1 ");
}

TEST_F(Containers, DoneDisposesEveryElementAndLeavesNilBehind) {
  std::string log;
  array.Init(1, 5, 0);
  for (std::uint16_t i : {1, 2, 4}) {
    Object* rec = NewRec('a', i, &log);
    array.Put(i, &rec);
  }
  array.Done();
  EXPECT_EQ(log, "done1 size1 done2 size2 done4 size4 ");
  EXPECT_EQ(array.storage, nullptr);
  EXPECT_EQ(array.count, 0);
  EXPECT_EQ(Ids(array), ".....");
}

TEST_F(Containers, PutOverAnElementDoesNotDisposeOfTheOldOne) {
  std::string log;
  array.Init(1, 2, 0);
  Object* first = NewRec('a', 1, &log);
  Object* second = NewRec('b', 2, &log);
  array.Put(1, &first);
  array.Put(1, &second);
  EXPECT_EQ(At(array, 1), second);
  EXPECT_EQ(log, "");
  array.Done();
  EXPECT_EQ(log, "done2 size2 ");
  DisposeElement(first, nullptr);  // still ours: a double release would show under asan
}

void CollectIds(Object* object, void* context) {
  static_cast<std::vector<int>*>(context)->push_back(AsRec(object)->id);
}

TEST_F(Containers, ForEachSkipsNilElementsAndStopsAtHigh) {
  struct Case {
    std::uint16_t low;
    const char* keys;
    std::vector<int> visited;
  };
  const Case cases[] = {
      {1, "aaa.a.", {1, 2, 3, 5}},
      {65533, "aaa", {1, 2, 3}},  // high is 65535: no wrap to index 0
      {1, "......", {}},
      // Runs of nil elements longer and shorter than the stretch passed over at once, elements
      // at either end of one, and the last element of the array.
      {1, "a.................a.......a........a", {1, 19, 27, 36}},
      {65520, "................", {}},
      {65520, "...............a", {16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Fill(c.low, c.keys);
    std::vector<int> visited;
    array.ForEach(CollectIds, &visited);
    EXPECT_EQ(visited, c.visited);
    array.Done();
  }
}

// An action that fills a later, nil slot has that slot visited too, as a visit one element at
// a time would.
TEST_F(Containers, ForEachVisitsASlotFilledByAnEarlierAction) {
  Fill(1, "a..............................");
  struct Context {
    PtrArray* array;
    std::vector<int> visited;
  } context{&array, {}};
  array.ForEach(
      [](Object* object, void* raw) {
        auto& c = *static_cast<Context*>(raw);
        c.visited.push_back(AsRec(object)->id);
        if (c.visited.size() == 1) {
          Object* later = NewRec('b', 20);
          c.array->Put(20, &later);
        }
      },
      &context);
  EXPECT_EQ(context.visited, (std::vector<int>{1, 20}));
  array.Done();
}

TEST_F(Containers, ANonOwningArrayHoldsPlainValues) {
  // Bytes that would crash anything treating them as an object.
  const std::uint64_t junk = 0xDEADBEEFDEADBEEF;
  array.Init(1, 3, sizeof junk);
  std::vector<int> visited;
  array.ForEach(CollectIds, &visited);
  EXPECT_EQ(array.storage, nullptr);
  array.Put(2, &junk);
  array.ForEach(CollectIds, &visited);
  EXPECT_TRUE(visited.empty());
  std::uint64_t value = 0;
  array.Get(2, &value);
  EXPECT_EQ(value, junk);
  array.Done();  // releases the block and nothing else
  EXPECT_EQ(array.storage, nullptr);
}

class Accept : public ExceptionHandler {
 public:
  bool Handle(std::uint16_t code) override {
    handled = code;
    return true;
  }
  std::uint16_t handled = 0;
};

TEST_F(Containers, AHandlerThatTakesAnIndexFaultKeepsTheBlockUntouched) {
  Accept handler;
  LibraryException->handler = &handler;
  array.Init(5, 9, 0);
  Object* object = reinterpret_cast<Object*>(1);
  array.Get(10, &object);
  EXPECT_EQ(handler.handled, IndexOutOfRange);
  EXPECT_EQ(LibraryException->code, IndexOutOfRange);
  // The index is tested before the block is allocated.
  EXPECT_EQ(array.storage, nullptr);
  EXPECT_EQ(object, nullptr);
  array.Put(4, &object);
  EXPECT_EQ(array.storage, nullptr);
  LibraryException->handler = nullptr;
}

// ---- Faults that end the process

class Decline : public ExceptionHandler {
 public:
  bool Handle(std::uint16_t) override { return false; }
};

void DieWithStdoutIn(const std::string& path, void (*fault)()) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) _exit(99);
  fault();
  _exit(98);  // the fault did not end the process
}

using testkit::ReadFile;

TEST_F(Containers, FaultsWriteTheirLineAndEndWithTheirCode) {
  constexpr char Index[] = "Exception:    4 Module: DataStructures \r\n";
  constexpr char Missing[] = "Exception:    2 Module: DataStructures \r\n";
  struct Case {
    const char* name;
    void (*fault)();
    int exitCode;
    const char* line;
  };
  const Case cases[] = {
      {"GetAboveHigh",
       [] {
         PtrArray a;
         a.Init(5, 9, 0);
         Object* o;
         a.Get(10, &o);
       },
       4, Index},
      {"PutBelowLow",
       [] {
         PtrArray a;
         a.Init(5, 9, 0);
         Object* o{};
         a.Put(4, &o);
       },
       4, Index},
      {"GetBelowLowAfterPut",
       [] {
         PtrArray a;
         a.Init(5, 9, 4);
         int v = 7;
         a.Put(5, &v);
         a.Get(4, &v);
       },
       4, Index},
      {"PutAboveHigh",
       [] {
         PtrArray a;
         a.Init(0, 0, 0);
         Object* o{};
         a.Put(1, &o);
       },
       4, Index},
      {"ForEachOfCollection",
       [] {
         Collection c;
         c.ForEach(CollectIds, nullptr);
       },
       2, Missing},
      {"DoneOfCollection",
       [] {
         Collection c;
         c.Done();
       },
       2, Missing},
      {"DeclinedByHandler",
       [] {
         Decline h;
         LibraryException->handler = &h;
         LibraryException->Raise(4);
       },
       4, Index},
      {"PlainException",
       [] {
         Exception e;
         e.Raise(NotImplemented);
       },
       2, "Exception:    2, Program terminated\r\n"},
      {"FiveDigits",
       [] {
         Exception e;
         e.Raise(10000);
       },
       10000 & 0xFF, "Exception: 10000, Program terminated\r\n"},
      {"FiveDigitsOfModule", [] { LibraryException->Raise(65535); }, 255,
       "Exception: 65535 Module: DataStructures \r\n"},
  };
  testkit::ScratchDir dir;  // not the directory the tests were started in
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".out");
    EXPECT_EXIT(DieWithStdoutIn(path, c.fault), testing::ExitedWithCode(c.exitCode), "");
    EXPECT_EQ(ReadFile(path), c.line);
  }
}

}  // namespace
}  // namespace bk
