// Runs commands alternately: one run of each in turn, the order rotated every round, so that a
// change in the machine's load falls on every command alike. Before each run the prepare
// command restores the files (its time is not counted); each run is timed from its start to
// its end, with no shell between (as hyperfine -N times it). One line per measured run goes to
// standard output: the command's name, the round and the seconds.
//
//   alternate ROUNDS WARMUP PREPARE NAME COMMAND [NAME COMMAND]...
//
// PREPARE goes to /bin/sh -c; each COMMAND is split at spaces into its words and started
// directly, with standard output and standard error going to /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Starts the words and waits for the process; false when it could not start or failed.
bool Run(const std::vector<std::string>& words, bool quiet) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> Words(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 4) % 2 != 0) {
    std::fprintf(stderr, "usage: alternate ROUNDS WARMUP PREPARE NAME COMMAND [NAME COMMAND]...\n");
    return 2;
  }
  int rounds = std::atoi(argv[1]), warmup = std::atoi(argv[2]);
  std::vector<std::string> prepare = {"/bin/sh", "-c", argv[3]};
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> commands;
  for (int i = 4; i + 1 < argc; i += 2) {
    names.push_back(argv[i]);
    commands.push_back(Words(argv[i + 1]));
  }
  const std::size_t n = commands.size();
  for (int round = 0; round < warmup + rounds; ++round) {
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t c = (k + static_cast<std::size_t>(round)) % n;
      if (!Run(prepare, false)) {
        std::fprintf(stderr, "alternate: the prepare command failed\n");
        return 1;
      }
      double start = Now();
      bool ok = Run(commands[c], true);
      double seconds = Now() - start;
      if (!ok) {
        std::fprintf(stderr, "alternate: %s failed\n", names[c].c_str());
        return 1;
      }
      if (round >= warmup) std::printf("%s,%d,%.6f\n", names[c].c_str(), round - warmup, seconds);
    }
  }
  return 0;
}
