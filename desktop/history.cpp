/*
 * Builds the offload history and the day report from the entries read_ledger returns.
 * ledger_history adds a drive count to each entry that carries a fingerprint and returns the list
 * newest first. write_day_report narrows the ledger to one day with day_entries, renders that day
 * twice through day_report_csv and day_report_html, writes both files into the logs folder, then
 * opens the HTML file if given a way to. The small helpers read integers, results and times out of
 * loosely typed JSON, so a missing or odd field yields 0 or an empty text rather than an error.
 */
#include "history.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "card_match.h"
#include "fsio.h"
#include "ledger.h"
#include "report.h"
#include "util.h"

namespace tirn {

namespace {

// The version text the HTML report's subtitle shows after the program name.
constexpr std::string_view kVersion = "2.1.1";

// A JSON integer within the signed 64-bit range, else 0.
std::int64_t entry_int(const nlohmann::json& entry, const char* key) {
  // Anything that is not an in-range integer yields 0: a non-object entry, a missing key, a float,
  // a string, or an unsigned value above the signed maximum, so 18446744073709551615 counts as 0
  // rather than wrapping to -1.
  if (!entry.is_object()) return 0;
  auto it = entry.find(key);
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// Only the exact result text "PASS" counts as passed; any other text, an empty one included, makes
// the entry a failure in the report.
bool passed(const nlohmann::json& entry) { return entry_result(entry) == "PASS"; }


// True for a UTF-8 continuation byte (bit pattern 10xxxxxx), a byte that cannot begin a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

nlohmann::json ledger_history() {
  auto entries = read_ledger();
  // Each offload of a card that names it gets "card_drives": the drives
  // that held verified copies of that card once this offload was done,
  // over it and the card's earlier offloads, and never fewer than one of
  // them proved. Every copy's drive is asked about once per call, all at
  // once, within the stall limit: a drive that stopped answering holds up
  // the window no longer.
  std::vector<CardCopy> distinct;
  // Keyed by roll folder and mount, so a copy that several offloads of a card report is stored
  // once in `distinct` and asked about once; copies_of[i] holds entry i's indexes into `distinct`.
  std::map<std::pair<std::string, std::string>, std::size_t> index_of;
  std::vector<std::vector<std::size_t>> copies_of(entries.size());
  // Marks the entries with a fingerprint; only these get "card_drives", and the rest are left as
  // read.
  std::vector<bool> counted(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string fingerprint = entry_text(entries[i], "fingerprint");
    if (fingerprint.empty()) continue;
    const std::string legacy = entry_text(entries[i], "legacy_fingerprint");
    for (auto& c : card_copies(entries, fingerprint, legacy, &entries[i])) {
      auto [at, fresh] = index_of.try_emplace({c.roll_dir, c.mount}, distinct.size());
      copies_of[i].push_back(at->second);
      if (fresh) distinct.push_back(std::move(c));
    }
    counted[i] = true;
  }
  // One lookup for all distinct copies together; keys_of lines up with `distinct`.
  const auto keys_of = copies_drive_keys(distinct, nullptr);
  std::vector<std::size_t> drives(entries.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!counted[i]) continue;
    std::vector<DriveKeys> keys;
    for (std::size_t c : copies_of[i]) keys.push_back(keys_of[c]);
    // Keeps the larger of the drives counted from the copies' keys and what proven_drives reports
    // from the ledger, so the value never drops below the proven count.
    drives[i] = std::max(count_drives(keys), proven_drives(entries, entry_text(entries[i], "fingerprint"),
                                                           entry_text(entries[i], "legacy_fingerprint"), &entries[i]));
  }
  // Written only after every count is known, so each proven_drives call above reads the entries
  // without any "card_drives" added.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (counted[i]) entries[i]["card_drives"] = static_cast<std::uint64_t>(drives[i]);
  // The ledger lists the entry appended first at the front; reversing puts the one appended last
  // first.
  std::reverse(entries.begin(), entries.end());
  nlohmann::json out = nlohmann::json::array();
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

std::vector<nlohmann::json> day_entries(const std::vector<nlohmann::json>& entries,
                                        std::string_view day) {
  std::vector<nlohmann::json> out;
  // The day names the report files: a text that could leave "day-reports"
  // is no day of any entry.
  if (day.find('/') != std::string_view::npos || day.find('\0') != std::string_view::npos) {
    return out;
  }
  for (const auto& entry : entries) {
    // A match is a prefix of "end_local" or an exact "date"; an empty `day` is a prefix of every
    // text and so selects every entry.
    bool belongs = entry_end_local(entry).starts_with(day);
    if (!belongs && entry.is_object()) {
      auto it = entry.find("date");
      belongs = it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == day;
    }
    if (belongs) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> entry_projects(const std::vector<nlohmann::json>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(entry_project(e));
  return out;
}

std::vector<std::string> drop_listed(const std::vector<std::string>& items,
                                     const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // A linear search per item; the report uses it to find the destinations that are not among an
    // entry's verified copies.
    if (std::find(listed.begin(), listed.end(), item) == listed.end()) out.push_back(item);
  }
  return out;
}

std::string html_item_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += fmt::format("<div>{}</div>", escape_xml(item));
  return out;
}

std::string html_failed_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    out += fmt::format("<div class=\"x\">FAILED {}</div>", escape_xml(item));
  }
  return out;
}

std::string done_time(std::string_view end_local) {
  // The hour and minute sit at bytes 11 to 15, so a text shorter than 16 bytes gives "".
  if (end_local.size() < 16) return {};
  // If the cut would begin or end inside a multi-byte UTF-8 character, "" is returned instead of a
  // broken character.
  if (is_continuation(end_local[11])) return {};
  if (end_local.size() > 16 && is_continuation(end_local[16])) return {};
  return std::string(end_local.substr(11, 5));
}

std::string day_report_csv(const std::vector<nlohmann::json>& entries) {
  // Nine columns; the end time and the result go in as they are, the text fields through
  // csv_escape, and the copies joined with " | " into one escaped cell.
  std::string csv = "finished,project,roll,result,files,bytes,verified_copies,camera,copies\n";
  for (const auto& e : entries) {
    const auto copies = verified_copies(e);
    csv += fmt::format("{},{},{},{},{},{},{},{},{}\n", entry_end_local(e),
                       csv_escape(entry_project(e)), csv_escape(entry_roll(e)), entry_result(e),
                       entry_int(e, "files"), entry_int(e, "bytes"), copies.size(),
                       csv_escape(entry_text(e, "camera")), csv_escape(fmt::to_string(fmt::join(copies, " | "))));
  }
  return csv;
}

std::string day_report_html(const std::vector<nlohmann::json>& entries, std::string_view day,
                            std::string_view host, std::string_view generated) {
  // Day totals; sizes and counts come through entry_int, so a missing or odd field adds 0.
  std::int64_t total = 0;
  std::int64_t files = 0;
  std::size_t failures = 0;
  std::string rows;
  for (const auto& e : entries) {
    total += entry_int(e, "bytes");
    files += entry_int(e, "files");
    const bool ok = passed(e);
    if (!ok) ++failures;
    const auto copies = verified_copies(e);
    // The destinations an entry had that are not among its verified copies, shown as red FAILED
    // lines under the copies.
    const auto failed = drop_listed(entry_strings(e, "dests"), copies);
    rows += fmt::format(
        "<tr class=\"{}\"><td>{}</td><td><b>{}</b><br><span>{}</span></td><td>{}</td>"
        "<td>{} files<br><span>{}</span></td><td>{}{}</td><td class=\"r\">{}</td></tr>",
        ok ? "ok" : "bad", escape_xml(done_time(entry_end_local(e))), escape_xml(entry_roll(e)),
        escape_xml(entry_project(e)), escape_xml(entry_text(e, "camera")), entry_int(e, "files"),
        human_size(entry_int(e, "bytes")), html_item_list(copies), html_failed_list(failed),
        ok ? fmt::format("{} verified", copies.size()) : std::string("FAIL"));
  }

  // Runs of one project collapse into one name; no sorting.
  std::vector<std::string> projects;
  for (auto& p : entry_projects(entries)) {
    // Only neighbours merge: projects A, A, B, A give "A, B, A".
    if (projects.empty() || projects.back() != p) projects.push_back(std::move(p));
  }

  const std::string host_text = escape_xml(host);
  const std::vector<std::string> lines = {
      fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>Tirn DIT day report "
                  "{}</title><style>",
                  day),
      "@page { size: A4 landscape; margin: 14mm }",
      "body { font: 13px/1.45 -apple-system, \"Segoe UI\", Helvetica, Arial, sans-serif; color: "
      "#141414; margin: 32px; }",
      "h1 { font-size: 26px; margin: 0 0 4px; font-weight: 600; letter-spacing: -0.01em }",
      ".sub { color: #666; margin-bottom: 22px }",
      ".k { display: flex; gap: 32px; margin: 0 0 22px; } .k div b { display: block; font-size: "
      "22px }",
      "table { width: 100%; border-collapse: collapse } th { text-align: left; font-size: 11px; "
      "text-transform: uppercase; letter-spacing: .06em; color: #666; border-bottom: 2px solid "
      "#141414; padding: 6px 8px }",
      "td { padding: 8px; border-bottom: 1px solid #ddd; vertical-align: top } td span { color: "
      "#666 } .r { text-align: right; font-weight: 600 }",
      "tr.bad td { background: #ffe9e4 } tr.bad .r, .x { color: #c41f00 }",
      ".foot { margin-top: 24px; color: #666; font-size: 11px }",
      ".print { position: fixed; top: 24px; right: 32px; font: inherit; padding: 8px 16px; "
      "border: 0; background: #FF2800; color: #141414; font-weight: 600; cursor: pointer }",
      "@media print { .print { display: none } body { margin: 0 } }",
      "</style></head><body><button class=\"print\" onclick=\"print()\">Save as PDF</button>",
      fmt::format("<h1>Offload report, {}</h1><div class=\"sub\">{} \u00b7 {} \u00b7 Tirn DIT "
                  "{}</div>",
                  day, escape_xml(fmt::to_string(fmt::join(projects, ", "))), host_text, kVersion),
      fmt::format("<div class=\"k\"><div><b>{}</b>cards</div><div><b>{}</b>total</div><div><b>{}"
                  "</b>files</div><div><b>{}</b>{}</div></div>",
                  entries.size(), human_size(total), files, failures,
                  failures == 1 ? "failure" : "failures"),
      fmt::format("<table><tr><th>Done</th><th>Roll</th><th>Camera</th><th>Size</th><th>Copies</"
                  "th><th class=\"r\">Result</th></tr>{}</table>",
                  rows),
      fmt::format("<div class=\"foot\">Every card was hashed while copying, then the card and "
                  "every copy were re-read from disk and compared. Each copy carries an ASC MHL "
                  "v2. Generated {} on {}.</div>",
                  generated, host_text),
      "</body></html>",
  };
  // Joined with line feeds, so the document ends without one.
  return fmt::to_string(fmt::join(lines, "\n"));
}

