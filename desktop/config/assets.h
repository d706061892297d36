// The page files built into the program, and how a request for one is
// answered.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace tirn::config {

class AssetTable {
 public:
  struct Row {
    std::string path;        // absolute, "/index.html"
    std::string compressed;  // brotli
  };

  AssetTable() = default;
  AssetTable(std::vector<Row> rows, std::vector<std::string> global_hashes,
             std::map<std::string, std::vector<std::string>> document_hashes);
  // The rows embedded at build time, with the hashes of the shell's scripts.
  static AssetTable embedded();

  // The decompressed bytes of the row named exactly `path`; nothing when no
  // row has that path or its data does not decompress. Never cached.
  std::optional<std::string> get(const std::string& path) const;
  const std::vector<Row>& rows() const { return rows_; }
  // The global hashes, then those of the document (policy source form).
  std::vector<std::string> policy_hashes(const std::string& path) const;

 private:
  std::vector<Row> rows_;
  std::vector<std::string> global_hashes_;
  std::map<std::string, std::vector<std::string>> document_hashes_;
};

// "'sha256-BASE64'" of a script's text.
std::string script_hash(const std::string& script);

// The content type of a page file by its name.
std::string content_type_of(const std::string& path);

// Answers a request path (decoded; query and fragment already cut): the row
// it names, the page document for "/", "" and every unknown path; HTML with
// the policy plus "script-src 'self'" and the document's hashes.
std::expected<shell::Asset, std::string> serve_asset(const AssetTable& table, const std::string& policy,
                                                     const std::string& path);

}  // namespace tirn::config
