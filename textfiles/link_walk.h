// The walk along a book's symbolic links: where a name leads, step by step, and whether the
// way there can be trusted.
#pragma once

#include "os.h"
#include "text_file.h"

namespace bk {

// Where `name` leads, as long as it leads to a regular file by a trusted way; the code of the
// refusal otherwise: AccessDenied for a way that is not trusted, IsDirectory, NotRegularFile,
// Busy where a link turns up on a way the walk found none on, or the look's own code.
// `entry` is the name's own entry, `end` the file at the end of its links.
//
// A link is trusted when it is the user's, the end file owner's or root's: no one else can
// lead the run to a file, while a file's owner may lead anyone to it, and the system's own
// links (merged /bin, /var/run) are root's. A link with more than one name may have been given
// the name on the way by anyone who can write a directory of its file system, whoever made
// it: it is trusted only as the runner's own, in a directory of the runner's own.
os::ErrorCode Resolve(const char* name, FileStatus& entry, FileStatus& end);

}  // namespace bk
