/*
 * Works out backup names by editing character arrays in place, and tests, erases and renames files
 * by name. The extension functions rest on FindExtension: ChangeExtension cuts the name at the dot
 * it finds, then adds the new extension. Erase and Rename clear ResultCode first and hand a system
 * failure to ReportIOError, while FileExists reports nothing.
 */
#include "file_names.h"

#include <array>

#include "io_error.h"
#include "os.h"
#include "text.h"
#include "text_file.h"

namespace bk {

std::int16_t FindExtension(ConstCharArray name) {
  std::size_t length = TextLength(name);
  if (length == 0) return -1;
  // The loop stops at index 0 without testing it, so the return does: .PROFILE gives 0, ADDR gives
  // -1.
  std::size_t i = length - 1;
  while (i > 0 && name[i] != '.' && name[i] != '\\' && name[i] != ':') --i;
  return name[i] == '.' ? static_cast<std::int16_t>(i) : -1;
}

void RemoveExtension(CharArray name) {
  std::int16_t dot = FindExtension(name);
  if (dot >= 0) name[dot] = '\0';
}

void AddExtension(CharArray name, ConstCharArray extension) {
  if (FindExtension(name) >= 0) return;
  AppendText(name, Text("."));
  if (!extension.empty() && static_cast<unsigned char>(extension[0]) > ' ')
    AppendText(name, extension);
}

void ChangeExtension(CharArray name, ConstCharArray extension) {
  RemoveExtension(name);
  AddExtension(name, extension);
}

bool FileExists(ConstCharArray name) {
  NameWork work;
  CopyName(work, name);
  ResultCode = 0;
  return os::QueryName(work.data()) == 0;
}

void Erase(ConstCharArray name) {
  NameWork work;
  CopyName(work, name);
  ResultCode = 0;
  if (os::ErrorCode code = os::Delete(work.data())) {
    // Must be set first: the code 0 passed below makes ReportIOError take LastSystemError.
    LastSystemError = code;
    ReportIOError(EraseOperation, 0, work);
  }
}

void Rename(ConstCharArray oldName, ConstCharArray newName) {
  NameWork oldWork, newWork;
  CopyName(oldWork, oldName);
  CopyName(newWork, newName);
  ResultCode = 0;
  if (os::ErrorCode code = os::Move(oldWork.data(), newWork.data())) {
    LastSystemError = code;
    ReportIOError(RenameOperation, 0, oldWork);
  }
}

}  // namespace bk
