// The cycle of one address-book file: load its lines into Records, move the file to its
// backup name, and later write the sorted records to a new file of the same name.
#pragma once

#include <array>
#include <cstdint>

#include "DataStructures.h"
#include "text.h"

namespace bk {

inline constexpr std::uint16_t MaxRecords = 16373;
inline constexpr std::size_t FileBufferSize = 10240;
inline constexpr std::size_t LineBufferSize = 4096;
inline constexpr std::size_t BackupNameSize = 255;
inline constexpr char AddressBookName[] = "ADDR.DB";
inline constexpr char BookListName[] = "BOOKS.DB";

extern PtrArray Records;
extern std::uint16_t RecordCount;

void LoadBook(ConstCharArray name);
void WriteBook(ConstCharArray name);

}  // namespace bk
