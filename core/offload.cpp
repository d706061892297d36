// The offload driver and its records: the steps from the preflight's plan
// to the verdict (clearing an unfinished attempt, roll folders, copy,
// verify), the hold of the card against its own history, and the report
// sets, ledger entry and summary that close the job.
#include "offload.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fsio.h"
#include "clip.h"
#include "ignore.h"
#include "ledger.h"
#include "mhl.h"
#include "mhl_lock.h"
#include "offload_internal.h"
#include "report.h"
#include "util.h"
#include "verify.h"

namespace tirn {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Offload driver, judgement and summary

// The card's own ASC MHL histories held against the card as this offload
// read it: what no longer matches is a card problem, and the transfer
// generation records it as "failed".
struct CardHistory {
  std::vector<std::string> problems;   // "card: ..." lines of files that no longer match
  std::vector<std::string> unread;     // "card: ..." lines of files the card would not give again
  std::vector<std::uint32_t> failed;   // card files (indices) that no longer match, ascending
  std::vector<HashEntry> missing;      // listed files the card lacks, as their history has them
  // Card files (indices, ascending) that no history lists and whose
  // history's newest generation leaves them out by its ignore patterns.
  std::vector<std::uint32_t> excluded;
};

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return std::chrono::duration<double>(now - start).count();
}

// "{project}_{roll}_{stamp}" for the logs copies, with "_2", "_3", ...
// after it when an earlier offload of the roll ended in the same second, so
// that no copy replaces another.
std::string logs_copy_stem(const fs::path& logs, const std::string& project, const std::string& roll,
                           const std::string& stamp) {
  const std::string base = fmt::format("{}_{}_{}", project, roll, stamp);
  // A name whose status cannot be read counts as free: writing it then
  // reports what is wrong.
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    auto t = fs::symlink_status(p, ec).type();
    return t != fs::file_type::not_found && t != fs::file_type::none;
  };
  auto taken = [&](const std::string& stem) {
    return exists(logs / (stem + ".txt")) || exists(logs / (stem + ".json"));
  };
  std::string stem = base;
  for (int n = 2; taken(stem); ++n) stem = fmt::format("{}_{}", base, n);
  return stem;
}

bool starts_with_label(const std::string& line, const std::string& label) {
  return line.size() > label.size() && line.compare(0, label.size(), label) == 0 &&
         line[label.size()] == ':';
}


// ---------------------------------------------------------------------------
// The steps after the verify phase

