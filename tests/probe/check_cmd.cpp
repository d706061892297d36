// check DIR: the folder check with the in-place generation, as the
// application asks for it; the result is the FolderCheck.
#include "probe.h"
#include "verify.h"

namespace tirn::probe {
namespace {

Outcome run_check(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"expects a folder"};
  auto r = verify_folder(args[0], true, sink());
  if (!r) return std::unexpected(r.error());
  return nlohmann::json{{"problems", r->problems}, {"source", r->source}, {"files", r->files},
                        {"bytes", r->bytes}, {"failed", r->failed}};
}

Command reg{"check", "DIR", run_check};

}  // namespace
}  // namespace tirn::probe
