// The least that any program doing bksort's job must do, and nothing more: for each address
// book, move it to its backup name, read it whole, and write it whole to a new file of its
// name. No sorting, no line handling. The benchmark measures bksort against this.
//
// With --flush it also makes bksort's flushes: each new file is flushed once its bytes are
// written, and the directory after that file's rename and creation. On a file system where a
// flush costs time, that is the floor of a run that leaves its books on the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void FlushDirectory() {
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  if (dir < 0 || fsync(dir) != 0 || close(dir) != 0) Fail(".");
}

void CopyThroughBackup(const char* name, const char* backup, bool flush) {
  if (rename(name, backup) != 0) Fail(name);
  int in = open(backup, O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) Fail(backup);
  // Not cleared: every byte is read into it before it is written.
  std::size_t size = static_cast<std::size_t>(st.st_size);
  char* bytes = static_cast<char*>(std::malloc(size > 0 ? size : 1));
  if (bytes == nullptr) Fail(backup);
  for (std::size_t got = 0; got < size;) {
    ssize_t n = read(in, bytes + got, size - got);
    if (n <= 0) Fail(backup);
    got += static_cast<std::size_t>(n);
  }
  close(in);
  int out = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) Fail(name);
  for (std::size_t put = 0; put < size;) {
    ssize_t n = write(out, bytes + put, size - put);
    if (n <= 0) Fail(name);
    put += static_cast<std::size_t>(n);
  }
  if (flush && fsync(out) != 0) Fail(name);
  if (close(out) != 0) Fail(name);
  if (flush) FlushDirectory();
  std::free(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  bool flush = argc == 2 && std::strcmp(argv[1], "--flush") == 0;
  if (argc > 2 || (argc == 2 && !flush)) {
    std::fputs("usage: floor [--flush]\n", stderr);
    return 2;
  }
  CopyThroughBackup("ADDR.DB", "ADDR.BAK", flush);
  CopyThroughBackup("BOOKS.DB", "BOOKS.BAK", flush);
  return 0;
}
