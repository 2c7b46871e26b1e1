// The voice fingerprint file: its exact bytes, the shortest round-trip float
// text, the strict reader's messages, and load_profile's checks.
#include "core/speaker-profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/speaker.h"
#include "tests/support/test-support.h"

namespace core::speaker {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// The two raw strings join into one literal, so the comparison is byte for byte: no spaces, keys
// in a fixed order, and ".0" kept on whole floats such as 12.0 and 1.0.
TEST(SpeakerProfileTest, WritesTheCompactFormWithKeysInOrder) {
  SpeakerProfile profile{1, "speaker-campplus-zh-en", 12.0f, {{0.01f, -0.02f, 0.5f}, {1.0f, 0.0f, -0.33333334f}}};
  EXPECT_EQ(serialize_profile(profile),
            R"({"version":1,"model_id":"speaker-campplus-zh-en","enrolled_secs":12.0,)"
            R"("embeddings":[[0.01,-0.02,0.5],[1.0,0.0,-0.33333334]]})");
}

// The cases sit on both sides of each layout switch in format_f32. At the small end 0.000001 stays
// plain while 1e-7 takes an exponent; at the large end 1e12, with 13 integer digits, stays plain
// while 1e13 does not. Negative zero keeps its sign, and values that are not finite become null.
TEST(SpeakerProfileTest, FloatsTakeTheirShortestRoundTripText) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {12.0f, "12.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f / 3.0f, "0.33333334"},
      {-0.0123f, "-0.0123"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {16777216.0f, "16777216.0"},
      // A general JSON writer's float output gives 1.2350001e+09 here.
      {1.235e9f, "1235000000.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

// Walks the 32-bit patterns in steps of 9973, about 430,000 of them, so both signs, subnormals and
// the whole exponent range are sampled without testing all four billion.
TEST(SpeakerProfileTest, EveryFloatReadsBackToItself) {
  // The counter is 64 bits wide because the bound, 2^32, does not fit in 32 bits; a narrower
  // counter would wrap and the loop would not end.
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 9973) {
    const auto pattern = static_cast<std::uint32_t>(bits);
    float value;
    std::memcpy(&value, &pattern, sizeof value);
    // NaN and infinity are written as null, which strtof cannot turn back into a number.
    if (!std::isfinite(value)) continue;
    const std::string text = format_f32(value);
    const float back = std::strtof(text.c_str(), nullptr);
    // Comparing bytes rather than values tells -0.0 from 0.0, which == would call equal. ASSERT
    // stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
  }
}

TEST(SpeakerProfileTest, ReadsBackWhatItWrote) {
  // The id holds quotes, a newline and a backslash, so the string escaping must survive the round
  // trip too; 3e-39 is a subnormal float.
  SpeakerProfile profile{1, "odd \"id\"\n\\", 8.0625f, {{0.123456f, -1e-7f, 3e-39f}, {0.7f, 0.7f, 0.1f}}};
  auto back = deserialize_profile(serialize_profile(profile));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, profile);
}

// Writing and reading are not symmetric here: serialize_profile has no way to fail, so a NaN goes
// out as null, and the refusal comes only when the text is read.
TEST(SpeakerProfileTest, NonFiniteValuesAreWrittenAsNullAndRefusedOnReading) {
  SpeakerProfile profile{1, "m", 8.0f, {{0.5f, std::numeric_limits<float>::quiet_NaN()}}};
  const std::string text = serialize_profile(profile);
  EXPECT_EQ(text, R"({"version":1,"model_id":"m","enrolled_secs":8.0,"embeddings":[[0.5,null]]})");
  auto back = deserialize_profile(text);
  ASSERT_FALSE(back.ok());
  // Column 71 is the last byte of null: the outer and inner brackets end at column 63, "0.5," at
  // 67, and null takes 68 to 71.
  EXPECT_EQ(back.error(), "invalid type: null, expected f32 at line 1 column 71");
}

// The four inputs differ in form but must give the same profile: integers where floats are
// expected, an unknown key with nested values and the keys in reverse order, a bare array in field
// order, and whitespace around tokens with 25e-1 for 2.5.
TEST(SpeakerProfileTest, AcceptsOtherKeysTheArrayFormAndTrailingWhitespace) {
  const SpeakerProfile expected{1, "m", 2.5f, {{0.5f, 1.0f}}};
  const char* inputs[] = {
      R"({"version":1,"model_id":"m","enrolled_secs":2.5,"embeddings":[[0.5,1]]})",
      R"({"note":{"any":[1,"x",null]},"embeddings":[[0.5,1.0]],"enrolled_secs":2.5,"model_id":"m","version":1})",
      "[1,\"m\",2.5,[[5e-1,1e0]]]",
      "\t{ \"version\" : 1 ,\r\n \"model_id\":\"m\",\"enrolled_secs\":25e-1,\"embeddings\":[[0.5,1]] } \r\n\t ",
  };
  for (const char* input : inputs) {
    auto profile = deserialize_profile(input);
    ASSERT_TRUE(profile.ok()) << input << ": " << profile.error();
    EXPECT_EQ(*profile, expected) << input;
  }
}

// Pins both wording and position. The column shows how much was consumed at the fault: a wrong
// scalar is reported at its last byte, a wrong list or map just before its bracket, a duplicate at
// the end of its second key, and a missing field at the closing brace. With {"version":-1} the
// value ends at column 13; with {"embeddings":{}} the colon is column 14, and the brace after it
// is not counted.
TEST(SpeakerProfileTest, ReaderMessages) {
  const struct {
    const char* input;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":1,"enrolled_secs":1,"embeddings":[]})", "missing field `model_id` at line 1 column 47"},
      {R"({"version":1,"model_id":"m","embeddings":[]})", "missing field `enrolled_secs` at line 1 column 44"},
      {R"({"version":1,"model_id":"m","enrolled_secs":1})", "missing field `embeddings` at line 1 column 46"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {R"({"embeddings":[],"embeddings":[]})", "duplicate field `embeddings` at line 1 column 29"},
      {"[1,\"m\"]", "invalid length 2, expected struct SpeakerProfile with 4 elements at line 1 column 7"},
      {"[]", "invalid length 0, expected struct SpeakerProfile with 4 elements at line 1 column 2"},
      {"[1,\"m\",1,[[1]],5]", "trailing characters at line 1 column 16"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct SpeakerProfile at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct SpeakerProfile at line 1 column 1"},
      {"null", "invalid type: null, expected struct SpeakerProfile at line 1 column 4"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"version":null})", "invalid type: null, expected u32 at line 1 column 15"},
      {R"({"model_id":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"enrolled_secs":null})", "invalid type: null, expected f32 at line 1 column 21"},
      {R"({"enrolled_secs":"8"})", "invalid type: string \"8\", expected f32 at line 1 column 20"},
      {R"({"enrolled_secs":1e400})", "number out of range at line 1 column 22"},
      {R"({"enrolled_secs":1e39})", "number out of range at line 1 column 21"},
      {R"({"enrolled_secs":-3.5e38})", "number out of range at line 1 column 24"},
      {R"({"embeddings":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
      {R"({"embeddings":[0.5]})", "invalid type: floating point `0.5`, expected a sequence at line 1 column 18"},
      {R"({"embeddings":[[0.5,true]]})", "invalid type: boolean `true`, expected f32 at line 1 column 24"},
      {"{\n  \"version\": \"1\"\n}", "invalid type: string \"1\", expected u32 at line 2 column 16"},
      {R"({"version":1,"model_id":"m","enrolled_secs":1,"embeddings":[]} x)",
       "trailing characters at line 1 column 64"},
      {R"({"version":1,})", "trailing comma at line 1 column 14"},
      {R"({"version" 1})", "expected `:` at line 1 column 12"},
      {R"({"version":1)", "EOF while parsing an object at line 1 column 12"},
  };
  // Syntax faults come from the parser, before any field is looked at, so an unclosed object
  // reports the end of input and not its missing fields.
  for (const auto& c : cases) {
    auto profile = deserialize_profile(c.input);
    ASSERT_FALSE(profile.ok()) << c.input;
    EXPECT_EQ(profile.error(), c.message) << c.input;
  }
}

// Covers the two stages of load_profile: faults of the reader, passed on with the path in front,
// and profiles that read well but cannot be scored, which share one message. The latter are an
// empty list, embeddings of unequal length, and a component of 1e39, which the reader lets through
// as infinity.
TEST(SpeakerProfileTest, LoadProfileChecksTheFile) {
  TempDir dir;
  const auto path = dir / "voice-fingerprint.json";
  const std::string shown = path.string();
  const struct {
    const char* content;
    // A std::string, unlike the content, because the message starts with a path known only at run
    // time.
    std::string message;
  } cases[] = {
      {R"({"model_id":"m","enrolled_secs":8.0,"embeddings":[[1.0]]})",
       shown + ": missing field `version` at line 1 column 57"},
      {R"({"version":1,"model_id":"m","enrolled_secs":8.0,"embeddings":[]})", shown + ": invalid voice fingerprint"},
      {R"({"version":1,"model_id":"m","enrolled_secs":8.0,"embeddings":[[1.0,0.0],[1.0]]})",
       shown + ": invalid voice fingerprint"},
      // Beyond the float range: every score against it would be meaningless.
      {R"({"version":1,"model_id":"m","enrolled_secs":8.0,"embeddings":[[1e39]]})",
       shown + ": invalid voice fingerprint"},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto profile = load_profile(path);
    ASSERT_FALSE(profile.ok()) << c.content;
    EXPECT_EQ(profile.error().kind(), ErrorKind::Other);
    EXPECT_EQ(profile.error().message(), c.message);
  }

  // Neither the version nor the model id is judged here.
  write_file(path, R"({"version":7,"model_id":"other-model","enrolled_secs":8.0,"embeddings":[[0.6,0.8],[1,0]]})");
  // The model id is compared later, in new_gate, against the extractor in use.
  auto profile = load_profile(path);
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(profile->version, 7u);
  EXPECT_EQ(profile->embeddings.size(), 2u);

  // A file that cannot be opened fails before any parsing, so the error is of kind Io and carries
  // the system's text without the path.
  auto missing = load_profile(dir / "absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().message(), "io: No such file or directory");
}

}  // namespace
}  // namespace core::speaker
