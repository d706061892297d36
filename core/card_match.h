// Whether a card that the ledger knows by its identity is the card that an
// earlier offload copied, and the questions about that offload's recorded
// copies that lead there.
//
// The identity reads file names, sizes and modification seconds only, and
// two cards can share all of them: two recorders of one model started
// together by timecode, two cameras of one model numbering their clips
// alike. So where a verified copy of the earlier offload can be read, the
// card's bytes are held against it before the card is called the same:
// every file of the card, each read whole when small, else at its start,
// its middle and its end, where cameras write what tells one recording from
// another. The windows share a budget of a few MiB over the whole card, so
// a card of a few small clips is compared whole and a card of hundreds of
// clips costs a few MiB from the card and from each copy read.
//
// A recorded copy is never the card itself: a ledger line may name the
// card's own folder (through "..", a link, or a folder on the card's disk),
// and a copy on the card goes when the card is formatted.
//
// A recorded copy's drive may have stopped answering. Every question about
// recorded copies runs on threads of its own and is waited for up to the
// stall limit (TIRN_DIT_STALL_SECS), all copies at once; a stop request,
// where the caller gives its flag, ends the wait at once. A copy that gives
// no answer counts as one that could not be read.
//
// Reads files of the card and of the copies; writes nothing. Safe to call
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel.h"
#include "copy.h"
#include "ledger.h"
#include "scan.h"

namespace tirn {

// ---------------------------------------------------------------------------
// Questions about recorded copies

// Runs ask(i) for every i < groups.size(): the questions of one group (those
// about one drive, as far as the caller can tell) one after another on a
// thread of their own, all groups at once. Waits until every question is
// answered, the stall limit has passed since the start, or `stop` (when not
// null) is set. Entry i is the answer to question i, or none when it did not
// come in time or `ask` threw. The threads given up on end whenever the call
// they are stuck in returns, and ask no further questions; so `ask` owns
// what it touches (captured by value or shared), never the caller's stack.
template <typename R>
std::vector<std::optional<R>> ask_within_stall(const std::vector<std::string>& groups,
                                               std::function<R(std::size_t)> ask,
                                               const std::atomic<bool>* stop) {
  std::vector<std::optional<R>> out(groups.size());
  if (groups.empty()) return out;
  auto channel = make_channel<std::pair<std::size_t, std::optional<R>>>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  std::map<std::string, std::vector<std::size_t>> by_group;
  for (std::size_t i = 0; i < groups.size(); ++i) by_group[groups[i]].push_back(i);
  for (auto& [group, questions] : by_group) {
    try {
      spawn_detached([questions = std::move(questions), ask, tx]() mutable {
        for (std::size_t i : questions) {
          // The caller has stopped waiting: its questions go unasked.
          if (!tx.connected()) return;
          std::optional<R> answer;
          try {
            answer = ask(i);
          } catch (...) {
          }
          if (!tx.send({i, std::move(answer)})) return;
        }
      });
    } catch (const std::system_error&) {
      // No thread: this group's questions go unanswered.
    }
  }
  tx.reset();
  const auto until = std::chrono::steady_clock::now() + stall_duration(stall_secs());
  for (std::size_t got = 0; got < groups.size();) {
    if (stop && stop->load()) break;
    const auto left = std::max<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(),
                                                         std::chrono::nanoseconds(0));
    std::optional<std::pair<std::size_t, std::optional<R>>> item;
    // Looks at the stop flag every fifth of a second.
    auto st = rx.recv_timeout(item, std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(200)));
    if (st == RecvStatus::value) {
      out[item->first] = std::move(item->second);
      ++got;
      continue;
    }
    if (st == RecvStatus::disconnected || left.count() == 0) break;
  }
  return out;
}

// The drive keys of each copy (copy_drive_keys), asked within the stall
// limit; a copy whose drive does not answer has what the ledger recorded of
// it, as a copy whose drive is not plugged in.
std::vector<DriveKeys> copies_drive_keys(const std::vector<CardCopy>& copies, const std::atomic<bool>* stop);

// The number of drives holding verified copies of the card, over all its
// offloads: those counted now (copies_drive_keys), and never fewer than one
// offload proved. The card's tile and the preflight count by it.
std::size_t card_drive_count(const std::vector<nlohmann::json>& entries, std::string_view fingerprint,
                             std::string_view legacy_fingerprint, const std::atomic<bool>* stop = nullptr);

