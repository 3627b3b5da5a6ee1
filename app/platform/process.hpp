#pragma once
// Child processes with captured output and a deadline (FFmpeg conversions).
#include <string>
#include <vector>

namespace nimbrel {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or after the deadline
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (looked up on PATH) with `argv`, no shell involved, and waits at most
// `timeout_seconds` (no limit when 0 or less); a child still running then is killed with the
// process group it leads. Standard input is empty; no descriptor of the server but the two output
// pipes reaches the child. The child dies with the server, even when the server is killed
// outright (it would otherwise keep writing into the download folder). Throws std::system_error
// when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, double timeout_seconds);

// Kills every child that run_process is waiting for (the server is stopping); their runs end as
// killed ones do.
void kill_child_processes();

// The program's full path when found on PATH, else the bare name.
std::string find_program(const std::string& name);

}  // namespace nimbrel
