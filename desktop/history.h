// Looking back over the ledger: the history of every offload, newest first,
// and the day report (a printable HTML page and a CSV table of one day).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tirn {

// Every ledger entry, the entry appended last first. An entry with a card
// fingerprint also carries "card_drives": how many physical drives held
// verified copies of its card once it was done, over the card's offloads up
// to it. It looks at the copies' drives, so it runs on the blocking pool.
nlohmann::json ledger_history();

// The entries whose "end_local" begins with `day`, or whose "date" is
// exactly `day`, in ledger order. A day holding "/" or a NUL matches none.
std::vector<nlohmann::json> day_entries(const std::vector<nlohmann::json>& entries,
                                        std::string_view day);

// The "project" text of every entry, "" for an entry without one.
std::vector<std::string> entry_projects(const std::vector<nlohmann::json>& entries);

// The texts of `items` that equal none of `listed`, in order, repeats kept.
std::vector<std::string> drop_listed(const std::vector<std::string>& items,
                                     const std::vector<std::string>& listed);

// "<div>{}</div>" per item, escaped, joined with nothing between.
std::string html_item_list(const std::vector<std::string>& items);
// "<div class=\"x\">FAILED {}</div>" per item, escaped.
std::string html_failed_list(const std::vector<std::string>& items);

// The hour and minute of an "end_local" text ("HH:MM"), or "".
std::string done_time(std::string_view end_local);

// The CSV table of the day's entries (header and one line per entry).
std::string day_report_csv(const std::vector<nlohmann::json>& entries);

// The HTML document of the day's entries, without a final line feed.
std::string day_report_html(const std::vector<nlohmann::json>& entries, std::string_view day,
                            std::string_view host, std::string_view generated);

// Opens a file with the desktop's default program; its outcome is ignored.
using OpenWith = std::function<void(const std::string& path)>;

// The body of `day_report`: writes "day-reports/tirn-dit_{day}.html" and
// ".csv" in the logs folder, opens the HTML file and answers its display
// path; or "no offloads on {}", or the folder's or a file's error text.
std::expected<std::string, std::string> write_day_report(std::string_view day,
                                                         const OpenWith& open);

}  // namespace tirn
