/*
 * Hashes one file with the named algorithm, printing a "read" line for each count the hash reports
 * as it reads, then the byte count and digest.
 */
#include "fsio.h"
#include "probe.h"

namespace tirn::probe {
namespace {

Outcome run_hash(const std::vector<std::string>& args) {
  if (args.size() != 2) throw UsageError{"expects an algorithm and a file"};
  auto algo = parse_algorithm(args[0]);
  if (!algo) throw UsageError{"unknown algorithm " + args[0]};
  auto r = hash_file(args[1], *algo, [](std::uint64_t n) { emit({{"read", n}}); });
  if (!r) return std::unexpected(r.error());
  return nlohmann::json{{"bytes", r->bytes}, {"digest", r->digest}};
}

Command reg{"hash", "ALG FILE", run_hash};

}  // namespace
}  // namespace tirn::probe
