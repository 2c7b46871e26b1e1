// The twelve operations against a real settings file, history store, models
// directory with the generated models and a speech engine on them.
#include "app/mcp/handler.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/logbuf/logbuf.h"
#include "app/mcp/test-support.h"
#include "core/wav.h"
#include "tests/support/allocation-count.h"
#include "tests/support/test-audio.h"

namespace {

using namespace mcp;
using namespace mcp_testing;
using nlohmann::json;

// Sends each request through handle_request, as a caller would, on the app and state that
// AppFixture sets up. ok and err each expect one outcome and return its content, so a test can
// compare the reply in one line.
class Handler : public AppFixture {
 protected:
  Reply call(Request request) { return handle_request(app, std::move(request)); }
  json ok(Request request) {
    Reply reply = call(std::move(request));
    // An EXPECT does not end the test, so a failed request must still return something: null JSON
    // rather than a read of a value that is not there. The error is read only when the expectation
    // fails.
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? *reply : json();
  }
  std::string err(Request request) {
    Reply reply = call(std::move(request));
    EXPECT_FALSE(reply.ok()) << reply->dump();
    return reply.ok() ? std::string() : reply.error();
  }
  // Changes only the settings in memory. saved_file shows the text once an operation has applied
  // and written it.
  void set_word_fixes(std::string text) {
    std::lock_guard lock(state->settings_mutex);
    state->settings.word_fixes = std::move(text);
  }
  std::string word_fixes() { return state->settings_copy().word_fixes; }
  std::string saved_file() { return testing_support::read_file(path("config/quorvane/settings.json")); }

