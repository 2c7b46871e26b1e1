/*
 * Runs exact lookup, hash listing and fallback serving against a small table built in memory, then
 * checks the table compiled into the program for agreement with itself. The small table is made of
 * views: its entries point into compressed strings that the fixture owns, so a fixture has to stay
 * alive, in place, while a provider uses it. The last test takes the default provider instead and
 * ties three things together: the scripts stored, the hashes listed and the script names in the
 * page.
 */
#include "app/context/assets.h"

#include <gtest/gtest.h>

#include "app/context/assets-test-support.h"
#include "app/shell/shell.h"

namespace {

using assets::testing::bytes_of;
using assets::testing::compress;
using assets::testing::sha256_source;

// A table like the generated one: the page, a script bigger than the decoder's
// 4096-byte windows, and a damaged stream.
struct Fixture {
  // Members are initialised from top to bottom, and the later ones point into the earlier ones, so
  // the order matters. A copied fixture would still have views into the first one.
  std::string page = "<!doctype html><script type=\"module\" src=\"/assets/index-x.js\"></script>";
  std::string script = std::string(20000, 'x') + "console.log(1);";
  std::string page_stream = compress(page);
  std::string script_stream = compress(script);
  // The first three bytes of a real stream followed by unrelated text, so the entry is present in
  // the table but does not decode.
  std::string damaged = compress("hello").substr(0, 3) + "garbage";
  // Kept in path order, because lookup is a binary search: "/assets/d" comes before "/assets/i",
  // and that before "/index".
  std::vector<assets::Entry> entries = {
      {"/assets/damaged.css", bytes_of(damaged), damaged.size()},
      {"/assets/index-x.js", bytes_of(script_stream), script_stream.size()},
      {"/index.html", bytes_of(page_stream), page_stream.size()},
  };
  std::string hash = sha256_source(script);
  std::vector<assets::HashSource> global = {{assets::HashKind::Script, hash}};
  std::vector<assets::HashSource> other_hashes = {{assets::HashKind::Style, "'sha256-style'"}};
  // "/other.html" has hashes but no entry, which shows that hashes are listed without looking at
  // the stored files.
  std::vector<assets::PageHashes> pages = {{"/index.html", {}}, {"/other.html", other_hashes}};
  assets::Table table{entries, global, pages};
};

TEST(AssetsTest, ExactLookupDecodesEveryCall) {
  Fixture f;
  assets::AssetProvider provider(f.table);
  EXPECT_EQ(provider.get("/index.html"), f.page);
  EXPECT_EQ(provider.get("/assets/index-x.js"), f.script);
  EXPECT_EQ(provider.get("/assets/index-x.js"), f.script);
  // Near misses in the slash, the case and a trailing space, then an entry that exists but fails
  // to decode; all give the same empty result.
  for (const char* missing : {"index.html", "/INDEX.html", "/index.html ", "/assets/damaged.css", "/"}) {
    EXPECT_FALSE(provider.get(missing)) << missing;
  }
  // The damaged stream is counted too, since iterating decodes nothing.
  EXPECT_EQ(provider.iterate().size(), 3u);
}

TEST(AssetsTest, HashesAreTheGlobalOnesThenThePagesOwn) {
  Fixture f;
  assets::AssetProvider provider(f.table);
  auto page = provider.hashes("/index.html");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].text, f.hash);
  EXPECT_EQ(provider.hashes("/nowhere.html").size(), 1u);
  auto other = provider.hashes("/other.html");
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[1].kind, assets::HashKind::Style);
}

TEST(AssetsTest, ServingFallsBackToThePage) {
  Fixture f;
  assets::AssetProvider provider(f.table);
  shell::Config config;
  config.asset = [&](std::string_view path) { return provider.get(path); };
  // "/index.html" is an exact hit. The others have no entry, or one that does not decode, and each
  // ends at the page.
  for (const char* request : {"/", "/index.html", "/settings", "/Assets/index-x.js", "/assets/damaged.css"}) {
    auto file = shell::find_asset(config, request);
    ASSERT_TRUE(file) << request;
    EXPECT_EQ(file->body, f.page) << request;
  }
  EXPECT_EQ(shell::find_asset(config, "/assets/index-x.js")->body, f.script);
}

TEST(AssetsTest, TheEmbeddedTableHoldsOneBuildOfTheFrontEnd) {
  assets::AssetProvider provider;
  auto page = provider.get("/index.html");
  ASSERT_TRUE(page) << "no page embedded";
  std::size_t scripts = 0;
  for (const assets::Entry& entry : provider.iterate()) {
    auto decoded = provider.get(entry.path);
    ASSERT_TRUE(decoded) << entry.path;
    if (entry.path.ends_with(".js")) {
      ++scripts;
      // Every script the page loads is named in the policy by its hash.
      std::string hash = sha256_source(*decoded);
      bool listed = false;
      for (const auto& source : provider.hashes("/index.html")) listed = listed || source.text == hash;
      EXPECT_TRUE(listed) << entry.path;
      EXPECT_NE(page->find(std::string(entry.path)), std::string::npos) << entry.path << " is not the page's";
    }
  }
  // With each script already found among the hashes, an equal count leaves no room for a leftover
  // hash, as long as the scripts differ in content.
  EXPECT_EQ(provider.hashes("/index.html").size(), scripts);
}

}  // namespace