// Each copy's second listing is compared with the card's on its drive's
// worker, so only the problems come back; a drive that does not answer
// within the stall limit fails (a stop asked for now ends only the clip
// check). A copy with any problem fails. Returns every problem of the job,
// the card's first.
std::vector<std::string> judge_copies(const std::shared_ptr<const OffloadPlan>& shared_plan,
                                      const std::vector<std::string>& card_problems,
                                      const std::vector<DestRef>& verify_dests,
                                      std::vector<std::vector<std::string>> dest_problems, std::uint64_t stall,
                                      Ui& ui) {
  const OffloadPlan& plan = *shared_plan;
  const std::shared_ptr<const ScanResult> card(shared_plan, &shared_plan->scan);
  std::vector<std::string> problems = card_problems;
  DestList listed;
  for (const auto& dest : verify_dests)
    if (dest_ok(*dest)) listed.push_back(dest);
  // Listed as the card was (with the entries its histories list).
  auto listings = call_on_each(listed, stall_duration(stall), [&](const DestRef& d) {
    return [roll = d->roll_dir, label = dest_label(*d), card] { return compare_copy(label, roll, *card); };
  }, OnStop::keep_waiting);
  for (std::size_t k = 0; k < verify_dests.size(); ++k) {
    Dest& dest = *verify_dests[k];
    auto& lines = dest_problems[k];
    auto it = std::find(listed.begin(), listed.end(), verify_dests[k]);
    if (it != listed.end()) {
      auto& listing = listings[static_cast<std::size_t>(it - listed.begin())];
      const std::string label = dest_label(dest);
      std::vector<std::string> more;
      if (listing)
        more = std::move(*listing);
      else if (listing.error() == DriveWait::no_answer)
        more = {fmt::format("{}: stopped responding for {}s while being checked. Disconnected or failing?",
                            label, stall)};
      else
        more = {fmt::format("{}: cannot list the copy", label)};
      lines.insert(lines.end(), more.begin(), more.end());
    }
    if (!lines.empty()) fail_dest(dest, lines.front(), ui);
    problems.insert(problems.end(), lines.begin(), lines.end());
  }
  // A drive that failed earlier, in the copy or the verify phase, is named
  // once.
  for (const auto& dest : plan.dests) {
    auto failure = dest_failure(*dest);
    if (!failure) continue;
    std::string label = dest_label(*dest);
    bool named = std::any_of(problems.begin(), problems.end(),
                             [&](const std::string& p) { return starts_with_label(p, label); });
    if (!named) problems.push_back(fmt::format("{}: {}", label, *failure));
  }
  return problems;
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads one card file in `algorithms` on `worker`, given up on once the card
// has been silent for longer than the stall limit, or on a stop request;
// `gone` then says that the card is not to be read again.
std::expected<FileDigests, std::string> hash_on_card(DriveWorker& worker, const fs::path& file,
                                                     std::vector<HashAlgorithm> algorithms, std::uint64_t stall,
                                                     const ProgressRef& progress, bool& gone) {
  auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto rx = worker.post([file, algorithms = std::move(algorithms), read, progress] {
    return hash_file(file, algorithms, [read, progress](std::uint64_t n) {
      read->fetch_add(n);
      progress->add(n);
    });
  });
  std::optional<std::expected<FileDigests, std::string>> out;
  for (std::uint64_t seen = read->load();;) {
    DriveWait end = await_answer(rx, out, stall_duration(stall));
    if (end == DriveWait::answered) return std::move(*out);
    if (end == DriveWait::no_answer && read->load() != seen) {
      seen = read->load();
      continue;
    }
    gone = true;
    if (end == DriveWait::no_answer) {
      worker.abandon();
      return std::unexpected(fmt::format("stopped responding for {}s", stall));
    }
    return std::unexpected(end == DriveWait::stopped ? std::string("stopped") : std::string("the read did not finish"));
  }
}

// One file a card's history lists: its place in that history's list.
struct ListedRef {
  const ReferenceList* list = nullptr;
  std::uint32_t at = 0;
  ReferenceView operator*() const { return (*list)[at]; }
};

// Per card file (its index), what the card's histories expect of it, in
// list order.
using ListedFiles = std::map<std::uint32_t, std::vector<ListedRef>>;

// What the card's histories expect of it: per card file its references in
// list order; per listed path the card lacks, its first.
struct Expectations {
  ListedFiles listed;
  std::vector<ListedRef> lacking;
};

Expectations expectations_of(const std::vector<FolderHistory>& histories, const std::vector<FileEntry>& files) {
  // The histories' paths are indexed, not the card's: a card no history
  // lists, as most are, then costs nothing a file here.
  std::unordered_map<std::string_view, std::vector<ListedRef>> refs_of;
  std::vector<std::string_view> first_seen;
  for (const auto& h : histories)
    for (std::uint32_t i = 0; i < h.files.size(); ++i) {
      const std::string_view path = h.files.path(i);
      if (unsafe_reference_path(path) || in_history_folder(path)) continue;
      auto [it, fresh] = refs_of.try_emplace(path);
      if (fresh) first_seen.push_back(path);
      it->second.push_back({&h.files, i});
    }
  Expectations out;
  if (refs_of.empty()) return out;
  for (std::uint32_t i = 0; i < files.size(); ++i)
    if (auto it = refs_of.find(files[i].path); it != refs_of.end()) {
      out.listed.emplace(i, std::move(it->second));
      refs_of.erase(it);
    }
  for (std::string_view path : first_seen)
    if (auto it = refs_of.find(path); it != refs_of.end()) out.lacking.push_back(it->second.front());
  return out;
}

// What a history's newest generation leaves out, and no history lists,
// stays out of the transfer generation as well: listed again, it would be
// taken for a new original of a file the history already knew. The card
// files so left out, ascending.
std::vector<std::uint32_t> left_out_by_histories(const std::vector<FolderHistory>& histories,
                                                 const std::vector<FileEntry>& files, const ListedFiles& listed) {
  std::vector<std::uint32_t> excluded;
  for (const auto& h : histories) {
    if (h.ignore.empty()) continue;
    const IgnoreList patterns(h.ignore);
    if (patterns.empty()) continue;
    for (std::uint32_t i = 0; i < files.size(); ++i) {
      std::string_view path = files[i].path;
      if (!h.folder.empty()) {
        if (!path.starts_with(h.folder) || path.size() <= h.folder.size() || path[h.folder.size()] != '/') continue;
        path.remove_prefix(h.folder.size() + 1);
      }
      // The card's own history folder is no media the history leaves out.
      if (!listed.contains(i) && !in_history_folder(path) && patterns.leaves_out(path))
        excluded.push_back(i);
    }
  }
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  return excluded;
}

// Per listed card file, the algorithms of its histories other than the
// offload's, which the card is read once more in; and how many files and
// bytes that read takes, in which algorithms.
struct ReadAgain {
  std::map<std::uint32_t, std::vector<HashAlgorithm>> others_of;
  std::uint64_t files = 0, bytes = 0;
  std::vector<HashAlgorithm> in;
};

ReadAgain read_again_for(const ListedFiles& listed, const std::vector<FileEntry>& files, HashAlgorithm algorithm) {
  ReadAgain out;
  for (const auto& [i, refs] : listed) {
    auto& others = out.others_of[i];
    for (const ListedRef& ref : refs)
      if (const ReferenceView r = *ref; !r.failed_only && r.algorithm != algorithm &&
                                        std::find(others.begin(), others.end(), r.algorithm) == others.end())
        others.push_back(r.algorithm);
    if (others.empty()) continue;
    ++out.files;
    out.bytes += files[i].size;
    for (HashAlgorithm a : others)
      if (std::find(out.in.begin(), out.in.end(), a) == out.in.end()) out.in.push_back(a);
  }
  return out;
}

// Says which files the card gives once more and in which algorithms, and
// starts the progress of that read.
void start_read_again(const ReadAgain& again, const ProgressRef& progress, Ui& ui) {
  std::vector<std::string> names;
  for (HashAlgorithm a : again.in) names.emplace_back(algorithm_display_name(a));
  ui.log(Style::plain, fmt::format("card: reading {} {} again in {}, as the card's ASC MHL history has {}",
                                   again.files, again.files == 1 ? "file" : "files", fmt::join(names, ", "),
                                   again.files == 1 ? "it" : "them"));
  progress->start_phase("verify", static_cast<std::int64_t>(again.bytes));
  progress->add(0);  // the read shows at once
}

// The first way card file i fails what its histories expect of it, as a
// card problem: its size, no verified digest, or its digest, taken by the
// copy in the offload's algorithm or read `again` in the `others`.
std::optional<std::string> history_problem(const FileEntry& f, std::uint32_t i,
                                           const std::vector<ListedRef>& refs, const DigestList& digests,
                                           const std::optional<FileDigests>& again,
                                           const std::vector<HashAlgorithm>& others, HashAlgorithm algorithm) {
  std::optional<std::string> problem;
  // A history that lists the path only as failed proves nothing when
  // another gives it a digest (as for a check).
  const bool proven = std::any_of(refs.begin(), refs.end(), [](const ListedRef& r) { return !(*r).failed_only; });
  for (const ListedRef& ref : refs) {
    const ReferenceView r = *ref;
    if (r.failed_only && proven) continue;
    if (r.size && (*r.size < 0 || *r.size != f.size))
      problem = fmt::format("card: {}: size {}, expected {} by the card's ASC MHL history", f.path, f.size,
                            *r.size);
    else if (r.failed_only)
      problem = fmt::format("card: {}: the card's ASC MHL history has no verified digest for it", f.path);
    else {
      std::string now = r.algorithm == algorithm
                            ? digests.text(i)
                            : again->digests[static_cast<std::size_t>(
                                  std::find(others.begin(), others.end(), r.algorithm) - others.begin())];
      if (!same_digest(now, r.digest))
        problem = fmt::format("card: {}: hash {}, expected {} by the card's ASC MHL history", f.path, now,
                              r.digest.view());
    }
    if (problem) break;
  }
  return problem;
}

// The listed paths the card lacks: each a card problem and, with a digest
// in the offload's algorithm, an entry the transfer generation records as
// "failed".
void note_lacking(const fs::path& card, const std::vector<ListedRef>& lacking, HashAlgorithm algorithm,
                  CardHistory& out) {
  std::error_code ec;
  for (const ListedRef& ref : lacking) {
    const ReferenceView r = *ref;
    // What lies on the card but is not copied (a link) is not lacking.
    if (fs::exists(card / r.path, ec)) continue;
    out.problems.push_back(fmt::format("card: {}: missing, though the card's ASC MHL history lists it", r.path));
    // A digest in another algorithm has no place in the transfer generation.
    if (r.algorithm != algorithm || r.failed_only) continue;
    HashEntry e;
    e.path = r.path;
    e.size = r.size && *r.size > 0 ? static_cast<std::uint64_t>(*r.size) : 0;
    e.digest = r.digest.view();
    e.action = "failed";
    e.absent = true;
    out.missing.push_back(std::move(e));
  }
}

// Every file that the card's histories list is held against them with the
// digest the copy took of it; a history in another algorithm than the
// offload's has its files read once more, on a worker of the card's own,
// as the last part of the verify: with its progress, under the stall limit
// and the stop flag. A file that cannot be read then is a card read error,
// never a mismatch; on a stop request the result is left unfinished.
CardHistory hold_card_against_history(const OffloadPlan& plan, const DigestList& digests,
                                      HashAlgorithm algorithm, std::uint64_t stall, const ProgressRef& progress,
                                      Ui& ui) {
  CardHistory out;
  if (stop_requested()) return out;
  auto histories = histories_below(plan.source);
  if (!histories) {
    out.problems.push_back(fmt::format("card: {}", histories.error()));
    return out;
  }
  const auto& files = plan.scan.files;
  // A history further down that the card's history references and that is
  // gone leaves files the card's history no longer holds to their digests.
  for (const auto& h : *histories)
    for (const auto& line : h.missing) out.problems.push_back(fmt::format("card: {}", line));
  auto [listed, lacking] = expectations_of(*histories, files);
  out.excluded = left_out_by_histories(*histories, files, listed);
  ReadAgain read_again = read_again_for(listed, files, algorithm);
  auto& [others_of, again_files, again_bytes, again_in] = read_again;
  if (again_files > 0) start_read_again(read_again, progress, ui);
  DriveWorker worker;
  std::uint64_t item = 0;
  for (const auto& [i, refs] : listed) {
    const FileEntry& f = files[i];
    const std::vector<HashAlgorithm>& others = others_of[i];
    std::optional<FileDigests> again;
    if (!others.empty()) {
      progress->set_item(std::string(f.path), ++item, again_files);
      bool gone = false;
      auto read = hash_on_card(worker, plan.source / f.path, others, stall, progress, gone);
      if (!read) {
        if (stop_requested()) break;
        out.unread.push_back(fmt::format("card: {}: read error {}", f.path, read.error()));
        if (gone) break;
        continue;
      }
      again = std::move(*read);
    }
    std::optional<std::string> problem = history_problem(f, i, refs, digests, again, others, algorithm);
    if (!problem) continue;
    out.problems.push_back(std::move(*problem));
    out.failed.push_back(i);
  }
  note_lacking(plan.source, lacking, algorithm, out);
  if (again_files > 0) progress->finish();
  return out;
}

// The clip check of the card's clips into the record: its clips, and its
// notes among the warnings. The copies are judged already: a stop request
// ends only the clip check, whose last note then names the clips it did not
// open.
void check_clips(const OffloadPlan& plan, const UiRef& ui, OffloadReport& report) {
  ui->log(Style::plain, "Checking clips ...");
  const auto& card_files = plan.scan.files;
  if (std::any_of(card_files.begin(), card_files.end(), [](const FileEntry& f) { return is_clip(f); }))
    ui->event(ev::Phase{"clips"});
  ClipCheckRun run;
  run.progress = std::make_shared<Progress>(ui);
  run.stop = &cancel_requested;
  ClipCheck check = clip_check(plan.source, card_files, run);
  report.clips = std::move(check.clips);
  report.warnings.insert(report.warnings.end(), check.notes.begin(), check.notes.end());
}

// The copies that are still sound, in job order; none when the card itself
// had a problem.
std::vector<DestRef> passing_copies(const OffloadPlan& plan, bool card_ok) {
  std::vector<DestRef> out;
  if (card_ok)
    for (const auto& dest : plan.dests)
      if (dest_ok(*dest)) out.push_back(dest);
  return out;
}

std::string verdict(bool card_ok, std::size_t verified, std::size_t dests) {
  return card_ok && verified == dests ? "PASS" : "FAIL";
}

// The job's record as the plan and the copy phase made it. Its lists are
// views into the plan and the digests.
OffloadReport job_record(const JobOptions& options, const OffloadPlan& plan, const DigestList& digests) {
  OffloadReport report;
  report.attempt = plan.attempt;
  report.project = options.project;
  report.roll = options.roll;
  report.operator_name = options.operator_name;
  report.date = plan.date;
  report.card = plan.card;
  report.card_id = plan.fingerprint;
  report.files = plan.scan.files;
  report.digests = digests;
  report.folders = plan.scan.folders;
  report.skipped = plan.scan.skipped;
  report.not_copied = plan.scan.warnings;
  report.empty_files = plan.empty_files;
  report.dests = plan.dests;
  report.min_copies = options.min_copies;
  report.hash = options.hash;
  return report;
}

// Whether a retry finishes the copy of `dest` beside a report set and
// history it keeps as they stand.
bool keeps_records(const OffloadPlan& plan, const Dest& dest) {
  for (std::size_t k = 0; k < plan.retry_clears.size() && k < plan.retry_records.size(); ++k)
    if (plan.retry_clears[k] == dest.roll_dir) return plan.retry_records[k].keep;
  return false;
}

// Once the offload passed and the ledger names it, the roll folders need
// no record of its attempts: each folder's record lets go of this attempt
// and of the earlier attempts of ours it finished (their entries only;
// another computer's stay), on each drive's worker within the stall limit.
// A record left behind is harmless: the ledger now calls the roll finished.
void let_go_of_attempts(const OffloadPlan& plan, const std::string& roll, std::uint64_t stall) {
  (void)call_on_each(plan.dests, stall_duration(stall), [&](const DestRef& d) {
    std::vector<std::string> ours{plan.attempt};
    for (std::size_t k = 0; k < plan.retry_clears.size() && k < plan.retry_records.size(); ++k)
      if (plan.retry_clears[k] == d->roll_dir)
        ours.insert(ours.end(), plan.retry_records[k].attempts.begin(), plan.retry_records[k].attempts.end());
    return [roll_dir = d->roll_dir, roll, ours] { return drop_attempt_records(roll_dir, roll, ours); };
  }, OnStop::keep_waiting);
}

// Report writers not yet ended, counted for wait_for_report_writers().
// Never destroyed: a writer on a drive the job gave up on may end while
// the process exits.
struct ReportWriters {
  std::mutex mu;
  std::condition_variable ended;
  std::uint64_t running = 0;
};
ReportWriters& report_writers() {
  static ReportWriters& writers = *new ReportWriters;
  return writers;
}

// Counts one report writer from its making to its end, copies included.
class ReportWriting {
 public:
  ReportWriting() { add(); }
  ReportWriting(const ReportWriting&) { add(); }
  ReportWriting(ReportWriting&&) noexcept { add(); }
  ReportWriting& operator=(const ReportWriting&) = delete;
  ~ReportWriting() {
    auto& w = report_writers();
    std::lock_guard lk(w.mu);
    if (--w.running == 0) w.ended.notify_all();
  }

 private:
  static void add() {
    auto& w = report_writers();
    std::lock_guard lk(w.mu);
    ++w.running;
  }
};

// Every copy in `verified` gets its report set at once, each on its drive's
// worker, all from the record as it stands now, waited for with the stall
// limit alone: the copies are verified, and a stop asked for now ends only
// the clip check. A copy whose set is not written fails, its problem goes
// into the record, and it leaves `verified`.
void write_report_sets(const std::shared_ptr<const OffloadPlan>& shared_plan,
                       const std::shared_ptr<const DigestList>& digests, std::uint64_t stall, Ui& ui,
                       OffloadReport& report, std::vector<DestRef>& verified) {
  // A copy finished beside a report set and history that are not ours to
  // rewrite keeps them as they stand.
  std::vector<DestRef> writing;
  for (const auto& d : verified)
    if (!keeps_records(*shared_plan, *d)) writing.push_back(d);
  auto shared_report = std::make_shared<OffloadReport>(std::move(report));
  // A history write that waits for another writer says so in the job's
  // log, for as long as the job waits for the drives.
  struct WaitLog {
    std::mutex mutex;
    Ui* ui = nullptr;
  };
  auto wait_log = std::make_shared<WaitLog>();
  wait_log->ui = &ui;
  // The record's lists are views into the plan and the digests; a drive that
  // never answers keeps them alive for as long as it writes from them.
  auto written = call_on_each(writing, stall_duration(stall), [&](const DestRef& d) {
    return [record = std::shared_ptr<const OffloadReport>(shared_report), roll = d->roll_dir, dest = d,
            shared_plan, digests, writing = ReportWriting(), wait_log]() mutable {
      // Once the job gives up on this drive, nothing more is written to it.
      WriteGuard guard([dest] { return !dest_ok(*dest); });
      HistoryWaitNotice notice([wait_log](const std::string& line) {
        std::lock_guard lock(wait_log->mutex);
        if (wait_log->ui) wait_log->ui->log(Style::warn, line);
      });
      auto done = write_reports(*record, roll);
      // The record of attempts names the generation as it stands, so that
      // a retry takes away this one and nothing another writer adds. Not
      // named, it is only kept by a retry.
      if (done) (void)note_generation(roll, record->roll, record->attempt, *done);
      record.reset();  // let go before answering
      return done;
    };
  }, OnStop::keep_waiting);
  {
    std::lock_guard guard(wait_log->mutex);
    wait_log->ui = nullptr;
  }
  // A drive that never answered still holds the record it writes from.
  report = shared_report.use_count() == 1 ? std::move(*shared_report) : *shared_report;
  shared_report.reset();
  release_free_memory();  // what the drives' threads built for the report sets
  for (std::size_t i = 0; i < writing.size(); ++i) {
    Dest& dest = *writing[i];
    std::string why;
    if (!written[i])
      why = stalled_writing(dest, stall, display_path(dest.roll_dir));
    else if (!*written[i])
      why = written[i]->error();
    if (why.empty()) continue;
    report.problems.push_back(fmt::format("{}: could not write the report: {}", dest_label(dest), why));
    fail_dest(dest, "report not written", ui);
  }
  std::erase_if(verified, [](const DestRef& d) { return !dest_ok(*d); });
}

// Hands the text report to the log in pieces of about 64 KiB, each ending
// at a line's end, so that a card of many files never has its whole report
// in one string. The pieces joined by line ends are the report.
void log_text_report(Ui& ui, const OffloadReport& report) {
  constexpr std::size_t kPiece = 64 * 1024;
  class Pieces : public TextOut {
   public:
    explicit Pieces(Ui& ui) : ui_(ui) {}
    void write(std::string_view bytes) override {
      buffer_.append(bytes);
      if (buffer_.size() < kPiece) return;
      const std::size_t end = buffer_.rfind('\n');
      if (end == std::string::npos) return;
      ui_.log(Style::plain, buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
    }
    void finish() { ui_.log(Style::plain, buffer_); }

   private:
    Ui& ui_;
    std::string buffer_;
  } pieces(ui);
  write_text_report(report, pieces);
  pieces.finish();
}

LedgerEntry ledger_entry(const JobOptions& options, const OffloadPlan& plan, const OffloadReport& report,
                         const std::vector<std::string>& verified_texts, std::uint64_t verified_drives) {
  LedgerEntry entry;
  entry.bytes = plan.bytes;
  entry.camera = *report.camera;
  entry.card_uuid = plan.card.uuid;
  entry.date = plan.date;
  for (const auto& dest : plan.dests) {
    entry.dests.push_back(display_path(dest->roll_dir));
    entry.dest_mounts.push_back(display_path(dest->volume.mount));
  }
  if (plan.dest_drive_ids.size() == plan.dests.size()) entry.dest_drives = plan.dest_drive_ids;
  entry.end_local = format_local_time(report.finished);
  entry.files = plan.scan.files.size();
  entry.fingerprint = plan.fingerprint;
  entry.hash = std::string(algorithm_key(options.hash));
  entry.legacy_fingerprint = plan.legacy_fingerprint;
  if (!plan.attempt.empty()) entry.attempt = plan.attempt;
  entry.project = options.project;
  entry.result = report.result;
  entry.roll = options.roll;
  entry.tool = ledger_tool_name();
  entry.verified = verified_texts;
  entry.verified_drives = verified_drives;
  return entry;
}

// The ledger line, then the text report and the JSON record in the logs
// folder. Returns the logs copy of the text report; when any of it cannot
// be written, the record's problems say so.
std::optional<fs::path> log_offload(const JobOptions& options, const std::shared_ptr<const OffloadPlan>& shared_plan,
                                    const std::shared_ptr<const DigestList>& digests, OffloadReport& report,
                                    const std::vector<std::string>& verified_texts, std::uint64_t verified_drives) {
  // The logs folder may be on a drive that stops answering: its writes run
  // on a worker of their own, waited for with the stall limit and the stop
  // flag, and own everything they write.
  // The text report and the record are written straight into their files,
  // a buffer at a time, from a copy of the record whose lists are views into
  // the plan and the digests, which the write holds too.
  struct LogsWrite {
    fs::path logs;
    nlohmann::json entry;
    std::string project, roll, stamp;
    OffloadReport report;
    std::shared_ptr<const OffloadPlan> plan;
    std::shared_ptr<const DigestList> digests;
  };
  const OffloadPlan& plan = *shared_plan;
  auto what = std::make_shared<LogsWrite>();
  what->logs = logs_dir();
  what->entry = ledger_entry(options, plan, report, verified_texts, verified_drives).to_json();
  what->project = options.project;
  what->roll = options.roll;
  what->stamp = format_file_stamp(report.finished);
  what->report = report;
  what->plan = shared_plan;
  what->digests = digests;
  const std::uint64_t stall = stall_secs();
  DriveWorker worker;
  auto logged = call_on(worker, stall_duration(stall), [what]() -> std::expected<fs::path, std::string> {
    const fs::path& logs = what->logs;
    if (auto r = append_ledger(what->entry); !r) return std::unexpected(r.error());
    if (auto r = make_dirs(logs); !r) return std::unexpected(r.error());
    const std::string stem = logs_copy_stem(logs, what->project, what->roll, what->stamp);
    fs::path txt = logs / (stem + ".txt");
    if (auto r = write_atomic_with(txt, [&](TextOut& out) { write_text_report(what->report, out); }); !r)
      return std::unexpected(r.error());
    if (auto r = write_atomic_with(logs / (stem + ".json"),
                                   [&](TextOut& out) { write_record_json(what->report, out); });
        !r)
      return std::unexpected(r.error());
    return txt;
  });
  std::string why;
  if (!logged)
    why = logged.error() == DriveWait::stopped
              ? fmt::format("stopped while the logs folder {} did not answer", display_path(what->logs))
              : fmt::format("the logs folder {} stopped responding for {}s. Disconnected or failing?",
                            display_path(what->logs), stall);
  else if (!*logged)
    why = logged->error();
  if (why.empty()) return **logged;
  report.problems.push_back(fmt::format("could not write the ledger: {}", why));
  return std::nullopt;
}

// The physical drives that hold these copies of the plan.
std::uint64_t drives_holding(const OffloadPlan& plan, const std::vector<DestRef>& copies) {
  std::vector<DriveKeys> keys;
  for (const auto& dest : copies) keys.push_back(planned_copy_keys(plan, *dest));
  return count_drives(keys);
}

// The job's last word: whether the card may be handed back, judged by the
// drives the verified copies lie on (`drives`).
std::string summary_message(const JobOptions& options, const std::string& result,
                            const std::vector<DestRef>& verified, std::uint64_t drives, bool safe,
                            const std::optional<std::string>& card_from_memory) {
  const std::uint64_t n = drives;
  // What was read back through a cache that could not be emptied is not
  // claimed as read from the drive.
  std::vector<std::string> from_memory;
  if (card_from_memory) from_memory.push_back("the card");
  for (const auto& dest : verified)
    if (read_back_from_memory(*dest)) from_memory.push_back(dest->volume.name);
  const std::string caveat =
      from_memory.empty()
          ? std::string()
          : fmt::format(" The read-back of {} may have come from memory, not the drive.", fmt::join(from_memory, ", "));
  if (result == "PASS" && safe)
    return fmt::format("PASS: {} verified on {} drives. Safe to hand the card back.{}", options.roll, n, caveat);
  if (result == "PASS")
    return fmt::format("PASS: {} verified on {} {}. Only {} {}: do NOT format the card yet.{}", options.roll, n,
                       plural_word(n, "drive", "drives"), n, plural_word(n, "copy", "copies"), caveat);
  std::string tail;
  if (!verified.empty()) {
    const std::uint64_t copies = verified.size();
    std::vector<std::string> names;
    for (const auto& dest : verified) names.push_back(dest->volume.name);
    tail = fmt::format(" {} {} did verify ({}).", copies, plural_word(copies, "copy", "copies"), fmt::join(names, ", "));
  }
  return fmt::format("FAIL: {} did NOT fully verify. DO NOT FORMAT THIS CARD.{}", options.roll, tail);
}

}  // namespace

void wait_for_report_writers() {
  auto& w = report_writers();
  std::unique_lock lk(w.mu);
  w.ended.wait(lk, [&] { return w.running == 0; });
}

std::string stop_message(std::string_view reason) {
  if (reason == "stopped")
    return "STOPPED. The card is NOT offloaded. Do not format it. Run it again with --retry to "
           "start this roll over.";
  return fmt::format("{}. The card is NOT offloaded. Do not format it.", reason);
}

std::vector<std::string> job_warnings(const OffloadPlan& plan) {
  std::vector<std::string> out = scan_warning_lines(plan.scan);
  if (warnings_collapse(plan.empty_files.size())) {
    out.push_back(fmt::format("{} empty (0 byte) files on the card, copied as they are; the text report lists them",
                              plan.empty_files.size()));
    return out;
  }
  for (std::uint32_t i : plan.empty_files)
    out.push_back(fmt::format("empty (0 byte) file on the card: {}", plan.scan.files[i].path));
  return out;
}

// The preflight reads the card and every destination, any of which may stop
// answering; it runs on a thread of its own so that a Stop ends the job at
// once. A preflight given up on keeps its own copy of the options and goes
// quiet.
std::expected<OffloadPlan, std::string> plan_until_stopped(const JobOptions& options, const UiRef& ui) {
  auto sink = std::make_shared<ClosableSink>(ui);
  DriveWorker worker;
  auto planned = call_on(worker, stall_duration(std::numeric_limits<std::uint64_t>::max()),
                         [options, sink]() -> std::expected<OffloadPlan, std::string> {
                           // What goes wrong inside says so in its own words.
                           try {
                             JobOptions stoppable = options;
                             stoppable.stop = &cancel_requested;
                             return plan_offload(stoppable, sink);
                           } catch (const std::exception& e) {
                             return std::unexpected(fmt::format("the preflight failed: {}", e.what()));
                           }
                         });
  // A stop that came while the preflight waited on a recorded copy cut that
  // wait short: what the preflight found then is not the card's answer.
  if (planned && !stop_requested()) return std::move(*planned);
  sink->close();
  if (planned || planned.error() == DriveWait::stopped) return std::unexpected(stop_message("stopped"));
  return std::unexpected(std::string("the preflight could not be started"));
}

std::expected<OffloadOutcome, std::string> run_offload(const JobOptions& options, const UiRef& ui) {
  ui->event(ev::Phase{"scan"});
  auto plan = plan_until_stopped(options, ui);
  if (!plan) return std::unexpected(plan.error());
  if (!options.yes) {
    std::string question = fmt::format("\nCopy {} from {} to {} drive(s) as {}/{}/{}? [y/N] ",
                                       human_size(plan->bytes), plan->card.name,
                                       plan->dests.size(), options.project, plan->date,
                                       options.roll);
    if (!ui->confirm(question)) return std::unexpected("cancelled.");
  }
  return execute_offload(options, std::move(*plan), ui);
}

namespace {

// Reads a file back from its drive (not the cache) on `worker`, given up on
// once the drive has been silent for longer than the stall limit, or on a
// stop request. Error: the system's text, "stopped" or "no answer".
std::expected<FileDigest, std::string> read_back_on(DriveWorker& worker, const fs::path& file,
                                                    HashAlgorithm algorithm, std::uint64_t stall) {
  auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto rx = worker.post([file, algorithm, read] {
    return hash_file(file, algorithm, [read](std::uint64_t n) { read->fetch_add(n); });
  });
  std::optional<std::expected<FileDigest, std::string>> out;
  for (std::uint64_t seen = read->load();;) {
    DriveWait end = await_answer(rx, out, stall_duration(stall));
    if (end == DriveWait::answered) return std::move(*out);
    if (end == DriveWait::no_answer && read->load() != seen) {
      seen = read->load();
      continue;
    }
    if (end == DriveWait::no_answer) worker.abandon();
    return std::unexpected(std::string(end == DriveWait::stopped ? "stopped" : "no answer"));
  }
}

// What the proof of the files earlier attempts left found.
struct KeptProof {
  std::map<std::string, std::string> card;  // card path -> its digest, as read for the proof
  // For each folder of the plan's retry_clears, the kept files whose bytes
  // are the card's, both read from disk.
  std::vector<std::set<std::string>> proven;
};

// The card files that earlier attempts left whole in size in the roll
// folders are held against the card: each card file is read once, and each
// copy read back from its drive as the verify reads it. A copy whose bytes
// are not the card's ends the job before anything is removed, unless the
// ledger says the attempt of this card that wrote it never verified it:
// it is then copied again like a file that was not there. Returns what
// ends the job.
Problem prove_kept_files(const OffloadPlan& plan, HashAlgorithm algorithm, std::uint64_t stall, Ui& ui,
                         KeptProof& proof) {
  proof.proven.assign(plan.retry_clears.size(), {});
  for (const auto& list : plan.retry_kept)
    for (const auto& rel : list) proof.card.emplace(rel, std::string());
  if (proof.card.empty()) return std::nullopt;
  ui.log(Style::plain, fmt::format("  reading {} card file(s) again to prove the copies an earlier attempt left",
                                   proof.card.size()));
  auto failed = [&](const std::string& where, const std::string& why) -> std::string {
    if (why == "stopped") return stop_message("stopped");
    if (why == "no answer")
      return fmt::format("cannot read {}: the drive stopped responding for {}s. Disconnected or failing?", where,
                         stall);
    return fmt::format("cannot read {}: {}", where, why);
  };
  // A read that may have come from memory proves the bytes equal, not that
  // the drive holds them: such a file is read again by the verify.
  std::set<std::string> from_memory;
  DriveWorker card_worker;
  for (auto& [rel, digest] : proof.card) {
    auto d = read_back_on(card_worker, plan.source / rel, algorithm, stall);
    if (!d) return failed(display_path(plan.source / rel), d.error()) + ". The card is NOT offloaded. Do not format it.";
    digest = d->digest;
    if (d->from_memory) from_memory.insert(rel);
  }
  for (std::size_t k = 0; k < plan.retry_clears.size(); ++k) {
    const fs::path& folder = plan.retry_clears[k];
    if (plan.retry_kept[k].empty()) continue;
    auto owner = std::find_if(plan.dests.begin(), plan.dests.end(),
                              [&](const DestRef& d) { return d->roll_dir == folder; });
    DriveWorker spare;
    DriveWorker& worker = owner != plan.dests.end() ? (*owner)->worker : spare;
    // What a copy is kept for must be on the drive, not only in its cache:
    // the files and their folders are flushed before they are read back.
    auto flushed = call_on(worker, stall_duration(stall),
                           [folder, rels = plan.retry_kept[k]] { return flush_kept(folder, rels, 3); });
    if (!flushed)
      return failed(display_path(folder), flushed.error() == DriveWait::stopped ? "stopped" : "no answer");
    if (!*flushed) return flushed->error();
    const bool unverified = k < plan.retry_unverified.size() && plan.retry_unverified[k];
    std::size_t replaced = 0;
    for (const auto& rel : plan.retry_kept[k]) {
      auto d = read_back_on(worker, folder / rel, algorithm, stall);
      if (!d) return failed(display_path(folder / rel), d.error());
      if (same_digest(d->digest, proof.card.at(rel))) {
        if (!d->from_memory && !from_memory.contains(rel)) proof.proven[k].insert(rel);
        continue;
      }
      if (!unverified)
        return fmt::format("{} already exists and is not empty. Never overwriting. It holds {}, whose bytes are "
                           "not those of the card's file of that name.",
                           display_path(folder), rel);
      ui.log(Style::warn, fmt::format("  {} at {} is not the card's: the attempt that wrote it did not verify; "
                                      "it is copied again",
                                      rel, display_path(folder)));
      ++replaced;
    }
    const std::size_t held = plan.retry_kept[k].size() - replaced;
    if (held > 0)
      ui.log(Style::plain, fmt::format("  {} file(s) at {} hold the card's bytes and stay", held,
                                       display_path(folder)));
  }
  return std::nullopt;
}

// The card files that the proof found on every drive of the job: they are
// not read or written again, and their digests are those of the proof.
std::shared_ptr<const std::vector<bool>> settled_files(const OffloadPlan& plan, const KeptProof& proof) {
  const auto& files = plan.scan.files;
  std::vector<const std::set<std::string>*> on_drive;
  for (const auto& d : plan.dests) {
    auto at = std::find(plan.retry_clears.begin(), plan.retry_clears.end(), d->roll_dir);
    if (at == plan.retry_clears.end()) return nullptr;
    on_drive.push_back(&proof.proven[static_cast<std::size_t>(at - plan.retry_clears.begin())]);
  }
  if (on_drive.empty()) return nullptr;
  auto settled = std::make_shared<std::vector<bool>>(files.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    (*settled)[i] = std::all_of(on_drive.begin(), on_drive.end(),
                                [&](const std::set<std::string>* proven) { return proven->contains(std::string(files[i].path)); });
    any = any || (*settled)[i];
  }
  if (!any) return nullptr;
  return settled;
}

// The record of this offload's attempt in the roll folder of `dest`.
AttemptRecord attempt_record(const JobOptions& options, const OffloadPlan& plan, const Dest& dest,
                             const std::string& started) {
  AttemptRecord r;
  r.attempt = plan.attempt;
  r.fingerprint = plan.fingerprint;
  r.legacy_fingerprint = plan.legacy_fingerprint;
  r.project = options.project;
  r.date = plan.date;
  r.roll = options.roll;
  r.roll_dir = display_path(dest.roll_dir);
  r.mount = display_path(dest.volume.mount);
  if (dest.index < plan.dest_drive_ids.size()) r.drive = plan.dest_drive_ids[dest.index];
  r.host = host_name();
  r.machine_id = machine_id();
  r.started = started;
  return r;
}

// This computer's record of the attempt, in the logs folder, before
// anything is written to a drive; the logs folder may be on a drive that
// stops answering, so it is written on a worker of its own. A record that
// cannot be written is said, and the job goes on: a later retry then takes
// up nothing this attempt left (the ledger line, when it can be written,
// names the attempt too).
void record_attempt(const JobOptions& options, const OffloadPlan& plan, const std::string& started,
                    std::uint64_t stall, Ui& ui) {
  nlohmann::json entry = nlohmann::json::object();
  entry["attempt"] = plan.attempt;
  entry["date"] = plan.date;
  std::vector<std::string> dests;
  for (const auto& d : plan.dests) dests.push_back(display_path(d->roll_dir));
  entry["dests"] = dests;
  entry["fingerprint"] = plan.fingerprint;
  entry["host"] = host_name();
  entry["legacy_fingerprint"] = plan.legacy_fingerprint;
  entry["project"] = options.project;
  entry["roll"] = options.roll;
  entry["started"] = started;
  entry["tool"] = ledger_tool_name();
  DriveWorker worker;
  auto written = call_on(worker, stall_duration(stall), [entry]() -> std::string {
    if (auto done = append_attempt(entry); !done) return done.error();
    return {};
  });
  std::string why;
  if (!written)
    why = fmt::format("the logs folder {} did not answer", display_path(logs_dir()));
  else
    why = *written;
  if (!why.empty())
    ui.log(Style::warn, fmt::format("  this attempt is not in this computer's records ({}): a retry will not take up "
                                    "what it leaves",
                                    why));
}

// Removes what unfinished attempts left in the roll folders, each on its
// drive's worker, once the card files found there are proven the card's:
// the folder's record of attempts names this attempt first, so that what
// it leaves there, from the first byte on, is its own. Returns what ends
// the job.
Problem clear_unfinished(const OffloadPlan& plan, const JobOptions& options, const std::string& started,
                         std::uint64_t stall, Ui& ui, KeptProof& proof) {
  if (auto m = prove_kept_files(plan, options.hash, stall, ui, proof)) return m;
  // The card's names take as much memory again as its listing: they are
  // gathered only when there is an attempt to clear.
  if (plan.retry_clears.empty()) return std::nullopt;
  auto names = std::make_shared<const AttemptNames>(attempt_names(plan.scan, options.roll));
  for (std::size_t k = 0; k < plan.retry_clears.size(); ++k) {
    const fs::path& folder = plan.retry_clears[k];
    const RetryRecords records = k < plan.retry_records.size() ? plan.retry_records[k] : RetryRecords{};
    auto owner = std::find_if(plan.dests.begin(), plan.dests.end(),
                              [&](const DestRef& d) { return d->roll_dir == folder; });
    if (owner == plan.dests.end()) continue;
    if (records.keep)
      ui.log(Style::warn, fmt::format("  {}: its report set and ASC MHL history hold what no record of ours names; "
                                      "they stay as they are, and the copy is finished beside them",
                                      display_path(folder)));
    if (records.pieces || !records.keep)
      ui.log(Style::warn, fmt::format("  clearing the unfinished attempt at {}", display_path(folder)));
    const AttemptRecord record = attempt_record(options, plan, **owner, started);
    // The clearing is flushed before anything is copied.
    auto cleared = call_on((*owner)->worker, stall_duration(stall), [folder, names, records, record]() -> std::string {
      if (auto noted = add_attempt_record(folder, record); !noted) return noted.error();
      if (auto gone = clear_attempt(folder, *names, records); !gone) return gone.error();
      return {};
    });
    if (!cleared && cleared.error() == DriveWait::stopped) return stop_message("stopped");
    std::string why;
    if (!cleared)
      why = fmt::format("the drive stopped responding for {}s. Disconnected or failing?", stall);
    else
      why = *cleared;
    if (!why.empty()) return fmt::format("cannot clear {}: {}", display_path(folder), why);
  }
  return std::nullopt;
}

bool any_alive(const OffloadPlan& plan) {
  return std::any_of(plan.dests.begin(), plan.dests.end(), [](const DestRef& d) { return dest_ok(*d); });
}

// Every roll folder, all drives at once, each with this attempt in its
// record of attempts; a drive that cannot make its own fails. Returns what
// ends the job.
Problem make_roll_folders(const OffloadPlan& plan, const JobOptions& options, const std::string& started,
                          std::uint64_t stall, Ui& ui) {
  // Each folder names this attempt before its first byte.
  auto made = call_on_each(plan.dests, stall_duration(stall), [&](const DestRef& d) {
    return [roll = d->roll_dir, record = attempt_record(options, plan, *d, started)]() -> std::expected<void, std::string> {
      if (auto made = make_roll_folder(roll); !made) return made;
      return add_attempt_record(roll, record);
    };
  });
  for (std::size_t i = 0; i < plan.dests.size(); ++i) {
    Dest& dest = *plan.dests[i];
    if (made[i] && !*made[i]) fail_dest(dest, made[i]->error(), ui);
    if (!made[i] && made[i].error() == DriveWait::stopped) return stop_message("stopped");
    if (!made[i]) fail_dest(dest, stalled_writing(dest, stall, display_path(dest.roll_dir)), ui);
  }
  if (!any_alive(plan)) return std::string("could not make a folder on any destination.");
  return std::nullopt;
}

// One read of the card to every live drive, into `digests`. The files are
// copied in batches: each batch is flushed to every drive at once before
// its copies take their final names, while the next batch is copied; the
// last is waited for. Before each file the card is looked at
// on its worker (gone or another device ends the job) and each drive on its
// own (gone or another device fails it), as part of the file's reading and
// writing. Returns what ends the job.
Problem copy_files(const JobOptions& options, const OffloadPlan& plan, DigestList& digests,
                   const ProgressRef& progress, const UiRef& ui, const std::vector<bool>* settled,
                   const KeptProof& proof) {
  const auto& all = plan.scan.files;
  // A file proven on every drive is neither read nor written again; its
  // digest is the proof's. The rest are copied in their order, as a list of
  // their own, so that the card reads ahead only what is copied.
  std::vector<FileEntry> some;
  std::vector<std::size_t> at;  // position in `all` of each of `some`
  if (settled) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if ((*settled)[i]) {
        digests.set(i, proof.card.at(std::string(all[i].path)));
        progress->add(static_cast<std::uint64_t>(all[i].size));
      } else {
        some.push_back(all[i]);
        at.push_back(i);
      }
    }
  }
  const auto& files = settled ? some : all;
  auto place = [&](std::size_t k) { return settled ? at[k] : k; };
  CopyBatch batch(plan.dests, ui, plan.card_device_id);
  auto end_copy = [&](const std::string& reason) {
    // Copies that are complete keep what they hold: when the card fails,
    // the batch so far is flushed and named, as if each had been on its
    // own. A stop ends at once and leaves them under their partial names.
    if (reason != "stopped") (void)batch.finish();
    progress->finish();
    return stop_message(reason);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& file = files[i];
    if (!batch.fits(static_cast<std::uint64_t>(file.size))) {
      if (auto done = batch.finish_behind(); !done) return end_copy(done.error());
    }
    progress->set_item(std::string(file.path), place(i) + 1, all.size());
    if (!any_alive(plan)) return end_copy("every destination failed");
    if (cancel_requested.load()) return end_copy("stopped");
    auto digest = batch.copy(plan.source, files, i, options.hash, progress);
    if (!digest) return end_copy(digest.error());
    digests.set(place(i), *digest);
    if (batch.full()) {
      if (auto done = batch.finish_behind(); !done) return end_copy(done.error());
    }
  }
  if (auto done = batch.finish(); !done) return end_copy(done.error());
  return std::nullopt;
}

