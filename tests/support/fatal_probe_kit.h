// The probe that takes the runtime's process-ending paths on request, for the tests of the
// runtime's end of a process.
#pragma once

#include <string>
#include <vector>

#include "testkit.h"

namespace fatalprobe {

inline const std::string ProbePath = FATAL_PROBE_PATH;
inline const std::string CreatedLine = "Runtime Error - ERRORINF.$$$ Created\r\n";
inline const std::string NotCreatedLine = "Runtime Error - ERRORINF.$$$ Not Created\r\n";

inline testkit::RunResult Probe(const testkit::ScratchDir& dir,
                                const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ProbePath};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::RunProgram(dir, argv);
}

}  // namespace fatalprobe
