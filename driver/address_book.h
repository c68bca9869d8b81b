// The lines of an address-book file: read into Records, and written from them. The cycle that
// reads, backs up and replaces the books is driver/book_cycle.h.
#pragma once

#include <array>
#include <cstdint>

#include "DataStructures.h"
#include "book.h"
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

// Reads every line of the open file into Records (from 1 to RecordCount) and closes it. With a
// `book`, the bytes read go into its checksum (WatchReading, FinishReading).
void ReadBook(FileHandle file, Book* book = nullptr);
// Writes Records, each line followed by CR LF, to the open file.
void WriteRecords(FileHandle file);
// The size of the file WriteRecords makes of Records.
std::size_t WrittenSize();

}  // namespace bk