  // Wall-clock time, because history entries carry their start as milliseconds since the epoch.
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
  // An entry without an app name counts as undelivered. Every entry claims two words, whatever its
  // text.
  void add_history(std::string id, std::string text, std::optional<std::string> app_name, std::uint64_t started,
                   bool maybe_undelivered = false) {
    settings::history::HistoryEntry entry;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.words = 2;
    entry.target_client = std::move(app_name);
    entry.started_at_ms = started;
    entry.undelivered = !entry.target_client;
    entry.maybe_undelivered = maybe_undelivered;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(settings::history::append_entry(*state->history, std::move(entry)).ok());
  }
};

TEST_F(Handler, PingAndStateCarryTheSortedRecordsWithoutTheLog) {
  EXPECT_EQ(ok(Ping{}), json("pong"));
  json reply = ok(State{});
  ASSERT_TRUE(reply.contains("diagnostics") && reply.contains("status"));
  EXPECT_EQ(reply["diagnostics"]["log"], json::array());
  EXPECT_EQ(reply["status"]["phase"], "idle");
  // The reply starts with {"ok":{ which is seven characters, so position 7 is the first member.
  // Finding "diagnostics" there, with "audio" first inside it, shows the sorted order.
  EXPECT_EQ(write_reply(reply).find("\"diagnostics\":{\"audio\""), 7u);
}

TEST_F(Handler, LogsKeepTheNewestLinesAndFilterWithoutCase) {
  logbuf::init_logging();
  // More lines than the 400 that can come back. Every fiftieth is marked: 0, 50 and so on up to
  // 400.
  for (int i = 0; i < 450; ++i) core::log::info("quorvane_lib", "line {}{}", i, i % 50 == 0 ? " Marked" : "");
  auto lines = [&](std::optional<std::uint64_t> count, std::optional<std::string> filter) {
    return ok(LogsParams{count, std::move(filter)}).get<std::vector<std::string>>();
  };
  EXPECT_TRUE(lines(0, std::nullopt).empty());
  EXPECT_EQ(lines(1000, std::nullopt).size(), 400u);
  // The newest 100, oldest first (other threads may log meanwhile: compare when they did not).
  std::vector<std::string> before = logbuf::recent_lines();
  // Without a count, 100 lines are given.
  std::vector<std::string> newest = lines(std::nullopt, std::nullopt);
  std::vector<std::string> after = logbuf::recent_lines();
  ASSERT_EQ(newest.size(), 100u);
  if (before == after) {
    EXPECT_EQ(newest, std::vector<std::string>(after.end() - 100, after.end()));
  }
  // This text matches only the loop's lines, so other threads' lines cannot shift the result. The
  // newest 100 of 450 are 350 to 449, and 350 is a multiple of 50, hence marked.
  std::vector<std::string> mine = lines(std::nullopt, "quorvane_lib: line");
  ASSERT_EQ(mine.size(), 100u);
  EXPECT_TRUE(mine.front().ends_with("line 350 Marked")) << mine.front();
  EXPECT_TRUE(mine.back().ends_with("line 449")) << mine.back();
  // An empty filter is no filter; compare a pair read while no other thread logged.
  for (;;) {
    std::vector<std::string> ring = logbuf::recent_lines();
    std::vector<std::string> empty_filter = lines(3, "");
    std::vector<std::string> no_filter = lines(3, std::nullopt);
    // Something was logged between the two reads of the ring, so the answers may differ for that
    // reason alone: try again.
    if (logbuf::recent_lines() != ring) continue;
    EXPECT_EQ(empty_filter, no_filter);
    break;
  }
  std::vector<std::string> marked = lines(std::nullopt, "MARKED");
  // 400 is the last multiple of 50 below 450. Cutting at "line" drops what the logger puts in
  // front.
  EXPECT_EQ(marked.back().substr(marked.back().find("line")), "line 400 Marked");
  EXPECT_EQ(lines(std::nullopt, "marked").back(), marked.back());
  // Replies run from oldest to newest, so a smaller count still ends with the same line.
  EXPECT_EQ(lines(2, "marked").back(), marked.back());
}

TEST_F(Handler, SetLogLevelTakesTheSixWordsInAnyCase) {
  logbuf::init_logging();
  struct Case {
    std::string word;
    Reply reply;
    int level;
  };
  // The order matters: each refused word expects the level 2 that "Warn" set before it, which
  // shows that a refusal leaves the level alone. The surrounding space in " debug" is not trimmed
  // away, and the quote and line feed come back escaped.
  const Case cases[] = {
      {"DeBuG", json("log level is DEBUG"), 4},
      {"trace", json("log level is TRACE"), 5},
      {"off", json("log level is OFF"), 0},
      {"Warn", json("log level is WARN"), 2},
      {" debug", core::err(std::string("unknown level \" debug\"")), 2},
      {"lo\"ud\n", core::err(std::string("unknown level \"lo\\\"ud\\n\"")), 2},
      {"info", json("log level is INFO"), 3},
  };
  for (const Case& c : cases) {
    Reply reply = call(LogLevelParams{c.word});
    // Comparing the written form covers successes and errors with the same line.
    EXPECT_EQ(write_reply(reply), write_reply(c.reply)) << c.word;
    EXPECT_EQ(logbuf::max_level(), c.level) << c.word;
  }
  // The change to INFO is logged once. The change to OFF leaves no line, since nothing is logged
  // at that level.
  auto recent = logbuf::recent_lines();
  EXPECT_EQ(std::count_if(recent.begin(), recent.end(),
                          [](const std::string& l) { return l.ends_with("quorvane_lib::logbuf: log level: INFO"); }),
            1);
  EXPECT_EQ(std::count_if(recent.begin(), recent.end(), [](const std::string& l) { return l.ends_with("OFF"); }), 0);
}

TEST_F(Handler, SearchHistoryAppliesLimitsFiltersAndTheNote) {
  {
    std::lock_guard lock(state->settings_mutex);
    state->settings.history_keep = std::nullopt;
  }
  // The limit is lifted in the settings and in the store, so the 110 fillers and the entries after
  // them all stay.
  ASSERT_TRUE(settings::history::set_keep(*state->history, std::nullopt).ok());
  for (int i = 0; i < 110; ++i) add_history("x" + std::to_string(i), "filler", std::string("Terminal"), 1000);
  // Appending writes the file each time: leave half a minute of slack for that.
  const std::uint64_t now = now_ms();
  // 90 seconds ago is one and a half minutes, reported as 1. It would become 2 only after another
  // 30 seconds, which is the slack.
  add_history("a", "first Note", std::string("gedit"), now - 90000);
  // Half a minute or more into the future even after a slow append; such an entry must be reported
  // as 0 minutes ago, not as a negative or huge number.
  add_history("b", "second note", std::nullopt, now + 60000);

  auto search = [&](HistoryParams params) { return ok(std::move(params)); };
  json newest = search({})["dictations"];
  // Ten is the limit when none is given.
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest[0]["text"], "second note");
  // 112 entries are stored and 500 are asked for, but a reply holds at most 100.
  EXPECT_EQ(search({std::nullopt, std::nullopt, 500})["dictations"].size(), 100u);
  EXPECT_FALSE(search({}).contains("note"));