// Every folder of a copy whose entries the offload made or changed, deepest
// first: the card's folders (and those of its files) in the roll folder,
// then the roll folder and the folders above it up to the destination.
std::vector<fs::path> folders_to_flush(const OffloadPlan& plan, const fs::path& roll) {
  std::set<std::string> rels(plan.scan.folders.begin(), plan.scan.folders.end());
  for (const auto& f : plan.scan.files)
    for (auto slash = f.path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = f.path.rfind('/', slash - 1)) {
      if (!rels.emplace(f.path.substr(0, slash)).second) break;
    }
  rels.erase("");
  std::vector<std::string> inner(rels.begin(), rels.end());
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(inner.begin(), inner.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  std::vector<fs::path> out;
  for (const auto& rel : inner) out.push_back(roll / rel);
  // destination / project / date / roll
  fs::path up = roll;
  for (int level = 0; level < 4 && !up.empty(); ++level) {
    out.push_back(up);
    if (up == up.parent_path()) break;
    up = up.parent_path();
  }
  return out;
}

// The card's folders, with their times, on every live copy, each drive on
// its own worker; then every folder the copy made or changed is flushed
// where the drive's own flush does not reach it. A drive fails with the
// first folder it could not make or flush (it goes on with the others).
// Returns what ends the job.
Problem copy_card_folders(const OffloadPlan& plan, std::uint64_t stall, Ui& ui) {
  struct CardFolders {
    std::vector<std::string> list;
    decltype(plan.scan.folder_mtimes) times;
  };
  auto card_folders = std::make_shared<const CardFolders>(CardFolders{plan.scan.folders, plan.scan.folder_mtimes});
  DestList live;
  for (const auto& dest : plan.dests)
    if (dest_ok(*dest)) live.push_back(dest);
  auto foldered = call_on_each(live, stall_duration(stall), [&](const DestRef& d) {
    return [roll = d->roll_dir, card_folders, flush = folders_to_flush(plan, d->roll_dir)] {
      std::optional<std::string> first_problem;
      const auto& folders = card_folders->list;
      for (const auto& rel : folders) {
        auto made = make_dirs(rel.empty() ? roll : roll / rel);
        if (!made && !first_problem) first_problem = made.error();
      }
      if (!folders.empty() && !card_folders->times.empty()) {
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
          auto t = card_folders->times.find(*it);
          if (t == card_folders->times.end()) continue;
          set_times(it->empty() ? roll : roll / *it, t->second.secs, t->second.nanos);
        }
      }
      if (!first_problem) first_problem = flush_folders(flush);
      return first_problem;
    };
  });
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (foldered[i]) {
      if (*foldered[i]) fail_dest(*live[i], **foldered[i], ui);
      continue;
    }
    if (foldered[i].error() == DriveWait::stopped) return stop_message("stopped");
    fail_dest(*live[i], stalled_writing(*live[i], stall, display_path(live[i]->roll_dir)), ui);
  }
  return std::nullopt;
}

}  // namespace

