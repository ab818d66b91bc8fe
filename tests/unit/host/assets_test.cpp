// The compiled asset table: lookup, fallback to the application page, MIME
// from the asset actually served, and the built view's integrity.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "assets/asset_table.hpp"

// Exercises asset lookup on two tables. Requests run through `serveAsset` against the fixture
// table are compared with the fixture files on disk, so the path, MIME type, fallback flag and
// decompressed body are checked together. Raw entries, an empty table and a corrupt stream cover
// the cases below that level. The last test walks the table of the built view, following
// references from the page and then from each script, and is skipped when only a placeholder page
// was built.
const gym::host::AssetTable& fixtureAssets();

using namespace gym::host;

namespace {
// `rel` starts with a slash and is appended directly to the folder name. Binary mode keeps the
// bytes exact for the comparison; a file that cannot be opened reads as an empty string.
std::string fixtureFile(const std::string& rel) {
  std::ifstream in(std::string(GYM_SOURCE_DIR) + "/tests/unit/host/fixture" + rel, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

TEST(AssetTable, ServesEachAssetWithTheMimeOfWhatIsServed) {
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
    bool fallback;
  };
  for (const Case& c : std::vector<Case>{
           {"/index.html", "/index.html", "text/html", false},
           {"/assets/main-AbC_12-z.js", "/assets/main-AbC_12-z.js", "text/javascript", false},
           {"/assets/index-Zz9_x-Q1.css", "/assets/index-Zz9_x-Q1.css", "text/css", false},
           {"/icon.svg", "/icon.svg", "image/svg+xml", false},
           {"/data.json", "/data.json", "application/json", false},
           {"/assets/main-AbC_12-z.js?v=2#x", "/assets/main-AbC_12-z.js", "text/javascript", false},
           // Client-side routes and unknown files get the application page, as HTML.
           {"/", "/index.html", "text/html", true},
           {"/agenda", "/index.html", "text/html", true},
           {"/clients/1234/edit", "/index.html", "text/html", true},
           {"/assets/missing-00000000.js", "/index.html", "text/html", true},
           {"/ICON.SVG", "/index.html", "text/html", true},
           {"", "/index.html", "text/html", true},
       }) {
    // The query and fragment are dropped before lookup, while letter case counts: `/ICON.SVG`
    // misses `/icon.svg` and falls back. `/` and `/index.html` yield the same body and differ only
    // in the flag.
    auto a = serveAsset(fixtureAssets(), c.request);
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->path, c.served) << c.request;
    // A missing `.js` request must be labelled `text/html`, because the type follows the page that
    // is served and not the requested name.
    EXPECT_EQ(a->mime, c.mime) << c.request;
    EXPECT_EQ(a->fallback, c.fallback) << c.request;
    EXPECT_EQ(a->body, fixtureFile(c.served)) << c.request;  // decompressed, byte for byte
  }
}

TEST(AssetTable, StoresCompressedBytesAndFailsCleanly) {
  const AssetEntry* page = fixtureAssets().find("/index.html");
  ASSERT_NE(page, nullptr);
  // `find` hands out the entry as stored, so its bytes must differ from the file; only
  // `serveAsset` decompresses.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(page->data), page->size), fixtureFile("/index.html"));

  // No application page at all: nothing to serve (the host answers 404).
  AssetTable empty{nullptr, 0, nullptr, 0};
  EXPECT_FALSE(serveAsset(empty, "/agenda"));
  // A corrupt stream is refused, not served half-decoded.
  const unsigned char junk[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
  EXPECT_FALSE(brotliDecompress(junk, sizeof junk));
}

TEST(AssetTable, MimeByExtension) {
  EXPECT_EQ(mimeForPath("/a/b.html"), "text/html");
  EXPECT_EQ(mimeForPath("/x.js"), "text/javascript");
  EXPECT_EQ(mimeForPath("/x.css"), "text/css");
  EXPECT_EQ(mimeForPath("/x.svg"), "image/svg+xml");
  EXPECT_EQ(mimeForPath("/x.woff2"), "font/woff2");
  // The dot here belongs to a folder, so the extension has to be looked for after the last slash.
  EXPECT_EQ(mimeForPath("/x.v1/readme"), "application/octet-stream");
  EXPECT_EQ(mimeForPath("/noext"), "application/octet-stream");
}

TEST(ViewAssets, PageNamesModulesTheTableHoldsAndNoImportDangles) {
  const AssetTable& t = viewAssets();
  // The icon marks a real view build, since the placeholder page comes without it.
  if (!t.find("/icon.svg")) GTEST_SKIP() << "built without the view (placeholder page)";
  auto page = serveAsset(t, "/index.html");
  ASSERT_TRUE(page);
  const std::string& html = page->body;
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Quorvin Gym</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(html.find("href=\"/icon.svg\""), std::string::npos);
  EXPECT_NE(t.find("/icon.svg"), nullptr);

  static const std::regex pageRef(R"re((?:src|href)="(/assets/[^"]+)")re");
  std::set<std::string> referenced;
  // Group 1 is the path without its quotes; the set folds repeated references into one check.
  for (std::sregex_iterator it(html.begin(), html.end(), pageRef), end; it != end; ++it) referenced.insert((*it)[1]);
  bool hasScript = false, hasStyle = false;
  for (const auto& ref : referenced) {
    EXPECT_NE(t.find(ref), nullptr) << "index.html names a missing asset " << ref;
    hasScript |= ref.ends_with(".js");
    hasStyle |= ref.ends_with(".css");
  }
  EXPECT_TRUE(hasScript);
  EXPECT_TRUE(hasStyle);

  // Every relative import between modules resolves inside the table.
  static const std::regex moduleRef(R"re(["'](\./|/assets/)([A-Za-z0-9_.\-]+\.(?:js|css))["'])re");
  for (std::size_t i = 0; i < t.count; ++i) {
    std::string path = t.entries[i].path;
    if (!path.ends_with(".js")) continue;
    // Scripts are read through `serveAsset` because the entries hold compressed bytes that the
    // pattern could not match.
    auto body = serveAsset(t, path);
    ASSERT_TRUE(body);
    for (std::sregex_iterator it(body->body.begin(), body->body.end(), moduleRef), end; it != end; ++it) {
      // Both spellings land in one folder: `"./a.js"` and `"/assets/a.js"` each become
      // `/assets/a.js`. Names containing a further slash do not match the pattern.
      std::string target = "/assets/" + (*it)[2].str();
      EXPECT_NE(t.find(target), nullptr) << path << " imports a missing module " << target;
    }
  }
}
