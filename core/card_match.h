// Whether a card that the ledger knows by its identity is the card that an
// earlier offload copied. The identity reads file names, sizes and
// modification seconds only, and two cards can share all of them: two
// recorders of one model started together by timecode, two cameras of one
// model numbering their clips alike. So where a verified copy of the earlier
// offload can be read, a sample of the card's bytes is held against it
// before the card is called the same.
//
// Reads a few files of the card and of each copy it compares with; writes
// nothing. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scan.h"

namespace tirn {

// What a sample of a card's bytes says about one copy.
enum class SampleMatch {
  same,        // every sampled byte equals the copy's
  differ,      // the copy was read and holds other bytes (or another size)
  unreadable,  // the copy, or the card, could not be read to tell
};

// Holds a sample of the card's files against the copy in the roll folder
// `copy`: up to 4 files that hold bytes (the largest ones), each read whole
// when small, else its first, middle and last 768 KiB.
SampleMatch compare_sample(const std::filesystem::path& card, const std::vector<FileEntry>& files,
                           const std::filesystem::path& copy);

// How an earlier offload of a card's identity was matched.
enum class Likeness {
  bytes,    // a sample of the card's bytes matches one of its verified copies
  listing,  // names, sizes and times only: none of its copies could be read
  other,    // a copy was read and its bytes differ: another card alike in listing
};

// One ledger entry of the card's identity (`same_card`) and how it matched.
struct KnownOffload {
  const nlohmann::json* entry = nullptr;  // points into the entries given
  Likeness likeness = Likeness::listing;
  std::string copy;  // the verified copy that matched or differed; "" for `listing`
};

// Every ledger entry of the card's identity, in ledger order, each judged
// by its verified copies in their order; a copy named by several entries is
// read once. An entry that no copy matches but one differs from is another
// card; one without readable copies is matched by its listing only. A copy
// that gives no answer within the stall limit counts as unreadable.
std::vector<KnownOffload> judge_offloads(const std::vector<nlohmann::json>& entries,
                                         const std::filesystem::path& card, const std::vector<FileEntry>& files,
                                         std::string_view fingerprint, std::string_view legacy_fingerprint);

// The entries without those told apart as another card: what counts as
// this card's history for its copies and drives.
std::vector<nlohmann::json> without_other_cards(const std::vector<nlohmann::json>& entries,
                                                const std::vector<KnownOffload>& judged);

}  // namespace tirn