std::expected<OffloadOutcome, std::string> execute_offload(const JobOptions& options,
                                                           OffloadPlan plan_in, const UiRef& ui) {
  // The plan, with the card's scan, is shared with the drives' workers,
  // which may outlive the job when a drive stops answering; nothing of it
  // is copied for them. Every call on a drive runs on that drive's worker
  // (the card has its own), waited for with the stall limit and the stop
  // flag.
  plan_in.attempt = new_attempt_id();
  auto shared_plan = std::make_shared<const OffloadPlan>(std::move(plan_in));
  const OffloadPlan& plan = *shared_plan;
  release_free_memory();  // what the preflight built for every file and dropped
  auto progress = std::make_shared<Progress>(ui);
  const auto& files = plan.scan.files;
  ui->event(ev::Scanned{files.size(), plan.bytes, camera_label(file_path_list(files)),
                        plan.scan.skipped.size(), job_warnings(plan)});
  const std::uint64_t stall = stall_secs();

  // This computer's record of the attempt comes before anything is written
  // to a drive, and each roll folder's before its first byte.
  const std::string attempt_started = format_rfc3339(local_now());
  record_attempt(options, plan, attempt_started, stall, *ui);
  KeptProof proof;
  if (auto m = clear_unfinished(plan, options, attempt_started, stall, *ui, proof)) return std::unexpected(*m);
  const auto settled = settled_files(plan, proof);
  LocalTime started = local_now();
  if (auto m = make_roll_folders(plan, options, attempt_started, stall, *ui)) return std::unexpected(*m);

  ui->event(ev::Phase{"copy"});
  ui->log(Style::good, fmt::format("\nCOPY  {}, one read of the card to every drive",
                                   algorithm_display_name(options.hash)));
  progress->start_phase("copy  ", plan.bytes);
  auto digests = std::make_shared<DigestList>(options.hash, files.size());
  auto copy_start = std::chrono::steady_clock::now();
  if (auto m = copy_files(options, plan, *digests, progress, ui, settled.get(), proof)) return std::unexpected(*m);
  auto foldered = copy_card_folders(plan, stall, *ui);
  progress->finish();
  if (foldered) return std::unexpected(*foldered);
  double copy_secs = seconds_since(copy_start);

  std::vector<DestRef> alive;
  for (const auto& dest : plan.dests)
    if (dest_ok(*dest)) alive.push_back(dest);
  auto verify_start = std::chrono::steady_clock::now();
  VerifyResult verified =
      verify_phase(plan.source, plan.card_device_id,
                   std::shared_ptr<const ScanResult>(shared_plan, &shared_plan->scan), digests, alive,
                   options.hash, plan.bytes, progress, ui, settled);
  // A card that no longer matches its own history is not whole, however
  // well the copies hold what it has now.
  CardHistory history = hold_card_against_history(plan, *digests, options.hash, stall, progress, *ui);
  double verify_secs = seconds_since(verify_start);
  if (cancel_requested.load()) return std::unexpected(stop_message("stopped"));

  std::uint64_t locations = verified.dests.size() + 1;
  return finish_offload(options, shared_plan, ui, verified.card_problems, std::move(history), verified.dests,
                        std::move(verified.dest_problems), locations, digests, started, copy_secs,
                        verify_secs, verified.card_from_memory);
}

