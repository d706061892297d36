// seal DIR: an xxh64 generation for the folder; the result is its file name
// and the number of files that no longer match the folder's history.
#include "probe.h"
#include "verify.h"

namespace tirn::probe {
namespace {

Outcome run_seal(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"expects a folder"};
  auto r = seal_folder(args[0], HashAlgorithm::xxh64, sink());
  if (!r) return std::unexpected(r.error());
  return nlohmann::json{{"generation", r->generation}, {"unmatched", r->unmatched}};
}

Command reg{"seal", "DIR", run_seal};

}  // namespace
}  // namespace tirn::probe
