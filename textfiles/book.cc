#include "book.h"

#include <array>

#include "file_names.h"

namespace bk {

void NameBook(Book& book, ConstCharArray name) {
  book = Book{};
  CopyName(book.name, name);
  std::array<char, NameWorkSize> other{};
  CopyText(other, name);
  ChangeExtension(other, Text("BAK"));
  CopyName(book.backup, other);
  CopyText(other, name);
  ChangeExtension(other, Text("NEW"));
  CopyName(book.newName, other);
}

}  // namespace bk
