// File names: the backup name, and the existence test, erase and rename that make a backup.
#pragma once

#include <cstdint>

#include "text.h"
#include "text_file.h"

namespace bk {

// Index of the dot that starts the extension, or -1. Only "\" and ":" separate directory
// and drive parts; "/" is an ordinary character.
std::int16_t FindExtension(ConstCharArray name);
void RemoveExtension(CharArray name);
// Adds "." and the extension (given without its dot) unless the name has an extension.
void AddExtension(CharArray name, ConstCharArray extension);
void ChangeExtension(CharArray name, ConstCharArray extension);
// TRUE for any existing name: a file, a directory, or a link even when it leads nowhere.
bool FileExists(ConstCharArray name);
void Erase(ConstCharArray name);
// Never replaces: a file of the new name makes the rename fail, and it is reported.
void Rename(ConstCharArray oldName, ConstCharArray newName);

}  // namespace bk
