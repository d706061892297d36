// rolls DIR: the roll folders found down to five levels below DIR.
#include "fsio.h"
#include "mhl.h"
#include "probe.h"

namespace tirn::probe {
namespace {

Outcome run_rolls(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"expects a folder"};
  std::vector<std::string> out;
  find_rolls(absolute_path(args[0]), "", 5, out);
  return nlohmann::json(out);
}

Command reg{"rolls", "DIR", run_rolls};

}  // namespace
}  // namespace tirn::probe