std::expected<std::string, std::string> write_day_report(std::string_view day,
                                                         const OpenWith& open) {
  const auto entries = day_entries(read_ledger(), day);
  // Checked before the folder is made, so a day without offloads creates nothing.
  if (entries.empty()) return std::unexpected(fmt::format("no offloads on {}", day));

  const auto folder = logs_dir() / "day-reports";
  if (auto made = make_dirs(folder); !made) return std::unexpected(std::move(made.error()));

  const std::string csv = day_report_csv(entries);
  const std::string html =
      day_report_html(entries, day, host_name(), format_local_time(local_now()));

  const std::string day_text(day);
  const auto html_path = folder / fmt::format("tirn-dit_{}.html", day_text);
  const auto csv_path = folder / fmt::format("tirn-dit_{}.csv", day_text);
  // The HTML page is written before the CSV; if the CSV write fails, the page already written
  // stays and its error text is returned.
  if (auto w = write_atomic(html_path, html); !w) return std::unexpected(std::move(w.error()));
  if (auto w = write_atomic(csv_path, csv); !w) return std::unexpected(std::move(w.error()));

  const std::string shown = display_path(html_path);
  // An empty OpenWith skips the opening; the display path is returned either way.
  if (open) open(shown);
  return shown;
}

}  // namespace tirn