// ---------------------------------------------------------------------------
// The card's bytes

// The bytes the card's sample reads: a budget over the whole card, spent on
// small files whole first.
inline constexpr std::int64_t kSampleBudget = std::int64_t{8} << 20;

// A byte range of one file.
struct Span {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// The card's bytes as read for the comparison: for every file of the card,
// in scan order, the ranges read and their digest.
struct CardSample {
  struct File {
    std::string path;
    std::int64_t size = 0;
    std::vector<Span> spans;
    std::string digest;  // XXH3-128 over the spans' bytes, in order
  };
  std::vector<File> files;
  std::int64_t read = 0;     // bytes read from the card
  std::int64_t largest = 0;  // the longest window of a file not read whole; 0: every file whole
};

// Which ranges of each file a sample of `budget` bytes reads, in the order
// of `files`: every file whole while the files still to be placed fit their
// share of what is left, smallest first; each larger file its first, middle
// and last window of a third of its share (at least 4 KiB, whole pages).
std::vector<std::vector<Span>> sample_spans(const std::vector<FileEntry>& files, std::int64_t budget);

// Reads the sample of every file of the card at `card` (its cache emptied
// first, so the bytes come from the card). Error: a file could not be read,
// or its size is no longer the scan's; the text names it.
std::expected<CardSample, std::string> read_card_sample(const std::filesystem::path& card,
                                                        const std::vector<FileEntry>& files,
                                                        std::int64_t budget = kSampleBudget);

// What the sample compared, for a sentence: "all 7 files whole", or "each of
// its 600 files at its start, middle and end (up to 8 KB each), small files
// whole".
std::string sample_words(const CardSample& sample);

// What the card's sample says about one copy.
enum class SampleMatch {
  same,        // every file of the card holds the copy's bytes where read
  differ,      // a file of the copy was read and holds other bytes (or has another size)
  unreadable,  // the copy, or some file of it, could not be read to tell
};

// Holds the sample against the roll folder `copy`, file by file in scan
// order (each file of the copy read once, from the drive). On `differ`,
// `differing` (when given) receives the card path of the first file that
// differs.
SampleMatch compare_sample(const CardSample& sample, const std::filesystem::path& copy,
                           std::string* differing = nullptr);

// ---------------------------------------------------------------------------
// Earlier offloads of the card

// How an earlier offload of a card's identity was matched.
enum class Likeness {
  bytes,    // the card's sample matches one of its verified copies
  listing,  // names, sizes and times only: none of its copies could be read
  other,    // a copy was read and its bytes differ: another card alike in listing
};

// One ledger entry of the card's identity (`same_card`) and how it matched.
struct KnownOffload {
  const nlohmann::json* entry = nullptr;  // points into the entries given
  Likeness likeness = Likeness::listing;
  std::string copy;       // the verified copy that matched or differed; "" for `listing`
  std::string differing;  // for `other`: the card file whose bytes differ there
  // The entry's verified copies that are copies: those that are the card
  // itself (its own folder, or on its drive) are left out.
  std::vector<std::string> copies;
};

// The card's earlier offloads in the ledger.
struct CardOffloads {
  std::vector<KnownOffload> known;  // every entry of the card's identity, in ledger order
  std::string compared;  // sample_words of the sample held against the copies; "" when none was read
};

// Every ledger entry of the card's identity, each judged by its verified
// copies in their order. A copy named by several entries is asked about
// once, every copy at once, and the card's bytes are read once. An entry
// that no copy matches but one differs from is another card; one without
// readable copies is matched by its listing only.
CardOffloads judge_offloads(const std::vector<nlohmann::json>& entries, const std::filesystem::path& card,
                            const std::vector<FileEntry>& files, std::string_view fingerprint,
                            std::string_view legacy_fingerprint, const std::atomic<bool>* stop = nullptr);

// The entries without those told apart as another card, each entry of the
// card left with only its copies that are not the card itself: what counts
// as this card's history for its copies and drives.
std::vector<nlohmann::json> card_history(const std::vector<nlohmann::json>& entries, const CardOffloads& judged);

}  // namespace tirn
