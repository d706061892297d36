// Ejecting a card: unmount its volume through udisksctl (by device node),
// falling back to umount of the mount point only when udisksctl cannot be
// started at all, and judging what the program that ran reports.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tirn {

// The advice given when the system refuses without saying why.
inline constexpr std::string_view kEjectAdvice =
    "the system would not eject it. Close anything using the card and try again.";

// How one outside program ended, with everything it wrote.
struct ProgramRun {
  bool exited = false;  // ended normally (not killed by a signal)
  int code = -1;        // its exit code when `exited`
  int signal = 0;       // the signal that ended it otherwise
  std::string out;      // standard output, whole
  std::string err;      // standard error, whole
};

// Runs `program` (looked up through PATH, no shell) with `args`, an empty
// standard input, both output streams captured whole; waits for its end
// with no time limit. Fails with the errno when the program cannot start.
std::expected<ProgramRun, int> run_program(const std::string& program,
                                           const std::vector<std::string>& args);

// "{description} (os error {n})" of a start failure.
std::string start_error_text(int errnum);

// The error output as the operator sees it: lossy UTF-8, Unicode white
// space trimmed at both ends, cut to 300 characters, line feeds turned into
// spaces. Empty when nothing but white space was written.
std::string eject_error_text(std::string_view err);

// Success for exit code 0; otherwise the error text or the advice.
std::expected<void, std::string> judge_program(const ProgramRun& run);

// The device node of the volume that holds `path`; "" when none.
std::string device_for_path(std::string_view path);

// The body of `eject`, run on the blocking pool.
std::expected<void, std::string> eject_volume(std::string_view mount);

}  // namespace tirn