  json notes = search({"NOTE", std::nullopt, std::nullopt})["dictations"];
  ASSERT_EQ(notes.size(), 2u);
  // Oldest stored first, so the newest first here is the second one.
  EXPECT_EQ(notes[0], (json{{"app", nullptr}, {"delivered", false}, {"minutes_ago", 0}, {"started_at_ms", now + 60000},
                            {"text", "second note"}, {"words", 2}}));
  EXPECT_EQ(notes[1]["minutes_ago"], 1);
  EXPECT_EQ(notes[1]["app"], "gedit");

  EXPECT_EQ(search({std::nullopt, "GEDIT", std::nullopt})["dictations"].size(), 1u);
  EXPECT_EQ(search({"gedit", std::nullopt, std::nullopt})["dictations"].size(), 0u);  // text only

  // Words whose engine left without telling are not claimed as typed.
  add_history("c", "maybe typed", std::string("gedit"), now, true);
  json maybe = search({"maybe typed", std::nullopt, std::nullopt})["dictations"];
  ASSERT_EQ(maybe.size(), 1u);
  EXPECT_EQ(maybe[0]["delivered"], false);
  // Empty strings filter nothing, just like missing ones, so the default ten come back.
  EXPECT_EQ(search({"", "", std::nullopt})["dictations"].size(), 10u);

  {
    std::lock_guard lock(state->settings_mutex);
    // Only the setting changes; the store still holds its entries. The list below is empty because
    // the request asks for 0, while the note follows from the setting.
    state->settings.history_keep = 0;
  }
  json kept = search({std::nullopt, std::nullopt, 0});
  EXPECT_EQ(kept["dictations"], json::array());
  EXPECT_EQ(kept["note"], "Past dictations are off in Settings → History, so only this run's last one is kept.");
}

// However long an entry is, a search reads only its first MiB.
TEST_F(Handler, SearchHistoryReadsAtMostAMebibyteOfAnEntry) {
  ASSERT_TRUE(settings::history::set_keep(*state->history, std::nullopt).ok());
  const std::string filler(std::size_t{1} << 20, 'a');
  // The needle starts at byte 1048576, counted from 0, the first byte a search does not read.
  add_history("late", filler + "needle", std::nullopt, 1000);
  add_history("early", "needle " + filler, std::nullopt, 2000);
  // The accented letter takes two bytes in UTF-8: the first is the last byte of the mebibyte, the
  // second lies beyond it.
  add_history("cut", std::string((std::size_t{1} << 20) - 1, 'a') + "\u00c9", std::nullopt, 3000);
  json found = ok(HistoryParams{"NEEDLE", std::nullopt, std::nullopt})["dictations"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["text"].get<std::string>().substr(0, 7), "needle ");
  // A character that crosses the mebibyte is left out.
  EXPECT_EQ(ok(HistoryParams{"\u00e9", std::nullopt, std::nullopt})["dictations"].size(), 0u);
}

// A search copies what it answers with, not the history it looks through.
TEST_F(Handler, SearchHistoryHoldsNoCopyOfALongHistory) {
  ASSERT_TRUE(settings::history::set_keep(*state->history, std::nullopt).ok());
  for (int i = 0; i < 10000; ++i) {
    add_history(std::to_string(i), "Note " + std::to_string(i) + ": send the weekly report to the team before Friday.",
                std::string("gtk3-im:gedit"), 1000);
  }
  // The colon and the space make "note 0:" match entry 0 alone, not 10 or 100. "weekly" is in all
  // 10000 texts, so there the default limit of ten decides.
  for (const auto& [query, found] : {std::pair{"nowhere", 0u}, std::pair{"note 0:", 1u}, std::pair{"weekly", 10u}}) {
    // A new watch for each query, started after the history is filled, so the peak does not
    // include storing the entries.
    testing_support::AllocationWatch heap;
    EXPECT_EQ(ok(HistoryParams{query, std::nullopt, std::nullopt})["dictations"].size(), found) << query;
    // The history's texts alone are about a MB.
    EXPECT_LT(heap.peak(), 64u << 10) << query;
  }
}

