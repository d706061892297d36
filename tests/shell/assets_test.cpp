// The embedded page files and their answers: paths, fallbacks, types, the
// policy header of the document, identical bytes on every request.
#include "assets.h"

#include <gtest/gtest.h>

#include "app_context.h"
#include "dispatch.h"

namespace tirn {
namespace {

using config::AssetTable;
using config::serve_asset;

// Computed once when the test binary loads; every serve_asset call below gets it as the base
// policy.
const std::string kPolicy = config::content_security_policy();

TEST(Assets, PolicyText) {
  EXPECT_EQ(kPolicy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
            "connect-src " + desktop::site_origin());
  EXPECT_EQ(desktop::site_origin().rfind("https://", 0), 0u);
  const auto hashes = AssetTable::embedded().policy_hashes("/index.html");
  // The document has two policy hashes, each 53 characters long: 8 for "'sha256-", 44 base64
  // characters for a 32-byte digest, and a closing quote.
  ASSERT_EQ(hashes.size(), 2u);
  for (const auto& h : hashes) {
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_EQ(h.rfind("'sha256-", 0), 0u);
  }
  // SHA-256 of "alert(1)" in the policy's hash form.
  EXPECT_EQ(config::script_hash("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

TEST(Assets, DocumentAnswers) {
  const AssetTable table = AssetTable::embedded();
  const auto doc = table.get("/index.html");
  ASSERT_TRUE(doc);
  // The document's answer carries the base policy plus a script-src of 'self' and the document's
  // own hashes, joined by single spaces.
  std::string policy = kPolicy + "; script-src 'self'";
  for (const auto& h : table.policy_hashes("/index.html")) policy += " " + h;
  // The root, an empty path, a trailing slash, a different case and an unknown file all fall back
  // to the document's bytes and policy.
  for (const char* path : {"/", "", "/index.html", "/no/such/file.js", "/index.html/", "/INDEX.HTML"}) {
    auto a = serve_asset(table, kPolicy, path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->bytes, *doc) << path;
    EXPECT_EQ(a->content_type, "text/html");
    EXPECT_EQ(a->csp, policy);
  }
  // Decoding drops the query and the fragment and percent-decodes the rest, so "%20" becomes a
  // space.
  EXPECT_EQ(shell::decode_request_path("/index.html?x=1#top"), "/index.html");
  EXPECT_EQ(shell::decode_request_path("/fonts/a%20b.woff2#x"), "/fonts/a b.woff2");
}

TEST(Assets, OtherFiles) {
  const AssetTable table = AssetTable::embedded();
  ASSERT_GE(table.rows().size(), 1u);
  const std::pair<const char*, const char*> types[] = {
      {"/app.css", "text/css"}, {"/app.js", "text/javascript"}, {"/icons.js", "text/javascript"},
      {"/fonts/Aspekta-500.woff2", "font/woff2"},
  };
  for (const auto& [path, type] : types) {
    if (!table.get(path)) continue;  // the page may not have that file yet
    auto a = serve_asset(table, kPolicy, path);
    auto b = serve_asset(table, kPolicy, path);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->content_type, type);
    // Only the document is served with a policy; every other file answers with none.
    EXPECT_FALSE(a->csp) << path;
    EXPECT_EQ(a->bytes, b->bytes);  // identical bytes twice
    EXPECT_FALSE(a->bytes.empty());
  }
  // Each row's path starts with '/' and decompresses, so get finds it.
  for (const auto& row : table.rows()) {
    EXPECT_EQ(row.path[0], '/');
    EXPECT_TRUE(table.get(row.path)) << row.path;  // every row decompresses
  }
  EXPECT_FALSE(table.get("/missing"));
}

TEST(Assets, DamagedRows) {
  const AssetTable good = AssetTable::embedded();
  std::vector<AssetTable::Row> rows = good.rows();
  for (auto& r : rows) {
    // Replacing the stylesheet with bytes that are not brotli makes it undecodable. Its request
    // then falls back to the document rather than failing.
    if (r.path == "/app.css") r.compressed = "not brotli at all";
  }
  const AssetTable damaged_css(rows, {}, {});
  auto css = serve_asset(damaged_css, kPolicy, "/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->content_type, "text/html");  // falls back to the document

  for (auto& r : rows) {
    // Halving the compressed document leaves nothing to fall back on, so a request for "/" fails.
    // A request to an empty table fails the same way, even for a named file.
    if (r.path == "/index.html") r.compressed.resize(r.compressed.size() / 2);
  }
  const AssetTable damaged_doc(rows, {}, {});
  EXPECT_FALSE(serve_asset(damaged_doc, kPolicy, "/"));
  EXPECT_FALSE(serve_asset(AssetTable(), kPolicy, "/app.js"));
}

TEST(Assets, ContextHoldsTheWindow) {
  auto ctx = config::build_app_context(AssetTable::embedded());
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tirn DIT");
  EXPECT_EQ(w.width, 1180);
  EXPECT_EQ(w.height, 780);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_EQ(w.background[0], 20);
  EXPECT_EQ(w.background[3], 255);
  EXPECT_FALSE(w.centered);
  EXPECT_TRUE(w.dark_theme);
  // The context carries the window icon's bytes, which are 4096 bytes long here.
  EXPECT_EQ(ctx.window_icon.size(), 4096u);
  EXPECT_EQ(ctx.config.identifier, desktop::kAppId);
  EXPECT_EQ(ctx.package.package_name, "tirn-dit-app");
  EXPECT_EQ(ctx.config.content_security_policy, kPolicy);
}

}  // namespace
}  // namespace tirn
