/*
 * Keeps the page files brotli-compressed and turns a request path into a served asset with its
 * content type and, for HTML, a content security policy. embedded() copies the build's rows and
 * hashes each of the shell's page interface scripts as a global hash. get() scans the rows and
 * decompresses on each hit. serve_asset() falls back to the page document, then appends a
 * script-src directive of 'self' plus the hashes from policy_hashes().
 */
#include "assets.h"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include "asset_rows.h"

namespace tirn::config {

AssetTable::AssetTable(std::vector<Row> rows, std::vector<std::string> global_hashes,
                       std::map<std::string, std::vector<std::string>> document_hashes)
    : rows_(std::move(rows)),
      global_hashes_(std::move(global_hashes)),
      document_hashes_(std::move(document_hashes)) {}

AssetTable AssetTable::embedded() {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < gen::asset_row_count; ++i) {
    const auto& r = gen::asset_rows[i];
    // The bytes are copied into a std::string, which can hold zero bytes, and stay compressed
    // until get decodes them.
    rows.push_back({r.path, std::string(reinterpret_cast<const char*>(r.data), r.size)});
  }
  std::vector<std::string> hashes;
  // These hashes join every HTML policy, so the shell's inline scripts may run under script-src.
  for (const auto& script : shell::page_interface_scripts()) hashes.push_back(script_hash(script));
  // The page document has no inline script and no style element.
  return AssetTable(std::move(rows), std::move(hashes), {{"/index.html", {}}});
}

namespace {
// Decodes a whole stream in 64 KiB chunks while the decoder reports its output buffer full.
// Nothing is returned if the decoder cannot be created, the stream is malformed or truncated, or
// input bytes remain after its end.
std::optional<std::string> brotli_decode(const std::string& in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  std::size_t avail_in = in.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  BrotliDecoderResult res = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buf[65536];
  while (res == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    res = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // sizeof buf - avail_out is what this round wrote: with 1000 bytes left free, 65536 - 1000 =
    // 64536.
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (res != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}
}  // namespace

std::optional<std::string> AssetTable::get(const std::string& path) const {
  for (const auto& r : rows_) {
    // The first row with an exactly equal path decides; if it fails to decode, later rows with the
    // same path are not tried.
    if (r.path == path) return brotli_decode(r.compressed);
  }
  return std::nullopt;
}

std::vector<std::string> AssetTable::policy_hashes(const std::string& path) const {
  std::vector<std::string> out = global_hashes_;
  if (auto it = document_hashes_.find(path); it != document_hashes_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::string script_hash(const std::string& script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 needs 4 characters per 3 bytes, rounded up, plus the terminating zero EVP_EncodeBlock
  // writes; a 32-byte SHA-256 digest gives 44 characters.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string content_type_of(const std::string& path) {
  // Case-sensitive suffix test, so "/A.HTML" falls through to application/octet-stream.
  auto ends = [&](const char* e) {
    const std::string s = e;
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js")) return "text/javascript";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

std::expected<shell::Asset, std::string> serve_asset(const AssetTable& table, const std::string& policy,
                                                     const std::string& path) {
  // Any path with no decodable row, such as "/settings", is answered with index.html, typed by the
  // name actually served.
  std::string name = (path.empty() || path == "/") ? "/index.html" : path;
  std::optional<std::string> bytes = table.get(name);
  if (!bytes) {
    name = "/index.html";
    bytes = table.get(name);
    if (!bytes) return std::unexpected(std::string("the page document index.html is missing or damaged"));
  }
  shell::Asset asset;
  asset.bytes = std::move(*bytes);
  asset.content_type = content_type_of(name);
  if (asset.content_type == "text/html") {
    // A policy P with hashes h1 and h2 becomes "P; script-src 'self' h1 h2".
    std::string csp = policy + "; script-src 'self'";
    for (const auto& h : table.policy_hashes(name)) csp += " " + h;
    asset.csp = std::move(csp);
  }
  return asset;
}

}  // namespace tirn::config