TEST_F(Handler, GetSettingsListsTenMembersAndTheFixLines) {
  // The expected list below has the commented-out line, because it contains an arrow, and leaves
  // out "plain word", which has none. The carriage returns are gone as well.
  set_word_fixes("cloud code => Claude Code\r\n# old => new\r\nplain word\r\n");
  {
    std::lock_guard lock(state->settings_mutex);
    state->settings.history_keep = std::nullopt;
  }
  json reply = ok(GetSettings{});
  EXPECT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply["word_fixes"], (json{"cloud code => Claude Code", "# old => new"}));
  // Null stands for a history without a limit, as opposed to 0.
  EXPECT_EQ(reply["history_keep"], nullptr);
  EXPECT_EQ(reply["mode"], "toggle");
  EXPECT_EQ(reply["overlay_position"], "top-center");
  ASSERT_FALSE(reply["models"].empty());
  EXPECT_EQ(reply["models"][0]["id"], engine_testing::kV2);
  EXPECT_EQ(reply["models"][0]["installed"], true);
  EXPECT_EQ(reply["models"][0].size(), 4u);
}

TEST_F(Handler, AddWordFixReplacesTheOldFixAndTidiesTheText) {
  // The old fix differs in case and spacing from the words added below, and must still be
  // recognised as the same one. The comment line has to survive; the blank lines do not.
  set_word_fixes("# my fixes\r\n\r\n  CLOUD code  => cloud coat\nfoo => bar\n\n");
  EXPECT_EQ(ok(WordFixParams{"  cloud code ", " Claude Code "}),
            json("Quorvane now writes \"Claude Code\" for \"cloud code\", from the next dictation on."));
  EXPECT_EQ(word_fixes(), "# my fixes\nfoo => bar\ncloud code => Claude Code");
  // In the JSON file a line feed is written as a backslash and an n, hence the doubled
  // backslashes.
  EXPECT_NE(saved_file().find("\"word_fixes\": \"# my fixes\\nfoo => bar\\ncloud code => Claude Code\""),
            std::string::npos);

  const std::string plain = "heard and meant must be plain words (no line breaks, \"=>\" or leading \"#\")";
  // The arrow, the leading "#" and the line breaks are each refused. A word of spaces only gets
  // the other message, since it is trimmed to nothing before the plain-word check.
  const std::pair<WordFixParams, std::string> refused[] = {
      {{"x", "a => b"}, plain}, {{"#x", "y"}, plain},   {{"x", "line\nbreak"}, plain},
      {{"x", "   "}, "both heard and meant are needed"}, {{"", "y"}, "both heard and meant are needed"},
      // Every line break the settings text or an editor would cut the line at.
      {{"cr\rx", "y"}, plain}, {{"x", "vt\vy"}, plain}, {{"x", "ff\fy"}, plain},
      {{"x", "nel\u0085y"}, plain}, {{"ls\u2028x", "y"}, plain}, {{"x", "ps\u2029y"}, plain},
  };
  for (const auto& [params, text] : refused) EXPECT_EQ(err(params), text) << params.heard << "/" << params.meant;
  // None of the refused requests may have touched the text.
  EXPECT_EQ(word_fixes(), "# my fixes\nfoo => bar\ncloud code => Claude Code");
}

TEST_F(Handler, RemoveWordFixDropsEveryMatchOrRefuses) {
  // Two lines fix "a" in different case, and both must go in one request. The blank line stays,
  // unlike when adding, while the line feed at the end is lost.
  set_word_fixes("a => b\n# c => d\nA => c\n=> empty\n\nkeep => me\n");
  EXPECT_EQ(ok(RemoveWordFixParams{" a "}), json("Removed the word fix for \"a\"."));
  EXPECT_EQ(word_fixes(), "# c => d\n=> empty\n\nkeep => me");
  // The empty heard matches only the line that starts with the arrow. The blank line has no arrow
  // and is kept.
  EXPECT_EQ(ok(RemoveWordFixParams{""}), json("Removed the word fix for \"\"."));
  EXPECT_EQ(word_fixes(), "# c => d\n\nkeep => me");
  // The "#" belongs to the heard side here, so a commented-out fix can be removed by naming it
  // with its mark.
  EXPECT_EQ(ok(RemoveWordFixParams{"# C"}), json("Removed the word fix for \"# C\"."));

  std::string before = saved_file();
  EXPECT_EQ(err(RemoveWordFixParams{"nothing"}), "no word fix for \"nothing\"");
  // The only line with an empty heard side went with the earlier request, so the same request is
  // refused now.
  EXPECT_EQ(err(RemoveWordFixParams{""}), "no word fix for \"\"");
  EXPECT_EQ(saved_file(), before);
  EXPECT_EQ(remove_fix_lines("x => y\r\nplain\r\n", "X"), "plain");
}

