// copy [--verify] ALG CARD DEST...: copies every file of CARD into each DEST
// folder (which stands for a roll folder) with one read of the card, in
// batches as the offload does; with --verify then re-reads the card and every
// copy and checks each copy for completeness.
#include "copy.h"
#include "fsio.h"
#include "offload.h"
#include "probe.h"
#include "scan.h"

namespace tirn::probe {
namespace {

// Scans the card once, copies each file into all destinations through one CopyBatch, then with
// --verify runs verify_phase on the same listing and digests.
Outcome run_copy(const std::vector<std::string>& args_in) {
  std::vector<std::string> args = args_in;
  bool verify = false;
  // --verify is recognised only as the first argument; anywhere else it is taken as an ordinary
  // argument.
  if (!args.empty() && args[0] == "--verify") {
    verify = true;
    args.erase(args.begin());
  }
  if (args.size() < 3) throw UsageError{"expects an algorithm, a card and destinations"};
  auto algo = parse_algorithm(args[0]);
  if (!algo) throw UsageError{"unknown algorithm " + args[0]};
  const auto card = absolute_path(args[1]);
  // A card whose device cannot be read gets kUnknownDevice, which verify_phase receives as is.
  const auto card_device = device_of(card).value_or(kUnknownDevice);
  auto scan = scan_folder(card, false);
  if (!scan) return std::unexpected(scan.error());

  DestList dests;
  for (std::size_t i = 2; i < args.size(); ++i) {
    auto folder = absolute_path(args[i]);
    // Each destination folder is created before its volume is read; i - 2 numbers the destinations
    // from 0 in argument order.
    if (auto made = make_dirs(folder); !made) return std::unexpected(made.error());
    auto vol = volume_for_path(folder);
    if (!vol) return std::unexpected("cannot read the volume of " + args[i]);
    dests.push_back(make_dest(folder, *vol, i - 2, device_of(folder).value_or(kUnknownDevice)));
  }

  UiRef ui = sink();
  auto progress = std::make_shared<Progress>(ui);
  std::int64_t bytes = 0;
  for (const auto& f : scan->files) bytes += f.size;
  progress->start_phase("copy  ", bytes);
  std::vector<std::string> digests(scan->files.size());
  CopyBatch batch(dests, ui);
  // On "stopped" the open batch is left unfinished; for other reasons it is finished first with
  // its own error ignored, so the caller gets the first reason.
  auto end_copy = [&](const std::string& reason) {
    if (reason != "stopped") (void)batch.finish();
    progress->finish();
    return std::unexpected(reason);
  };
  for (std::size_t i = 0; i < scan->files.size(); ++i) {
    const auto& f = scan->files[i];
    // A batch is finished before a file that does not fit and again once it is full; the finish
    // after the loop writes whatever remains.
    if (!batch.fits(static_cast<std::uint64_t>(f.size))) {
      if (auto done = batch.finish(); !done) return end_copy(done.error());
    }
    progress->set_item(std::string(f.path), i + 1, scan->files.size());
    auto r = batch.copy(card, scan->files, i, *algo, progress);
    if (!r) return end_copy(r.error());
    digests[i] = *r;
    if (batch.full()) {
      if (auto done = batch.finish(); !done) return end_copy(done.error());
    }
  }
  if (auto done = batch.finish(); !done) return end_copy(done.error());
  progress->finish();

  nlohmann::json out{{"digests", digests}};
  nlohmann::json failed = nlohmann::json::object();
  for (auto& d : dests)
    if (auto why = dest_failure(*d)) failed[dest_label(*d)] = *why;
  out["failed"] = failed;
  if (!verify) return out;

  // The scan result is moved into a shared listing here, so scan must not be used after this line.
  auto listing = std::make_shared<const ScanResult>(std::move(*scan));
  auto v = verify_phase(card, card_device, listing,
                        std::make_shared<const DigestList>(*algo, digests), dests, *algo, bytes,
                        progress, ui);
  out["card"] = v.card_problems;
  nlohmann::json copies = nlohmann::json::array();
  for (std::size_t k = 0; k < v.dests.size(); ++k) {
    const auto& d = *v.dests[k];
    nlohmann::json c{{"label", dest_label(d)}, {"problems", v.dest_problems[k]}};
    // Completeness is checked only for destinations still reported ok after verifying.
    if (dest_ok(d)) c["completeness"] = check_completeness(d, *listing);
    copies.push_back(c);
  }
  out["copies"] = copies;
  return out;
}

Command reg{"copy", "[--verify] ALG CARD DEST...", run_copy};

}  // namespace
}  // namespace tirn::probe
