// Reading the update manifest, choosing the platform's download, version
// order and the endpoint's template variables.
#include "app/updates/manifest.h"

#include <gtest/gtest.h>

#include "app/updates/facility.h"

namespace {

using updates::compare;
using updates::parse_version;

// Covers both kinds of step: within the three numbers, and within pre-release parts. "alpha" ranks
// below "alpha.1" as the shorter list, and "rc.1" below "rc.1a" because 1a is not a number.
TEST(Version, OrderOfPrecedence) {
  // Each pair: the first ranks below the second.
  const std::pair<const char*, const char*> lower[] = {
      {"0.1.9", "0.1.10"},  // numbers, not text
      {"0.1.9", "0.2.0"},
      {"0.9.9", "1.0.0"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric below alphanumeric
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0-rc.1a"},
  };
  for (const auto& [a, b] : lower) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    // Must stop the test on failure, since the comparisons below dereference both results.
    ASSERT_TRUE(va && vb) << a << " " << b;
    EXPECT_LT(compare(*va, *vb), 0) << a << " < " << b;
    // The reverse is tested too, so a compare() that answers -1 for any unequal pair would fail.
    EXPECT_GT(compare(*vb, *va), 0) << b << " > " << a;
  }
  EXPECT_EQ(compare(*parse_version("0.1.9+build.7"), *parse_version("0.1.9")), 0) << "build metadata does not count";
}

// Near misses of the three-number form: too few or too many numbers, a prefix, leading zeros
// ("01.2.3", "1.2.3-01"), and empty parts after "-", "+" or between dots.
TEST(Version, RejectsWhatIsNoSemanticVersion) {
  for (const char* text : {"", "0.1", "0.1.9.1", "v0.2.0", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                           " 1.2.3", "1.2.x", "-1.2.3"}) {
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
  }
}

// Follows manifests through parse_manifest() and pick_download() together, as check() uses them.
TEST(Manifest, ReadsPlatformsAndTopLevelEntries) {
  auto withPlatforms = updates::parse_manifest(R"({"version":"0.2.0","notes":"n","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://h/b","signature":"s2"},
                 "linux-x86_64-appimage":{"url":"https://h/a","signature":"s1"},
                 "darwin-aarch64":{"url":"https://h/c"}}})");
  ASSERT_TRUE(withPlatforms.ok()) << withPlatforms.error();
  EXPECT_EQ(withPlatforms->version, "0.2.0");
  auto chosen = updates::pick_download(*withPlatforms, {"linux-x86_64-appimage", "linux-x86_64"});
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->url, "https://h/a") << "the first key in order, not in the document";
  // The darwin entry has a URL but no signature, so parsing dropped it and the second key is used.
  auto fallback = updates::pick_download(*withPlatforms, {"darwin-aarch64", "linux-x86_64"});
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->url, "https://h/b") << "an entry without a signature is skipped";

  auto topLevel = updates::parse_manifest(R"({"version":"0.2.0","url":"https://h/t","signature":"s"})");
  ASSERT_TRUE(topLevel.ok()) << topLevel.error();
  // Without "platforms" the top-level entry is returned whatever keys are given.
  EXPECT_EQ(updates::pick_download(*topLevel, {"linux-x86_64"})->url, "https://h/t");

  // A manifest for other platforms is still valid; only the choice of a download fails.
  auto elsewhere = updates::parse_manifest(R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(elsewhere.ok());
  auto missing = updates::pick_download(*elsewhere, {"linux-x86_64-appimage", "linux-x86_64"});
  ASSERT_FALSE(missing.ok());
  // Compares the whole message, which lists the keys tried in order, each quoted.
  EXPECT_EQ(missing.error(),
            "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
            "response `platforms` object");
}

// Most bodies break one rule and are otherwise complete, so that a refusal points to that rule.
// "[1]" is valid JSON but no object, and the date with month 13 has the right shape but a value
// out of range.
TEST(Manifest, RefusesBodiesThatAreNoManifest) {
  for (const char* body : {
           "not json",
           "[1]",
           R"({"platforms":{}})",                                              // no version
           R"({"version":2,"url":"u","signature":"s"})",                       // version not a text
           R"({"version":"latest","url":"u","signature":"s"})",                // not a semantic version
           R"({"version":"0.2.0","pub_date":"yesterday","url":"u","signature":"s"})",
           R"({"version":"0.2.0","pub_date":"2026-13-01T00:00:00Z","url":"u","signature":"s"})",
           R"({"version":"0.2.0","url":"u"})",                                 // neither platforms nor both members
           R"({"version":"0.2.0","platforms":[]})",
       }) {
    EXPECT_FALSE(updates::parse_manifest(body).ok()) << body;
  }
}

TEST(Manifest, DateTimes) {
  // Covers "Z", a fraction with a positive offset, and a lower-case "t" with a negative offset.
  for (const char* good : {"2026-12-01T10:00:00Z", "2026-12-01T10:00:00.123+02:00", "2026-12-01t10:00:00-05:30"}) {
    EXPECT_TRUE(updates::is_rfc3339_date_time(good)) << good;
  }
  // In order: no time, no zone, hour 24, a dot without digits, an offset without its colon, and
  // text after the "Z".
  for (const char* bad : {"2026-12-01", "2026-12-01T10:00:00", "2026-12-01T24:00:00Z", "2026-12-01T10:00:00.Z",
                          "2026-12-01T10:00:00+0200", "2026-12-01T10:00:00Zjunk"}) {
    EXPECT_FALSE(updates::is_rfc3339_date_time(bad)) << bad;
  }
}

// Each variable is used once in the plain form, then three of them in the percent-encoded form,
// including one in the query.
TEST(Endpoint, FillsTemplateVariablesEncodedFormsFirst) {
  EXPECT_EQ(updates::expand_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", "0.1.9"),
            "https://h/linux/x86_64/0.1.9/appimage");
  EXPECT_EQ(updates::expand_endpoint("https://h/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D?v=%7B%7Bcurrent_version%7D%7D",
                                     "0.1.9"),
            "https://h/linux-x86_64?v=0.1.9");
  // An endpoint without variables must come back unchanged.
  EXPECT_EQ(updates::expand_endpoint("https://h/latest.json", "0.1.9"), "https://h/latest.json");
}

}  // namespace