TEST_F(Handler, ParallelWordFixEditorsLoseNothing) {
  set_word_fixes("");
  // Must be even: each editor adds one fix per round and removes it again in odd rounds, leaving
  // 20 of 40. The two editors together leave 40 lines, which is why the count below equals
  // kRounds.
  constexpr int kRounds = 40;
  auto editor = [&](int who) {
    for (int i = 0; i < kRounds; ++i) {
      std::string heard = fmt::format("w{}-{}", who, i);
      EXPECT_TRUE(call(WordFixParams{heard, "x"}).ok());
      if (i % 2) {
        EXPECT_TRUE(call(RemoveWordFixParams{heard}).ok());
      }
    }
  };
  // The third thread changes nothing, yet it writes back a whole copy of the settings. Were a fix
  // added between its copy and its apply, that fix would be lost; the settings turn rules this
  // out.
  std::thread a(editor, 0), b(editor, 1), c([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(call(SettingsParams{}).ok());
  });
  a.join();
  b.join();
  c.join();
  const std::string fixes = word_fixes();
  // The lines are views into fixes, so that string has to outlive them.
  std::vector<std::string_view> lines = text_lines(fixes);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kRounds)) << fixes;
  for (int who = 0; who < 2; ++who) {
    // Even rounds only, as the odd ones removed their fix.
    for (int i = 0; i < kRounds; i += 2) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), fmt::format("w{}-{} => x", who, i)), lines.end()) << fixes;
    }
  }
}

TEST_F(Handler, ChangeSettingsRefusesAMissingModelBeforeChangingAnything) {
  // The request also asks for hold mode. The mode is read back below to show that nothing of a
  // refused request is applied.
  EXPECT_EQ(err(SettingsParams{"parakeet-tdt-0.6b-v3-int8", settings::ShortcutMode::Hold, std::nullopt, std::nullopt}),
            "model parakeet-tdt-0.6b-v3-int8 is not downloaded; the user can download it in Settings → Speech");
  // The installed model's id in capitals: ids are not matched without case.
  EXPECT_EQ(err(SettingsParams{"PARAKEET-TDT-0.6B-V2-INT8", std::nullopt, std::nullopt, std::nullopt}),
            "model PARAKEET-TDT-0.6B-V2-INT8 is not downloaded; the user can download it in Settings → Speech");
  EXPECT_EQ(state->settings_copy().mode, settings::ShortcutMode::Toggle);

  // A request without members succeeds and reports the current values; the check below shows that
  // it writes the settings file too.
  EXPECT_EQ(ok(SettingsParams{}), (json{{"history_keep", 20}, {"mode", "toggle"},
                                        {"model_id", engine_testing::kV2}, {"overlay_position", "top-center"}}));
  EXPECT_TRUE(fs::exists(path("config/quorvane/settings.json")));
  // A limit of 0 must come back as the number 0, not as null.
  EXPECT_EQ(ok(SettingsParams{engine_testing::kV2, settings::ShortcutMode::Hold,
                              settings::OverlayPosition::BottomRight, 0}),
            (json{{"history_keep", 0}, {"mode", "hold"}, {"model_id", engine_testing::kV2},
                  {"overlay_position", "bottom-right"}}));
  EXPECT_EQ(state->settings_copy().history_keep, 0u);
}

TEST_F(Handler, SendFeedbackNeedsAMessage) {
  // Refused before any sending, so the proxy is needed only for the second request. The
  // environment variable has to be set before that one.
  EXPECT_EQ(err(FeedbackParams{" \n ", std::nullopt}), "the message is empty");
  // A proxy that refuses every connection: the send fails without a request
  // or a name lookup leaving the machine.
  testing_support::ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  EXPECT_EQ(err(FeedbackParams{"it works", " me@example.org "}), "Couldn't send. Check the connection and try again.");
}

