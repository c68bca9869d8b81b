// The container library: a root object class, a bounded array of owned object pointers with
// a bottom-up heapsort, and the exception object through which the library reports faults.
//
// Objects live in storage their creator provides and are disposed of in two steps: Done,
// then the release of the memory with the instance size of the object's dynamic class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bk {

inline constexpr std::uint16_t NotImplemented = 2;
inline constexpr std::uint16_t IndexOutOfRange = 4;
// A fault of the library is reported as "Exception: " and its code in ExceptionCodeWidth
// columns, then ExceptionEnd, or ModuleExceptionEnd once the module's handler is set.
inline constexpr char ExceptionStart[] = "Exception: ";
inline constexpr std::int16_t ExceptionCodeWidth = 4;
inline constexpr char ExceptionEnd[] = ", Program terminated";
inline constexpr char ModuleExceptionEnd[] = " Module: DataStructures ";

class Object {
 public:
  constexpr Object() = default;
  virtual void Done() {}
  virtual std::size_t InstanceSize() const { return sizeof(Object); }
};

// The shape of every ForEach action; the context is passed through untouched.
using Action = void (*)(Object* object, void* context);

// Done, then the object's memory released with its dynamic class's instance size.
void DisposeElement(Object* object, void* context);

class Collection : public Object {
 public:
  constexpr Collection() = default;
  void Done() override;
  virtual void ForEach(Action action, void* context);
  std::size_t InstanceSize() const override { return sizeof(Collection); }

  std::uint16_t count = 0;
};

// TRUE when the first object must come strictly before the second.
using LessFunction = bool (*)(Object* first, Object* second);

// Elements low..high lie side by side in one heap block that is allocated, and cleared, at
// the first element access. Indices are 16-bit; element size 0 means owned object pointers.
class PtrArray : public Collection {
 public:
  constexpr PtrArray() = default;
  void Init(std::uint16_t low, std::uint16_t high, std::uint16_t elementSize);
  void Done() override;
  void ForEach(Action action, void* context) override;
  virtual void Sort(LessFunction less);
  std::size_t InstanceSize() const override { return sizeof(PtrArray); }

  void Put(std::uint16_t index, const void* source);
  void Get(std::uint16_t index, void* destination);
  // Put and Get of an object pointer, inline where the element is one and its block exists.
  void PutObject(std::uint16_t index, Object* object) {
    if (unsigned char* slot = PointerSlot(index))
      std::memcpy(slot, &object, sizeof object);
    else
      Put(index, &object);
  }
  Object* GetObject(std::uint16_t index) {
    Object* object;
    if (unsigned char* slot = PointerSlot(index))
      std::memcpy(&object, slot, sizeof object);
    else
      Get(index, &object);
    return object;
  }
  // The address of element i; raises IndexOutOfRange outside low..high.
  unsigned char* ElementAddress(std::uint16_t index);

  void* storage = nullptr;
  std::uint16_t elementSize = 0;
  bool ownsObjects = false;
  std::uint16_t low = 0;
  std::uint16_t high = 0;

 private:
  // Sizes are 32-bit: an object pointer takes 8 bytes here, so 16373 of them exceed 64 KiB.
  std::uint32_t StorageSize() const;
  // The common case of Put and Get, inline: an element of pointer size whose block exists and
  // whose index is in range, and its address; nullptr for every other case.
  unsigned char* PointerSlot(std::uint16_t index) const {
    if (elementSize != sizeof(Object*) || storage == nullptr || index < low || index > high)
      return nullptr;
    return static_cast<unsigned char*>(storage) +
           std::size_t{static_cast<std::uint16_t>(index - low)} * sizeof(Object*);
  }
};

// A handler object takes a fault over when it answers TRUE.
class ExceptionHandler {
 public:
  virtual bool Handle(std::uint16_t code) = 0;
};

class Exception {
 public:
  constexpr Exception() = default;
  virtual bool Raise(std::uint16_t code);
  // Writes the report line and ends the process with the code as its exit code.
  virtual bool Report();

  std::uint16_t code = 0;
  ExceptionHandler* handler = nullptr;
};

class ModuleException : public Exception {
 public:
  constexpr ModuleException() = default;
  bool Report() override;
};

extern Exception* LibraryException;

// Module initialisation: creates the module's exception object.
void InitDataStructures();

}  // namespace bk
