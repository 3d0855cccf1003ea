#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Machine;

// One run of a fake program, handed to its effect.
struct ProgramRun {
  Machine& machine;
  std::string command_line;   // as the caller gave it
  std::string output;         // written to the program's standard output after the effect
  uint32_t exit_code = 0;
  std::vector<std::string> inherited;  // the kind of every handle the process inherited
};

// A scripted program. The machine runs it on a thread of its own, as a process: first the
// effect (which may change the machine, and may rewrite output and exit code from the
// command line), then the output is written to the process's standard output, then the
// process ends with the exit code.
struct FakeProgram {
  std::string output;
  uint32_t exit_code = 0;
  std::function<void(ProgramRun&)> effect;
};

// The programs this machine can start. A program is found by the file name of the
// command's program, without regard to case and with or without ".exe": "dmsetup",
// "DMSETUP.EXE" and "C:\Windows\System32\dmsetup.exe" all name the program "dmsetup".
// Nothing else can be started: there is no road to the host's programs. Thread-safe.
class ProgramTable {
 public:
  void add(std::string_view name, FakeProgram program);
  bool remove(std::string_view name);
  std::optional<FakeProgram> find(std::string_view program) const;

  // The key a program name is found under ("C:\x\DiskPerf.EXE" -> "diskperf").
  static std::string key(std::string_view program);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, FakeProgram> programs_;  // guarded by mutex_
};

}  // namespace sim
