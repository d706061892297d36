// Reads a file of job options, the JobOptions fields by name (source,
// dests, roll, project, operator, date, min_copies, yes, again, retry,
// allow_same_drive, allow_internal, check_clips, hash), for the preflight
// and offload subcommands. Wrong files and types are usage errors.
#pragma once

#include <string>

#include "offload.h"

namespace tirn::probe {

JobOptions read_options(const std::string& file);

}  // namespace tirn::probe
