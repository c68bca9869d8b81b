// Real file systems for the books: an image file in a scratch directory, made with the file
// system's own tools and mounted through a loop device or a FUSE daemon of the test's own, or a
// directory of the scratch directory shared through an ssh server of the test's own; and the
// program killed at one of its system calls there. Everything mounted, attached or started is
// let go when its owner is destroyed, also when a test fails.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault_kit.h"

namespace faults {

using testkit::FullTranscript;
using testkit::RunBksort;
using testkit::RunResult;
using testkit::Visible;

// Sshfs: a local directory reached through sshfs and an ssh server on 127.0.0.1.
enum class FileSystem { Ext4, Xfs, Btrfs, Exfat, Fat, Ntfs, Sshfs };
std::string NameOf(FileSystem fs);
void PrintTo(FileSystem fs, std::ostream* out);

// How the file system is shut down as by a power loss: its log written out first, or lost.
enum class Journal : std::uint32_t { Flushed = 1, Lost = 2 };

// Every entry of a directory with its bytes, as testkit::ScratchDir::Files gives them.
using Entries = std::map<std::string, std::string>;

// The name a book's new content is written under before it takes the book's name.
std::string NewName(const Book& book);

// A fresh file system of `fs` on an image, mounted on a scratch directory.
class DiskImage {
 public:
  explicit DiskImage(FileSystem fs) : fs_(fs) {}
  ~DiskImage();
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // Makes and mounts the file system; the reason when there can be none here.
  std::optional<std::string> Make();
  FileSystem fs() const { return fs_; }
  bool mounted() const { return mounted_; }
  // Whether a FUSE daemon of the test's own serves the file system.
  bool ThroughFuse() const;
  const testkit::ScratchDir& books() const { return mountPoint_; }

  // Empties the file system and lays the fixture, all of it on the disk.
  void Reset(const Fixture& fixture) const;
  // From now on the file system writes nothing more to the disk (loop images only).
  std::optional<std::string> ShutDown(Journal journal) const;
  // Mounts the image again: what its log holds is replayed.
  std::optional<std::string> Remount();
  // A fresh file system on the image in place of the old one (kinds whose daemon reads the image
  // file itself: FAT, NTFS).
  std::optional<std::string> Remake();
  // Kills the FUSE daemon by SIGKILL, as a crash of the file system would end it: what it had
  // not written to the image is lost, and the mount answers nothing until Remount.
  void KillDaemon();
  // The system calls of a complete run of the fixture in a directory on this file system.
  Trace TraceRun(const Fixture& fixture) const;

 private:
  std::optional<std::string> Format() const;             // the image file, made anew
  std::optional<std::string> Mount(bool again = false);  // `again`: after a mount that hung
  std::optional<std::string> Unmount();
  // The ssh server that shares the scratch directory's "share" (Sshfs).
  std::optional<std::string> StartServer();
  std::vector<std::string> SshOptions() const;
  // The FUSE daemon's command line.
  std::vector<std::string> DaemonCommand() const;

  FileSystem fs_;
  testkit::ScratchDir scratch_;  // the image
  testkit::ScratchDir
      mountPoint_;  // destroyed after the unmount, so never with the file system on it
  bool mounted_ = false;
  pid_t daemon_ = -1;     // the FUSE file system's process, kept in the foreground
  bool unclean_ = false;  // the daemon was killed
  pid_t server_ = -1;     // the ssh server
  pid_t master_ = -1;     // the ssh connection that the mounts share
  int port_ = 0;          // where it listens
  std::string loop_;      // the loop device attached for it
};

// Runs work(image, n) for each n below `count` on `first` and on up to `more` further images
// of its file system, side by side, one case at a time on each image, so that one test's
// cases wait for their processes and file systems together. An image that could not be
// mounted again takes no more cases. Returns the results in the order of n.
constexpr int MoreImages =
    2;  // beside a test's own: more made a mount under ctest wait past its minute
template <class Result>
std::vector<Result> SideBySide(DiskImage& first, int more, std::size_t count,
                               const std::function<Result(DiskImage&, std::size_t)>& work) {
  std::vector<std::unique_ptr<DiskImage>> images;
  for (int i = 0; i < more; ++i) {
    images.push_back(std::make_unique<DiskImage>(first.fs()));
    if (images.back()->Make()) images.pop_back();
  }
  std::vector<Result> results(count);
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> thrown(images.size() + 1);
  // What a case throws ends every worker and is thrown again once all have ended, so that the
  // images are let go as the test unwinds.
  auto worker = [&](DiskImage& image, std::exception_ptr& caught) {
    try {
      for (std::size_t n; image.mounted() && (n = next++) < count;) results[n] = work(image, n);
    } catch (...) {
      caught = std::current_exception();
      next = count;
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < images.size(); ++i)
    threads.emplace_back(worker, std::ref(*images[i]), std::ref(thrown[i + 1]));
  worker(first, thrown[0]);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& caught : thrown)
    if (caught) std::rethrow_exception(caught);
  return results;
}

// The program's calls after which a run is cut: all of them but its last, exit_group, and
// those that only map memory, which leave the disk as the call before them did (and which a
// sanitizer's runtime makes a different number of from run to run); with a step, of the
// reads and writes (or of all of them) every step-th.
enum class Thinned { ReadsAndWrites, AllCalls };
std::vector<std::size_t> Cuts(const Trace& trace, int step = 1,
                              Thinned thinned = Thinned::ReadsAndWrites);
// The call as failure messages name it.
std::string Describe(const Trace& trace, std::size_t i);

// Runs bksort in `dir` killed by SIGKILL as it enters call `i` of the trace (so the call itself
// is never made).
testkit::RunResult KilledAt(const testkit::ScratchDir& dir, const Trace& trace, std::size_t i);

// The lines of a book's bytes, each without its line end.
std::vector<std::string> LinesOf(const std::string& bytes);
// Each line of `lines` that no file of `files` holds, as failure messages show them.
std::vector<std::string> LinesMissing(const std::vector<std::string>& lines, const Entries& files);

}  // namespace faults