OffloadOutcome finish_offload(const JobOptions& options, std::shared_ptr<const OffloadPlan> shared_plan,
                              const UiRef& ui, const std::vector<std::string>& card_problems,
                              CardHistory history, const std::vector<DestRef>& verify_dests,
                              std::vector<std::vector<std::string>> dest_problems,
                              std::uint64_t verify_locations,
                              std::shared_ptr<const DigestList> digests, const LocalTime& started,
                              double copy_secs, double verify_secs,
                              std::optional<std::string> card_from_memory) {
  const OffloadPlan& plan = *shared_plan;
  const std::uint64_t stall = stall_secs();
  // A card file that could not be read again for its history is a card
  // read error, as one in the verify is.
  const bool card_ok = card_problems.empty() && history.unread.empty();
  OffloadReport report = job_record(options, plan, *digests);
  report.started = started;
  report.copy_seconds = copy_secs;
  report.verify_seconds = verify_secs;
  report.verify_locations = verify_locations;
  report.card_from_memory = std::move(card_from_memory);

  const bool card_whole = card_ok && history.problems.empty();
  std::vector<std::string> card_lines = card_problems;
  card_lines.insert(card_lines.end(), history.unread.begin(), history.unread.end());
  card_lines.insert(card_lines.end(), history.problems.begin(), history.problems.end());
  report.history_failed = std::move(history.failed);
  report.history_missing = std::move(history.missing);
  report.history_excluded = std::move(history.excluded);

  report.problems = judge_copies(shared_plan, card_lines, verify_dests, std::move(dest_problems), stall, *ui);
  release_free_memory();  // the copies' listings, held by the drives' threads
  report.warnings = job_warnings(plan);
  if (options.check_clips) check_clips(plan, ui, report);

  std::vector<DestRef> verified = passing_copies(plan, card_ok);
  report.result = verdict(card_whole, verified.size(), plan.dests.size());
  report.verified_drives = drives_holding(plan, verified);
  report.finished = local_now();
  report.camera = camera_label_for_files(report);

  ui->event(ev::Phase{"report"});
  write_report_sets(shared_plan, digests, stall, *ui, report, verified);
  report.result = verdict(card_whole, verified.size(), plan.dests.size());
  // Copies count by the drives they lie on, as the card's tile counts them.
  const std::uint64_t drives = drives_holding(plan, verified);
  report.verified_drives = drives;

  std::vector<std::string> verified_texts;
  for (const auto& dest : verified) verified_texts.push_back(display_path(dest->roll_dir));
  // The ledger counts a card's verified copies towards its safety over all
  // its offloads: copies of a card that no longer matches its own history
  // hold what it has now, but never make it safe to format.
  std::optional<fs::path> report_path =
      card_whole ? log_offload(options, shared_plan, digests, report, verified_texts, drives)
                 : log_offload(options, shared_plan, digests, report, {}, 0);
  if (report_path && report.result == "PASS") let_go_of_attempts(plan, options.roll, stall);

  ui->log(Style::plain, "");
  log_text_report(*ui, report);
  const bool safe = report.result == "PASS" && drives >= options.min_copies;
  const std::string message =
      summary_message(options, report.result, verified, drives, safe, report.card_from_memory);
  std::string rule(64, '#');
  ui->log(report.result == "PASS" ? Style::good : Style::bad, fmt::format("{}\n  {}\n{}\n", rule, message, rule));

  ev::Done done;
  done.result = report.result;
  done.safe = safe;
  done.verified = verified_texts;
  done.message = message;
  if (report_path) done.report = display_path(*report_path);
  done.files = plan.scan.files.size();
  done.bytes = plan.bytes;
  done.copy_secs = copy_secs;
  done.verify_secs = verify_secs;
  done.hash = std::string(algorithm_display_name(options.hash));
  done.warnings = report.warnings;
  ui->event(done);

  OffloadOutcome outcome;
  outcome.message = message;
  outcome.verified = verified_texts;
  outcome.report_path = report_path;
  outcome.failed = report.result == "PASS" ? 0 : 1;
  outcome.safe = safe;
  return outcome;
}

}  // namespace tirn
