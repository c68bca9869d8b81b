// File names: the backup name, and the existence test, erase and rename that make a backup.
#pragma once

#include <cstdint>
#include <span>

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
// TRUE when erasing `name` could lose a file that must be kept: one of `files`, or a file
// that one of `names` leads to. A symbolic link counts as the file it leads to: erasing it
// destroys no bytes, but may be the way one of `names` reaches its file. A name that cannot
// be looked at might be any of them.
bool HoldsAny(ConstCharArray name, std::span<const FileIdentity> files, std::span<const ConstCharArray> names);
// Keeps a second run out of the current directory until the process ends. A lock held by
// another process is reported as OpenRead of `name` with the system's code for it.
void LockDirectory(ConstCharArray name);
void Erase(ConstCharArray name);
// Never replaces: a file of the new name makes the rename fail, and it is reported.
void Rename(ConstCharArray oldName, ConstCharArray newName);

}  // namespace bk
