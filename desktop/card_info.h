// Card information for the page: what a card holds, who it is, and what the
// ledger on this computer knows of its earlier offloads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tirn {

// One `CardOffload` per ledger entry of this card (by either identity),
// whatever its result, in ledger order.
nlohmann::json card_offloads(std::vector<nlohmann::json> entries, std::string_view fingerprint,
                             std::string_view legacy_fingerprint);

// Every verified copy named by the offloads, once each, in order of first
// appearance.
nlohmann::json distinct_copies(const nlohmann::json& offloads);

// The body of `card_info`: scans the card (a leading "~" allowed) and
// answers the `CardInfo` object, or the scan's error text. "drives" is the
// number of physical drives holding the card's verified copies: the count
// that decides whether it is safe to format. "matched" says how the card's
// earlier offloads were known: "bytes" when the card's bytes match a
// verified copy where compared (card_match.h), "listing" when only names,
// sizes and times could be held against them, null without any; each
// offload has its own "matched". Offloads whose copies hold other bytes were
// of another card and are left out, and so are copies that are the card
// itself. A recorded copy whose drive does not answer within the stall
// limit counts as unreadable.
std::expected<nlohmann::json, std::string> read_card_info(std::string_view mount);

}  // namespace tirn
