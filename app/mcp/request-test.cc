/*
 * Pins down the text protocol of the control requests: which lines are read, the exact wording and
 * position of each refusal, and the exact bytes written for requests and replies. Reading and
 * writing are also checked against each other, by writing a request, reading it back and writing
 * it again. Tool arguments go through read_record on an already parsed value, which is why their
 * refusals carry no position.
 */
#include "app/mcp/request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace mcp;

TEST(ReadRequest, RefusesWithTheReadersTextsAndPositions) {
  struct Case {
    std::string line;
    std::string refusal;
  };
  // Shared by the cases with an unknown op; the names must stand in the order in which the reader
  // lists them.
  const std::string ops =
      "`ping`, `state`, `logs`, `set_log_level`, `search_history`, `add_word_fix`, `remove_word_fix`, "
      "`get_settings`, `change_settings`, `send_feedback`, `transcribe_file`, `capture_pill`";
  // A position is where reading had got to when the fault was found. In {"op":5} the number is
  // consumed first, giving column 7, while in {"op":[1]} the array is refused before its bracket
  // is taken, giving column 6. The repeated "op" is reported at column 17, the end of the second
  // key.
  const Case cases[] = {
      {"{}\n", "missing field `op` at line 1 column 2"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"{\"op\":\"ping\"", "EOF while parsing an object at line 1 column 12"},
      {"{\"op\":\"ping\"\n", "EOF while parsing an object at line 2 column 0"},
      {"{\"op\":\"ping\"} x\n", "trailing characters at line 1 column 15"},
      {"\"abc\"\n", "invalid type: string \"abc\", expected internally tagged enum Request at line 1 column 5"},
      {"5 x\n", "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {"null\n", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      {"{\"op\":\"Ping\"}\n", "unknown variant `Ping`, expected one of " + ops + " at line 1 column 12"},
      {"{\"op\":5}\n", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
      {"{\"op\":[1]}\n", "invalid type: sequence, expected variant identifier at line 1 column 6"},
      {"{\"op\":\"ping\",\"op\":\"ping\"}\n", "duplicate field `op` at line 1 column 17"},
      // "op" is judged where it stands: before a later syntax fault or trailing text.
      {"{\"op\":\"nope\", x}\n", "unknown variant `nope`, expected one of " + ops + " at line 1 column 12"},
      {"{\"x\":1 \"op\":\"ping\"}\n", "expected `,` or `}` at line 1 column 8"},
      {"{} x\n", "missing field `op` at line 1 column 2"},
      // Parameters: no position, found before trailing text.
      {"{\"op\":\"add_word_fix\",\"heard\":\"x\"}\n", "missing field `meant`"},
      {"{\"op\":\"add_word_fix\"} x\n", "missing field `heard`"},
      {"{\"op\":\"logs\",\"lines\":-1}\n", "invalid value: integer `-1`, expected usize"},
      {"{\"op\":\"logs\",\"lines\":5.0}\n", "invalid type: floating point `5.0`, expected usize"},
      {"{\"op\":\"logs\",\"lines\":18446744073709551616}\n",
       "invalid type: floating point `1.8446744073709552e+19`, expected usize"},
      {"{\"op\":\"logs\",\"lines\":\"5\"}\n", "invalid type: string \"5\", expected usize"},
      {"{\"op\":\"logs\",\"lines\":1,\"lines\":2}\n", "duplicate field `lines`"},
      {"{\"op\":\"change_settings\",\"mode\":\"Hold\"}\n", "unknown variant `Hold`, expected `toggle` or `hold`"},
      {"{\"op\":\"change_settings\",\"overlay_position\":1}\n", "invalid type: integer `1`, expected string or map"},
      {"{\"op\":\"change_settings\",\"overlay_position\":\"left\"}\n",
       "unknown variant `left`, expected one of `top-center`, `bottom-center`, `top-right`, `bottom-right`"},
      {"{\"op\":\"set_log_level\",\"level\":null}\n", "invalid type: null, expected a string"},
      {"{\"op\":\"transcribe_file\",\"path\":7}\n", "invalid type: integer `7`, expected a string"},
  };
  // The refusal can only be read after the ASSERT has shown there is one; the line is printed to
  // tell the cases apart.
  for (const Case& c : cases) {
    auto read = read_request(c.line);
    ASSERT_FALSE(read.ok()) << c.line;
    EXPECT_EQ(read.error(), c.refusal) << c.line;
  }
}

TEST(ReadRequest, RefusesNestingBeyond127Levels) {
  // The outer object is one level, so depth - 1 arrays make up the rest; the brackets are
  // balanced, leaving depth as the only possible fault.
  auto nested = [](int depth) {
    std::string open(depth - 1, '[');
    std::string close(depth - 1, ']');
    return "{\"op\":\"ping\",\"x\":" + open + close + "}\n";
  };
  EXPECT_TRUE(read_request(nested(127)).ok());
  auto deep = read_request(nested(128));
  ASSERT_FALSE(deep.ok());
  // The text before the first bracket is 17 characters long. The object is level 1, so the 127th
  // bracket opens level 128, at column 17 + 127 = 144.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(17 + 127));
}

TEST(ReadRequest, ReadsParametersAnywhereAndIgnoresUnknownMembers) {
  auto ping = read_request("{\"op\":\"ping\",\"extra\":[1,2,3]}\n");
  ASSERT_TRUE(ping.ok());
  EXPECT_TRUE(std::holds_alternative<Ping>(*ping));
  // model_id belongs to change_settings, yet get_settings passes over it like any unknown member.
  auto get = read_request("{\"op\":\"get_settings\",\"model_id\":\"x\"}\n");
  ASSERT_TRUE(get.ok());
  EXPECT_TRUE(std::holds_alternative<GetSettings>(*get));

  // An absent member and an explicit null must read the same, since write_request writes null for
  // unset fields.
  for (std::string line : {"{\"op\":\"logs\"}\n", "{\"op\":\"logs\",\"lines\":null,\"filter\":null}\n"}) {
    auto logs = read_request(line);
    ASSERT_TRUE(logs.ok()) << line;
    EXPECT_FALSE(std::get<LogsParams>(*logs).lines.has_value());
    EXPECT_FALSE(std::get<LogsParams>(*logs).filter.has_value());
  }
  // Parameters may come before "op", so they have to be kept until the op is known. White space
  // around the object is accepted, and a 0 stays distinct from an absent number.
  auto filtered = read_request(" {\"filter\":\"mcp\",\"lines\":0,\"op\":\"logs\"}\r\n");
  ASSERT_TRUE(filtered.ok()) << filtered.error();
  EXPECT_EQ(std::get<LogsParams>(*filtered).filter, "mcp");
  EXPECT_EQ(std::get<LogsParams>(*filtered).lines, 0u);

  // A variant may also be written as a map with a null value, and the final line feed may be
  // missing. The number is the largest 64-bit one and must stay exact; one more is refused above
  // as a floating point value.
  auto settings = read_request("{\"op\":\"change_settings\",\"mode\":{\"hold\":null},\"history_keep\":18446744073709551615}");
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(std::get<SettingsParams>(*settings).mode, settings::ShortcutMode::Hold);
  EXPECT_EQ(std::get<SettingsParams>(*settings).history_keep, 18446744073709551615ull);
}

// The exact texts come first because a round trip alone would not notice a field that the writer
// leaves out.
TEST(WriteRequest, WritesEveryFieldAndRoundTrips) {
  EXPECT_EQ(write_request(Ping{}), R"({"op":"ping"})");
  EXPECT_EQ(write_request(LogsParams{50, std::nullopt}), R"({"op":"logs","lines":50,"filter":null})");
  EXPECT_EQ(write_request(SettingsParams{std::nullopt, settings::ShortcutMode::Hold,
                                         settings::OverlayPosition::TopRight, std::nullopt}),
            R"({"op":"change_settings","model_id":null,"mode":"hold","overlay_position":"top-right","history_keep":null})");
  EXPECT_EQ(write_request(RemoveWordFixParams{"cloud code"}), R"({"op":"remove_word_fix","heard":"cloud code"})");
  EXPECT_EQ(write_request(HistoryParams{}), R"({"op":"search_history","query":null,"app":null,"limit":null})");
  // Quotes, backslashes and control characters are escaped, while é stays as its UTF-8 bytes.
  EXPECT_EQ(write_request(WordFixParams{"a\"\\\x01\n", "é\t"}),
            "{\"op\":\"add_word_fix\",\"heard\":\"a\\\"\\\\\\u0001\\n\",\"meant\":\"é\\t\"}");

  const Request requests[] = {
      Ping{}, State{}, GetSettings{}, CapturePill{},
      LogsParams{0, ""},
      LogLevelParams{"debug"},
      HistoryParams{"line\nfeed", std::nullopt, 3},
      WordFixParams{"", "x"},
      FeedbackParams{"hi", std::nullopt},
      TranscribeParams{"/tmp/a.wav"},
      SettingsParams{"m", std::nullopt, settings::OverlayPosition::BottomRight, 0},
  };
  for (const Request& request : requests) {
    std::string line = write_request(request) + "\n";
    // The first line feed found must be the last byte: one inside a value, as in "line\nfeed", has
    // to be escaped or it would split the request in two.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto back = read_request(line);
    ASSERT_TRUE(back.ok()) << line << back.error();
    EXPECT_EQ(write_request(*back), write_request(request));
  }
  // Empty text must not turn into null on the way; it is the handlers that later treat an empty
  // filter as none.
  auto empty = read_request(write_request(LogsParams{std::nullopt, ""}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(std::get<LogsParams>(*empty).filter, "");
}

TEST(ReadRecord, ReadsToolArgumentsWithoutPositions) {
  // The parse result is dereferenced unchecked, so these texts must be valid JSON.
  auto parse = [](std::string_view text) { return *strict_json::parse(text); };
  EXPECT_EQ(read_record<WordFixParams>(parse(R"({"heard":"x"})")).error(), "missing field `meant`");
  EXPECT_EQ(read_record<LogsParams>(parse(R"({"lines":2.5})")).error(),
            "invalid type: floating point `2.5`, expected usize");
  EXPECT_EQ(read_record<LogLevelParams>(parse(R"({"level":"debug","verbose":true})"))->level, "debug");
  EXPECT_FALSE(read_record<LogsParams>(parse(R"({"lines":null})"))->lines.has_value());
  EXPECT_EQ(read_record<TranscribeParams>(parse("[]")).error(), "invalid type: sequence, expected struct TranscribeParams");
}

TEST(WriteReply, SortsMembersAtEveryDepthAndRepairsUtf8) {
  // Members are given out of order at both levels, and \xff is not valid UTF-8: the reply must
  // sort them and put U+FFFD (EF BF BD) in place of the bad byte.
  nlohmann::json value = {{"b", {{"z", 1}, {"a", {{"y", nullptr}, {"x", true}}}}}, {"a", "bad \xff text"}};
  EXPECT_EQ(write_reply(value), "{\"ok\":{\"a\":\"bad \xEF\xBF\xBD text\",\"b\":{\"a\":{\"x\":true,\"y\":null},\"z\":1}}}\n");
  EXPECT_EQ(write_reply(core::err(std::string("no \"x\"\n"))), "{\"err\":\"no \\\"x\\\"\\n\"}\n");
  EXPECT_EQ(write_reply(nlohmann::json("pong")), "{\"ok\":\"pong\"}\n");
}

}  // namespace