TEST_F(Handler, TranscribeFileChecksInOrderAndGivesTheWords) {
  // The capitals in the extension are deliberate, as its case must not matter.
  const fs::path spoken = path("Spoken.WAV");
  testing_support::write_wav(spoken, testing_support::tone_words({"hello", "cloud", "code", "world"}).samples);
  // The folder and the pipe carry the right extension, so they pass the name check and are refused
  // for what they are.
  fs::create_directories(path("folder.wav"));
  ASSERT_EQ(::mkfifo(path("pipe.wav").c_str(), 0600), 0);
  auto sized = [&](std::string name, std::uint64_t size) {
    fs::path file = path(name);
    std::ofstream(file).close();
    // Sets the length without writing a gigabyte of data; the added part reads as zeros.
    fs::resize_file(file, size);
    return file.string();
  };
  // Exactly the limit, so it gets past the size check and fails only in the WAV reader. The file
  // one byte larger stops earlier.
  const std::string exact = sized("exact.wav", 1073741824);
  // The reader's own message with the given path in front: the reply must match it and must not
  // show the descriptor path the engine was handed.
  const std::string not_wav = exact + ": " + core::audio::read_wav_file(exact).error().message();
  const std::string over = sized("over.wav", 1073741825);
  const std::string missing = path("missing.wav").string();
  const std::string wav_error = "only WAV files; convert first, e.g. ffmpeg -i in.m4a -ar 16000 -ac 1 out.wav";
  const std::string not_file = "not a file, or larger than 1 GB";
  // Speech in a file that is not a WAV by its name: what a NUL would cut the path to.
  const fs::path notes = path("notes.txt");
  // Holds real speech, so if the path were cut at the NUL the request would succeed and the test
  // would notice.
  fs::copy_file(spoken, notes);

  // The NUL path is built with an explicit length of 5, because a string made from the bare
  // literal would end at its first byte. Names such as ".wav" and ".." count as having no
  // extension.
  const std::pair<std::string, std::string> refused[] = {
      {"Spoken.WAV", "give an absolute path"},
      {path(".wav").string(), wav_error},
      {path("a.wave").string(), wav_error},
      {path("a.mp3").string(), wav_error},
      {path("..").string(), wav_error},
      {path("folder.wav/").string(), not_file},
      {path("pipe.wav").string(), not_file},
      {over, not_file},
      {missing, missing + ": No such file or directory"},
      {notes.string() + std::string("\0.wav", 5), "the path holds a NUL character"},
      // Past the size check, the reader names the file as given.
      {exact, not_wav},
  };
  for (const auto& [file, text] : refused) EXPECT_EQ(err(TranscribeParams{file}), text) << file;

  json reply = ok(TranscribeParams{spoken.string()});
  // The spoken "cloud code" comes back as "Claude Code": the word fixes apply to files as they do
  // to dictation. The count is four words either way.
  EXPECT_EQ(reply["text"], "hello Claude Code world");
  EXPECT_EQ(reply["words"], 4);
  EXPECT_EQ(reply["model"], engine_testing::kV2);
  EXPECT_TRUE(reply["took_ms"].is_number_unsigned());

  // While a dictation runs, the file checks still come first.
  ASSERT_TRUE(controller::start_dictation(state->controller, controller::SessionRequest{}, false).ok());
  EXPECT_EQ(err(TranscribeParams{missing}), missing + ": No such file or directory");
  EXPECT_EQ(err(TranscribeParams{spoken.string()}), "Quorvane is dictating right now; try again when it is done");
  // Ends the session before the fixture is taken down.
  controller::stop_dictation(state->controller);
}

TEST_F(Handler, CapturePillWithoutAWindowAndEncodingItsPicture) {
  EXPECT_EQ(err(CapturePill{}), "the pill window does not exist");
  // The length of 5 is given because of the zero byte inside. The negative x shows that a position
  // left of the origin keeps its sign.
  windows::PillCapture shown{std::string("abc\0\xff", 5), -5, 7, 300, 64, true};
  EXPECT_EQ(write_reply(pill_reply(shown)),
            "{\"ok\":{\"pill\":{\"height\":64,\"visible\":true,\"width\":300,\"x\":-5,\"y\":7},\"png\":\"YWJjAP8=\"}}\n");
  // A capture that was never filled in has no picture and is not visible, and it must still give a
  // complete reply.
  EXPECT_EQ(pill_reply(windows::PillCapture{})["png"], nullptr);
  EXPECT_EQ(pill_reply(windows::PillCapture{})["pill"]["visible"], false);
}

}  // namespace
