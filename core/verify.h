// Checking and sealing folders that arrive later: a roll folder is re-read
// from disk against its ASC MHL history, its JSON record or a classic .mhl
// list; any folder can be sealed with a new ASC MHL generation.
//
// A check and a seal read the folder's drive, which may stop answering:
// each runs its work on a thread of its own and waits for it from the
// caller's thread (the shell's job thread), giving it up once the drive has
// been silent for longer than the stall limit (TIRN_DIT_STALL_SECS) or at a
// stop (the stop flag), and then ends with an error naming the drive or the
// stop. Work given up on writes nothing, and nothing more it says reaches
// the sink; a stop no longer ends a check or seal that has begun writing
// its generation. The sink is called from the work's threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hash.h"
#include "mhl.h"
#include "scan.h"
#include "ui.h"

namespace tirn {

// The result of checking one roll folder.
struct FolderCheck {
  std::vector<std::string> problems;  // every problem line, in order found
  std::string source;                 // what the folder was checked against
  std::uint64_t files = 0;            // reference entries checked
  std::uint64_t bytes = 0;            // sum of their recorded sizes
  bool failed = false;                // problems is not empty
};

// Checks one folder. Errors are returned as text (nothing hashed, nothing
// logged, but for a drive given up on and a stop, which come whenever they
// come); problems of single files are part of the FolderCheck. With
// `write_in_place` a folder checked against its own history, or against a
// record or classic list while it holds an "ascmhl" entry, gets an
// "in-place" generation recording the outcome.
std::expected<FolderCheck, std::string> verify_folder(std::string_view path, bool write_in_place,
                                                      const UiRef& sink);

// The files that the ASC MHL histories inside a scanned folder list and
// that the scan left out as system entries (a "desktop.ini" another tool
// hashed); a walk that keeps them takes them in.
std::set<std::string> history_listed_system_entries(const std::filesystem::path& root,
                                                    const ScanResult& scan);

// Relative paths of every folder at or below `rel` that holds a history.
void find_histories(const std::filesystem::path& root, const std::string& rel,
                    std::vector<std::string>& out);

// The same search, naming in `unlisted` every folder it could not look
// into (its relative path, "" for the root, and the cause): a history there
// would not be found.
void find_histories(const std::filesystem::path& root, const std::string& rel,
                    std::vector<std::string>& out,
                    std::vector<std::pair<std::string, std::string>>* unlisted);

// The record at `bytes` (the text of a "_tirndit.json"): its files, or no
// value when it is not an object with a "files" array. An element of
// "files" counts when it is an object whose "path" is a string and whose
// digest (under the record's "hash" key, else under "xxh64") is a string;
// its "size" when it is an integer a signed 64-bit number holds.
std::optional<ReferenceList> read_record(std::string_view bytes);
// The same of a record file, read as a stream a piece at a time, so that
// memory holds its entries and never its text, whatever its size. The
// error says why the file was not read: the system's text, or a refusal of
// what no real record holds (more than 4 GiB, a single value of more than
// 1 MiB, values nested more than 64 deep), ending "so it is not read".
std::expected<std::optional<ReferenceList>, std::string> read_record_file(
    const std::filesystem::path& path);

// The scan's folders without the history folders and what lies in them.
std::vector<std::string> generation_folders(const std::vector<std::string>& folders);

// True for a path from a list that must not be opened: absolute, with a
// ".." component, or holding a NUL byte.
bool unsafe_reference_path(std::string_view path);

// One ASC MHL history in or below a folder: the folder that holds it
// (relative, the empty text for the folder itself) and the files it lists,
// their paths taken under the outer folder.
struct FolderHistory {
  std::string folder;
  ReferenceList files;
  std::vector<std::string> folders;     // the folders it lists, under the outer folder
  std::vector<std::string> ignore;      // its newest generation's ignore patterns
  // Histories further down that it references and that are gone, as
  // problem lines ("Missing ASC MHL history at …").
  std::vector<std::string> missing;
};

// Every history in and below `root` that lists a generation, in the order
// `find_histories` finds them (the root's own first). Fails with the
// message of the first history that cannot be read.
std::expected<std::vector<FolderHistory>, std::string> histories_below(const std::filesystem::path& root);

// What a seal wrote.
struct Sealed {
  std::string generation;       // the new generation's file name
  std::uint64_t unmatched = 0;  // files the folder's histories list that no longer match them
  std::vector<std::string> gone;  // "Missing ASC MHL history at …": referenced histories that are gone
  // The gone histories, then the files that no longer match, each named
  // with what differs ("missing: x", ...).
  std::vector<std::string> problems;
};

// "1 file no longer matches the folder's ASC MHL history", "2 files no ...".
std::string unmatched_text(std::uint64_t unmatched);
// "1 ASC MHL history further down is gone", "2 ASC MHL histories further down are gone".
std::string gone_histories_text(std::uint64_t gone);

// Hashes every file of the folder and writes an "in-place" generation. The
// files that the folder's histories (its own and those further down) list
// are held against them: a file that no longer matches is "failed"; one
// that matches is "verified" when the folder's own history lists it, else
// "original", as is a file no history lists. A listed file that is gone is
// named and not listed again. Every file that no longer matches is named in
// a warning line. A history that cannot be proved is not sealed over.
std::expected<Sealed, std::string> seal_folder(std::string_view path, HashAlgorithm algorithm,
                                               const UiRef& sink);

}  // namespace tirn
