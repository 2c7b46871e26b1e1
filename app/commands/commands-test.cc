// The command dispatcher, the actions and the controller host on the
// application state over fakes.
#include "app/commands/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>
#include <condition_variable>
#include <functional>
#include <thread>

#include "app/commands/settings-turn.h"
#include "app/lib/actions.h"
#include "app/lib/app-test-support.h"
#include "app/mcp/handler.h"
#include "tests/support/log-capture.h"
#include "tests/support/test-support.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;

// Gives each test a fresh application over fakes, along with helpers to run a command, read the
// controller's note and fill the history. The tests drive the program through dispatch or the
// functions behind it, then compare the state, the files under dir, the recorded events and the
// log.
class AppFixture : public testing::Test, public lib::testing::AppOverFakes {
 protected:
  // options() has to be static: it runs while the bases are still being built, when no member
  // function of this object may be called yet.
  AppFixture() : AppOverFakes(options()) {}

  static lib::testing::AppOptions options() {
    lib::testing::AppOptions options;
    // A note has to outlast the gap between the action that sets it and the assertion that reads
    // it through note(), so it is held for five seconds.
    options.timings.note_hold = std::chrono::milliseconds(5000);
    return options;
  }

  // Runs one command and waits for its answer.
  shell::CommandResult call(const std::string& command, json args = json::object()) {
    // The reply may come on another thread, so the result is written and read under this mutex,
    // and the condition variable wakes the caller.
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<shell::CommandResult> result;
    // Each call made through this helper comes from the window labelled "settings". The tests on
    // closed windows rely on that label to tell the owner of a pause or a microphone test from
    // another window.
    bool handled = commands::dispatch(app, shell::Invocation{"settings", command, std::move(args)},
                                      [&](shell::CommandResult answer) {
                                        std::lock_guard lock(mutex);
                                        result = std::move(answer);
                                        // Notified with the lock still held: the waiting caller
                                        // cannot return and destroy the condition variable until
                                        // this callback has let go of the mutex.
                                        answered.notify_all();
                                      });
    // A command that is not handled gets no reply, so waiting for one would only use up the ten
    // seconds.
    if (!handled) return core::err(std::string("(not handled)"));
    std::unique_lock lock(mutex);
    // The predicate also covers commands that answer before dispatch returns: the result is then
    // already there, and the wait ends without a notification.
    EXPECT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return result.has_value(); })) << command;
    // After a timeout the test gets an error result instead of an empty optional being
    // dereferenced, so its own checks still report something readable.
    return result ? std::move(*result) : core::err(std::string("(no answer)"));
  }

  // Empty when the controller shows no note, which differs from a note with empty text.
  std::optional<std::string> note() { return controller::status(state->controller).note; }

  // The number serves as both id and start time and grows with each call, so entries added later
  // are also the newer ones. The first gets "1001" and 1001.
  void add_history(std::string text) {
    settings::history::HistoryEntry entry;
    entry.id = std::to_string(++next_id_);
    entry.started_at_ms = next_id_;
    entry.text = std::move(text);
    ASSERT_TRUE(settings::history::append_entry(*state->history, entry).ok());
  }

 private:
  int next_id_ = 1000;
};

// Each row is a call that must fail with exactly this text. The rows cover a missing key, a value
// of the wrong type, a key spelt differently from the expected camelCase, and well-formed text
// that names no known action or model. The entry added first shows afterwards that nothing was
// deleted.
TEST_F(AppFixture, ArgumentErrors) {
  add_history("keep me");
  struct Case {
    const char* command;
    // A braced list of pairs that start with a string becomes a JSON object, so {{"id", 5}} is
    // {"id":5}. An empty object has to be written as json::object(), since empty braces would give
    // null.
    json args;
    std::string error;
  } cases[] = {
      {"delete_history_item", json::object(),
       "invalid args `id` for command `delete_history_item`: command delete_history_item missing required key id"},
      {"delete_history_item", {{"id", 5}},
       "invalid args `id` for command `delete_history_item`: invalid type: integer `5`, expected a string"},
      {"list_history", {{"query", ""}, {"offset", 0}},
       "invalid args `limit` for command `list_history`: command list_history missing required key limit"},
      {"mic_test", {{"on", "true"}},
       "invalid args `on` for command `mic_test`: invalid type: string \"true\", expected a boolean"},
      {"overlay_hit_area", {{"x", 1}, {"y", 2}, {"width", 3}},
       "invalid args `height` for command `overlay_hit_area`: command overlay_hit_area missing required key height"},
      {"overlay_viewport", {{"width", "400"}},
       "invalid args `width` for command `overlay_viewport`: invalid type: string \"400\", expected f64"},
      {"open_window", {{"label", nullptr}},
       "invalid args `label` for command `open_window`: invalid type: null, expected a string"},
      {"open_window", {{"label", "settings"}, {"page", 3}},
       "invalid args `page` for command `open_window`: invalid type: integer `3`, expected a string"},
      {"complete_onboarding", {{"launchAtLogin", 1}},
       "invalid args `launchAtLogin` for command `complete_onboarding`: invalid type: integer `1`, expected a boolean"},
      {"complete_onboarding", {{"launch_at_login", true}},
       "invalid args `launchAtLogin` for command `complete_onboarding`: command complete_onboarding missing required "
       "key launchAtLogin"},
      {"send_feedback", {{"message", "hi"}},
       "invalid args `email` for command `send_feedback`: command send_feedback missing required key email"},
      {"set_settings", {{"settings", json::array()}},
       "invalid args `settings` for command `set_settings`: invalid type: sequence, expected struct Settings"},
      {"style_setup_completed", {{"source", false}},
       "invalid args `source` for command `style_setup_completed`: invalid type: boolean `false`, expected a string"},
      {"dictation", {{"action", "Toggle"}}, "unknown action Toggle"},
      {"dictation", {{"action", "pause"}}, "unknown action pause"},
      {"voice_record", {{"action", "Finish"}}, "unknown action Finish"},
      {"download_model", {{"id", "silero-vad"}}, "unknown model silero-vad"},
  };
  for (const Case& c : cases) {
    auto result = call(c.command, c.args);
    // Stops here on success, because error() below has a meaning only for a failed result.
    ASSERT_FALSE(result.ok()) << c.command << " " << c.args.dump();
    EXPECT_EQ(result.error(), c.error) << c.command << " " << c.args.dump();
  }
  // The settings reader names what it refused.
  auto bad_mode = call("set_settings", {{"settings", {{"mode", "sideways"}}}});
  ASSERT_FALSE(bad_mode.ok());
  // Only the prefix and the refused value are compared, which leaves the wording between them to
  // the settings reader.
  EXPECT_TRUE(bad_mode.error().starts_with("invalid args `settings` for command `set_settings`: ")) << bad_mode.error();
  EXPECT_NE(bad_mode.error().find("sideways"), std::string::npos) << bad_mode.error();
  // Nothing ran: the history is as it was and nothing started.
  EXPECT_EQ(settings::history::list_entries(*state->history).size(), 1u);
  // The refused "Toggle" and the refused microphone test must not have reached the engine.
  EXPECT_EQ(engine->runs(), 0u);
}

// The History page asks for the page it draws; a deletion tells it that the
// history changed and how long it is.
TEST_F(AppFixture, ListHistoryAnswersAPageOfWhatItFinds) {
  add_history("one");
  add_history("two");
  add_history("another ONE");
  // The leading space shows that the query is trimmed: "one" would not match " one" as it stands.
  // Upper and lower case count as equal, so "one" and "another ONE" both match. The newest match
  // comes first, so offset 1 skips "another ONE" and leaves "one", a page of one entry although
  // the limit is 5.
  auto page = call("list_history", {{"query", " one"}, {"offset", 1}, {"limit", 5}});
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page.value()["total"], 3);
  EXPECT_EQ(page.value()["matched"], 2);
  ASSERT_EQ(page.value()["entries"].size(), 1u);
  EXPECT_EQ(page.value()["entries"][0]["text"], "one");
  std::string id = page.value()["entries"][0]["id"];
  ASSERT_TRUE(call("delete_history_item", {{"id", id}}).ok());
  // Three entries less the deleted one: the event carries the new length, not the entries.
  EXPECT_EQ(events("quorvane://history").back(), (ordered_json{{"total", 2}}));
  // An empty query matches every entry. With offset 0 and limit 1 the page holds just the newest
  // one left, which also shows that the deletion took the right entry.
  EXPECT_EQ(call("list_history", {{"query", ""}, {"offset", 0}, {"limit", 1}}).value()["entries"][0]["text"],
            "another ONE");
}

TEST_F(AppFixture, NamesMatchExactlyAndFourAnswerAtOnce) {
  EXPECT_EQ(commands::command_names().size(), 43u);
  // A different case, a hyphen, a trailing space, an empty name and a plugin's command are all
  // left unhandled. The dispatcher then returns false and must not reply as well, or a caller that
  // falls back to something else would see two answers.
  for (const char* name : {"Get_status", "get-status", "get_status ", "", "plugin:app|version"}) {
    bool replied = false;
    EXPECT_FALSE(commands::dispatch(app, {"settings", name, json::object()}, [&](auto) { replied = true; })) << name;
    EXPECT_FALSE(replied) << name;
  }
  std::thread::id caller = std::this_thread::get_id();
  for (std::string_view name : commands::command_names()) {
    // This list has to change together with runs_at_once: the loop goes over all command names, so
    // a command that moves to or from the caller's thread fails here.
    bool at_once = name == "has_claude_key" || name == "style_setup_completed" || name == "close_write_like_me" ||
                   name == "type_as_said";
    EXPECT_EQ(commands::runs_at_once(name), at_once) << name;
  }
  // Three of the four are really run, with empty arguments. The fourth, style_setup_completed,
  // reads a source argument and is covered by the loop above only.
  for (const char* name : {"has_claude_key", "type_as_said", "close_write_like_me"}) {
    // Needs no mutex: the reply is expected on this same thread, before dispatch returns.
    std::optional<std::thread::id> replied_on;
    json args = json::object();
    EXPECT_TRUE(commands::dispatch(app, {"settings", name, args}, [&](auto) { replied_on = std::this_thread::get_id(); }));
    ASSERT_TRUE(replied_on) << name << " did not answer before the dispatcher returned";
    EXPECT_EQ(*replied_on, caller) << name;
  }
  // The counterpart for a command that does not run at once. Its reply comes from another thread,
  // hence the mutex around the id and the polling until it is set.
  std::mutex mutex;
  std::optional<std::thread::id> task_thread;
  commands::dispatch(app, {"settings", "get_status", json::object()}, [&](auto) {
    std::lock_guard lock(mutex);
    task_thread = std::this_thread::get_id();
  });
  ASSERT_TRUE(controller::fakes::eventually([&] {
    std::lock_guard lock(mutex);
    return task_thread.has_value();
  }));
  EXPECT_NE(*task_thread, caller);
}

TEST_F(AppFixture, DecodingOfOptionalTextAndNumbers) {
  // A missing key and an explicit null both mean that no text was given. A value of another type
  // is still an error, as the open_window row with page 3 in ArgumentErrors shows.
  auto page = [](json args) { return commands::optional_text_arg({"settings", "open_window", args}, "page"); };
  EXPECT_EQ(page(json::object()).value(), std::nullopt);
  EXPECT_EQ(page({{"page", nullptr}}).value(), std::nullopt);
  EXPECT_EQ(page({{"page", "general"}}).value(), "general");
  // A JSON integer is accepted where a floating-point number is wanted: 400 arrives as 400.0,
  // while the string "400" is refused in ArgumentErrors.
  auto width = commands::number_arg({"overlay", "overlay_viewport", {{"width", 400}}}, "width");
  ASSERT_TRUE(width.ok());
  EXPECT_EQ(width.value(), 400.0);
  // Text is handed over untrimmed; a command that wants the ends cut off has to do it itself.
  EXPECT_EQ(commands::text_arg({"s", "delete_history_item", {{"id", " a "}}}, "id").value(), " a ");
}

TEST_F(AppFixture, SettingsRoundTripAndApply) {
  // An argument that the command does not know is ignored rather than refused.
  auto read = call("get_settings", {{"unused", 1}});
  ASSERT_TRUE(read.ok());
  // Compared as text, so the order of the keys counts as well as the values.
  EXPECT_EQ(read.value().dump(), settings::to_compact_json(settings::Settings{}));

  // The record as read, sent back: saved, held and announced; nothing else.
  std::size_t before = event_count();
  // Parsed into the plain json type, which sorts its keys, so the record sent back need not have
  // the key order in which it was read.
  json same = json::parse(read.value().dump());
  ASSERT_TRUE(call("set_settings", {{"settings", same}}).ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "config/quorvane/settings.json"));
  // The total is checked next to the settings count below: one new event of any kind, and that one
  // is the settings event. A second announcement under another name would fail here.
  EXPECT_EQ(event_count(), before + 1);
  EXPECT_EQ(events("quorvane://settings").size(), 1u);

  // The caller's install id never counts; usage statistics decide it.
  same["install_id"] = "mine";
  // With statistics on, the sent "mine" is replaced by an id of 36 characters. Switching them off
  // again empties the id, although the record sent still says "mine".
  same["usage_stats"] = true;
  auto applied = call("set_settings", {{"settings", same}});
  ASSERT_TRUE(applied.ok());
  std::string id = applied.value()["install_id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, "mine");
  same["usage_stats"] = false;
  EXPECT_EQ(call("set_settings", {{"settings", same}}).value()["install_id"], "");

  // A limit of 0 empties the history and says so.
  add_history("one");
  add_history("two");
  // Zero is a real limit and means that nothing is kept. The last check of this test makes sure
  // that it stays a zero in an optional and does not turn into the empty value.
  same["history_keep"] = 0;
  ASSERT_TRUE(call("set_settings", {{"settings", same}}).ok());
  EXPECT_TRUE(settings::history::list_entries(*state->history).empty());
  ASSERT_FALSE(events("quorvane://history").empty());
  EXPECT_EQ(events("quorvane://history").back(), (ordered_json{{"total", 0}}));
  EXPECT_EQ(state->settings_copy().history_keep, std::optional<std::uint64_t>(0));
}

// Quick changes from the pages (handed over as the main thread receives them,
// answers not awaited) mixed with the control socket's: each round ends with
// the last change asked in force and on disk, whoever asked it.
TEST_F(AppFixture, SettingsChangesApplyInTheOrderAsked) {
  // Each round asks for 12 changes over the socket and 12 from the page at the same time, then one
  // last change from each, so 13 page answers are due per round.
  constexpr int kRounds = 8;
  constexpr int kBurst = 12;
  std::mutex mutex;
  std::condition_variable answered;
  int answers = 0;
  // Sends a complete record and returns without waiting for the answer. All page changes are asked
  // from the test's own thread, which gives them a definite order even while several are still
  // pending.
  auto ask_page = [&](const settings::Settings& record) {
    json args = {{"settings", json::parse(settings::to_compact_json(record))}};
    ASSERT_TRUE(commands::dispatch(app, shell::Invocation{"settings", "set_settings", std::move(args)},
                                   [&](shell::CommandResult answer) {
                                     EXPECT_TRUE(answer.ok()) << answer.error();
                                     std::lock_guard lock(mutex);
                                     ++answers;
                                     answered.notify_all();
                                   }));
  };
  // Unlike the page's way in, this returns with the reply in hand, so once the socket thread has
  // been joined all of its changes are done.
  auto ask_socket = [&](mcp::SettingsParams params) {
    mcp::Reply reply = mcp::handle_request(app, std::move(params));
    EXPECT_TRUE(reply.ok()) << reply.error();
  };
  const std::filesystem::path file = dir / "config/quorvane/settings.json";
  for (int round = 0; round < kRounds; ++round) {
    int asked = 0;
    std::thread socket([&] {
      for (int i = 0; i < kBurst; ++i) {
        mcp::SettingsParams params;
        // The socket changes a single field and leaves the others as they are, while a page record
        // replaces all of them. The two kinds therefore disturb each other if one works from
        // settings that are out of date.
        params.overlay_position = i % 2 ? settings::OverlayPosition::TopRight : settings::OverlayPosition::BottomCenter;
        ask_socket(params);
      }
    });
    for (int i = 0; i < kBurst; ++i, ++asked) {
      settings::Settings record;
      // The round and the number make each record unique, so a stale one that wins shows up by its
      // text in the failure.
      record.word_fixes = fmt::format("round {} change {} => x", round, i);
      record.history_keep = i;
      ask_page(record);
    }
    // Joining first ensures that no socket change of the burst can be asked after the last page
    // change below, which would leave the expected result open.
    socket.join();
    settings::Settings last;
    last.word_fixes = fmt::format("round {} last => x", round);
    last.history_keep = 5;
    ask_page(last);
    ++asked;
    // Sets only the mode and is asked while the last page change may still be waiting. Had it
    // overtaken that change, the complete record would put the mode back to its default; had it
    // started from older settings, the word fixes of the last record would be lost.
    mcp::SettingsParams after;
    after.mode = settings::ShortcutMode::Hold;
    ask_socket(after);
    {
      std::unique_lock lock(mutex);
      // The count goes back to zero under the same lock, and only once all 13 answers are in, so
      // no late answer of this round can count towards the next.
      ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(30), [&] { return answers == asked; }));
      answers = 0;
    }
    // The last page record with the socket's mode on top. The overlay position is the default one
    // again, because that record replaced whatever the burst had left there.
    settings::Settings expected = last;
    expected.mode = settings::ShortcutMode::Hold;
    EXPECT_EQ(settings::to_compact_json(state->settings_copy()), settings::to_compact_json(expected)) << round;
    // The file is read back separately, since the memory could be right while an older save
    // reached the disk last.
    auto saved = settings::settings_from_json_text(testing_support::read_file(file));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(settings::to_compact_json(saved.value()), settings::to_compact_json(expected)) << round;
  }
}

// A settings folder that cannot be written: the change is refused with the
// save's error, which the log also gets, and neither the record in force nor
// the file on disk changes.
TEST_F(AppFixture, AChangeThatCannotBeSavedIsRefusedLoggedAndLosesNothing) {
  const std::filesystem::path folder = dir / "config/quorvane";
  struct Case {
    std::string name;
    // Puts the obstacle in place. Both obstacles are of the wrong file type rather than a matter
    // of permission bits, which would not stop a test run as root.
    std::function<void()> block;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"the folder is a file", [&] { testing_support::write_file(folder, "not a folder"); }, "create " + folder.string() + ": "},
      {"the temporary file cannot be opened",
       [&] {
         // A good file is saved before the obstacle appears, so this case has contents on disk
         // that a failed save could damage. The directory then occupies the name of the temporary
         // file, which cannot be opened for writing.
         settings::Settings kept;
         kept.word_fixes = "kept => as it was";
         ASSERT_TRUE(settings::save_settings(kept).ok());
         std::filesystem::create_directories(folder / "settings.json.tmp");
       },
       "write " + (folder / "settings.json.tmp").string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; remove_all works on the plain file of the first case as
    // well as on a folder.
    std::filesystem::remove_all(folder);
    c.block();
    // In the first case the folder itself is a file, so there is nothing to read below it and the
    // text stays empty. The comparison after the refusal is then skipped.
    const std::string file_before = std::filesystem::is_regular_file(folder / "settings.json")
                                        ? testing_support::read_file(folder / "settings.json")
                                        : "";
    const std::string held_before = settings::to_compact_json(state->settings_copy());
    // Events and log records are collected only from here on, so what the setup did cannot be
    // taken for the effect of the refused change.
    clear_events();
    testing_support::LogCapture logs;
    json changed = json::parse(held_before);
    changed["mode"] = "hold";
    auto refused = call("set_settings", {{"settings", changed}});
    ASSERT_FALSE(refused.ok());
    // Only the start is compared, because the rest of the message is the reason given by the
    // system.
    EXPECT_TRUE(refused.error().starts_with(c.error_start)) << refused.error();
    std::vector<std::string> warnings;
    for (const auto& record : logs.records()) {
      if (record.level == core::log::Level::Warn && record.target == commands::kLogTarget) {
        warnings.push_back(record.message);
      }
    }
    // Exactly one warning under the commands' log target, and it contains the error the caller
    // got. A failure logged twice would fail here too.
    EXPECT_THAT(warnings, testing::ElementsAre(testing::HasSubstr(refused.error())));
    EXPECT_EQ(settings::to_compact_json(state->settings_copy()), held_before);
    if (!file_before.empty()) {
      EXPECT_EQ(testing_support::read_file(folder / "settings.json"), file_before);
    }
    EXPECT_TRUE(events("quorvane://settings").empty());
  }
}

TEST_F(AppFixture, ClaudeKeyCommands) {
  std::filesystem::path key = dir / "config/quorvane/claude-api-key";
  std::filesystem::path saved = dir / "config/quorvane/settings.json";
  EXPECT_EQ(call("style_from_messages", {{"messages", "hi"}}).error(), "No Claude API key in Settings");

  // White space at both ends is cut off before the key is stored, as the read of the file further
  // down shows. The answer true says that a key is now present.
  EXPECT_EQ(call("set_claude_key", {{"key", " sk-one \n"}}).value(), true);
  EXPECT_FALSE(std::filesystem::exists(saved)) << "write_like_me was off: the settings stay as they were";
  EXPECT_EQ(call("has_claude_key").value(), true);
  // A line break inside the key is not trimmed away but refused, and the file checked next still
  // holds the earlier key.
  EXPECT_EQ(call("set_claude_key", {{"key", "sk-two\r\nx-evil: 1"}}).error(),
            "The key contains characters that are not allowed.");
  EXPECT_EQ(testing_support::read_file(key), "sk-one");

  {
    std::lock_guard lock(state->settings_mutex);
    // Set straight in memory, without a save or an event. The settings file and the single
    // settings event found after the removal can therefore only come from the removal itself.
    state->settings.write_like_me = true;
  }
  // Only white space is left, so this counts as removing the key: the file goes, write_like_me is
  // switched off, and that change is saved and announced once.
  EXPECT_EQ(call("set_claude_key", {{"key", " \t "}}).value(), false);
  EXPECT_FALSE(std::filesystem::exists(key));
  EXPECT_FALSE(state->settings_copy().write_like_me);
  EXPECT_TRUE(std::filesystem::exists(saved));
  EXPECT_EQ(events("quorvane://settings").size(), 1u);
  EXPECT_EQ(call("has_claude_key").value(), false);
}

// Removing the key switches "Write like me" off from the settings in force
// when its turn comes, so a change asked while it waits is kept.
TEST_F(AppFixture, RemovingTheClaudeKeyKeepsAChangeAskedMeanwhile) {
  {
    std::lock_guard lock(state->settings_mutex);
    state->settings.write_like_me = true;
  }
  std::optional<shell::CommandResult> removed;
  std::thread remove;
  {
    // Holds the turn on this thread, so the removal started below has to queue behind it. The end
    // of the block gives the turn up.
    commands::SettingsTurn earlier;
    ASSERT_EQ(commands::SettingsTurn::in_line(), 1u);
    remove = std::thread([&] { removed = call("set_claude_key", {{"key", ""}}); });
    // EXPECT rather than ASSERT: an early return here would destroy a thread that has not been
    // joined, and that ends the whole program.
    EXPECT_TRUE(testing_support::eventually([] { return commands::SettingsTurn::in_line() == 2; },
                                            std::chrono::seconds(10)))
        << "the removal never queued";
    // This copy still has write_like_me on, as the removal has not had its turn. Had the removal
    // taken its own copy before queueing, it would now write back the old overlay position.
    settings::Settings changed = state->settings_copy();
    changed.overlay_position = settings::OverlayPosition::BottomRight;
    EXPECT_TRUE(commands::apply_settings(app, changed).ok());
  }
  // The result is written by the other thread without a lock; joining is what makes it ready to
  // read.
  remove.join();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->value(), false);
  settings::Settings now = state->settings_copy();
  EXPECT_FALSE(now.write_like_me);
  EXPECT_EQ(now.overlay_position, settings::OverlayPosition::BottomRight) << "the change asked meanwhile was lost";
}

TEST_F(AppFixture, FinishedDictationsBecomeHistory) {
  lib::Host host(app);
  {
    std::lock_guard lock(state->stop_mutex);
    // Left over on purpose, to show that finishing a dictation resets the marker to None and it
    // cannot be counted against the next one.
    state->stop_marker = lib::StopMarker::Escape;
  }
  controller::DictationRecord record;
  // Three spaces between two words: the count of 2 below shows that a run of spaces separates
  // words only once.
  record.text = "hello   world";
  record.started_at_ms = 1700000000123;
  record.duration_ms = 2500;
  record.target_client = "gtk3-im:gedit";
  record.spoken = "hallo world";
  record.undelivered = true;
  host.finished(record);
  auto entries = settings::history::list_entries(*state->history);
  ASSERT_EQ(entries.size(), 1u);
  // The id is the start time in milliseconds written as text, which is why a second record with
  // the same start time needs the suffix "-1".
  EXPECT_EQ(entries[0].id, "1700000000123");
  EXPECT_EQ(entries[0].words, 2u);
  EXPECT_EQ(entries[0].spoken, "hallo world");
  EXPECT_TRUE(entries[0].undelivered);
  // That the history changed, not the history itself.
  ASSERT_EQ(events("quorvane://history").size(), 1u);
  EXPECT_EQ(events("quorvane://history")[0], (ordered_json{{"total", 1}}));
  EXPECT_EQ(state->stop_marker, lib::StopMarker::None);

  // The same start time again: the entry is kept under an id of its own.
  host.finished(record);
  ASSERT_EQ(events("quorvane://history").size(), 2u);
  EXPECT_EQ(settings::history::list_entries(*state->history)[0].id, "1700000000123-1");

  // Nothing recognised: no entry, no history event.
  host.finished(controller::DictationRecord{});
  EXPECT_EQ(settings::history::list_entries(*state->history).size(), 2u);
  EXPECT_EQ(events("quorvane://history").size(), 2u);

  // JSON has no form for NaN, so the level goes out as null. The 0.5 after it is exact in binary
  // and prints as it was written.
  host.level(NAN);
  host.level(0.5f);
  auto levels = events("quorvane://level");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].dump(), R"({"level":null})");
  EXPECT_EQ(levels[1].dump(), R"({"level":0.5})");
  EXPECT_EQ(lib::stopped_by(lib::StopMarker::CloseButton), "close_button");
}

// Each update sends the pages the end of a long dictation, not all of it: whole
// words, and whole characters when one word is longer than what is sent.
TEST_F(AppFixture, TranscriptUpdatesSendTheEndOfALongDictation) {
  std::string words;
  // Builds a text of more than three times the limit from short words. The final "last" has no
  // space after it, so the text ends in a word.
  for (int i = 0; words.size() < 3 * lib::kShownCommittedBytes; ++i) words += fmt::format("word{} ", i);
  words += "last";
  // One word without spaces, made of a character that takes two bytes in UTF-8, so a cut at an
  // arbitrary byte could land in the middle of a character.
  std::string one_word;
  while (one_word.size() < 3 * lib::kShownCommittedBytes) one_word += "\u00e9";
  struct Case {
    const char* name;
    std::string committed;
    bool whole;
  } cases[] = {
      {"short", "Hello world", true},
      {"long", words, false},
      {"one long word", one_word, false},
  };
  lib::Host host(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_events();
    host.transcript({c.committed, "and more"});
    const auto sent = events("quorvane://transcript");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["tentative"], "and more");
    const std::string committed = sent[0]["committed"];
    if (c.whole) {
      EXPECT_EQ(committed, c.committed);
      continue;
    }
    EXPECT_LE(committed.size(), lib::kShownCommittedBytes);
    // Moving the cut to a boundary may cost a little, but less than 20 bytes; sending next to
    // nothing would otherwise pass the other checks.
    EXPECT_GT(committed.size(), lib::kShownCommittedBytes - 20);
    EXPECT_TRUE(c.committed.ends_with(committed));
    // Where the sent part begins in the full text. It is above zero, since the text is at least
    // three times as long as what may be sent, so the byte before it can be looked at.
    const std::size_t from = c.committed.size() - committed.size();
    if (c.committed.find(' ') != std::string::npos) {
      EXPECT_EQ(c.committed[from - 1], ' ') << committed.substr(0, 20);
    } else {
      // Starting with the whole two-byte character proves that the cut did not fall between its
      // bytes.
      EXPECT_TRUE(committed.starts_with("\u00e9"));
    }
  }
}

TEST_F(AppFixture, PasteLastNeverClaimsTextThatWasNotTyped) {
  struct Case {
    bool injects;
    controller::FocusInfo focus;
    std::string note;
    std::size_t commits;
    // How the sink answers a commit. Rows that leave it out get Ok, so only the last one plays the
    // engine that does not reply in time.
    controller::DeliveryOutcome answer = controller::DeliveryOutcome::Ok;
  } cases[] = {
      // Overlay-only: the sink would accept the text and type it nowhere.
      {false, {"overlay", "Quorvane overlay", 0, true}, "Copied to the clipboard", 0},
      {true, {"ctx", "gtk3-im:app", controller::kPurposePassword, true}, "Password field: copied instead", 0},
      {true, {"", "", 0, false}, "No text field focused: copied instead", 0},
      // The engine may still type it: on the clipboard it would be pasted twice.
      {true, {"ctx", "gtk3-im:app", 0, true}, "May still be typed", 0, controller::DeliveryOutcome::Unanswered},
  };
  add_history("last words");
  for (const Case& c : cases) {
    sink->set_injects(c.injects);
    sink->set_focus(c.focus);
    sink->set_commit_outcome(c.answer);
    std::string said;
    lib::paste_last(app, [&](const std::string& text) { said = text; });
    EXPECT_EQ(note(), c.note);
    EXPECT_EQ(sink->commits().size(), c.commits) << c.note;
    // The spoken message may mention the clipboard only when the text was put there, which is each
    // row but the unanswered one.
    EXPECT_EQ(said.find("is on the clipboard") != std::string::npos, c.answer == controller::DeliveryOutcome::Ok)
        << said;
  }
  // The last row left the sink unanswering, so this is set back before the case in which the text
  // really is typed into the focused field.
  sink->set_commit_outcome(controller::DeliveryOutcome::Ok);
  sink->set_injects(true);
  sink->set_focus({"ctx", "gtk3-im:app", 0, true});
  lib::paste_last(app);
  EXPECT_EQ(sink->typed("ctx"), "last words");
}

TEST_F(AppFixture, ActionsWithoutADictation) {
  testing_support::LogCapture log;
  lib::dispatch_action(app, lib::Action::CopyLast);
  EXPECT_EQ(note(), "Nothing dictated yet");
  lib::dispatch_action(app, lib::Action::WriteLikeMe);
  // The action is refused before anything starts, because write_like_me is off in the default
  // settings.
  EXPECT_EQ(engine->runs(), 0u);
  auto messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "action CopyLast failed: no dictation yet"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "action WriteLikeMe failed: Write like me is off"),
            messages.end());

  // The first element is the program's path, as in argv, and what follows it is the request.
  // "--help" and "--version" are logged as bad arguments, while "start" begins a dictation, the
  // only engine run counted at the end.
  lib::on_second_instance(app, {"/usr/bin/quorvane", "--help"});
  lib::on_second_instance(app, {"/usr/bin/quorvane", "--version"});
  lib::on_second_instance(app, {"/usr/bin/quorvane", "start"});
  messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "second instance: bad arguments None"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "second instance: bad arguments Some(\"--version\")"),
            messages.end());
  EXPECT_EQ(engine->runs(), 1u);
}

TEST_F(AppFixture, DiagnosticsCarryEveryKeyInOrder) {
  // A null value stands for an unset variable, so the "(default)" and "microphone" checked below
  // do not depend on the environment the tests run in.
  ScopedEnv backend("GDK_BACKEND", nullptr);
  ScopedEnv audio("QUORVANE_TEST_AUDIO", nullptr);
  auto report = call("get_diagnostics");
  ASSERT_TRUE(report.ok());
  std::vector<std::string> keys;
  // The answer keeps its keys in the order they were inserted, so this list checks the order of
  // the report as well as its completeness.
  for (const auto& [key, value] : report.value().items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "speech", "sink", "sink_injects", "ime", "engine", "audio",
                                            "last_session", "models_dir", "session_type", "gdk_backend", "shortcut",
                                            "settings_path", "log_path", "history_path", "log"}));
  const auto& r = report.value();
  EXPECT_EQ(r["version"], "0.1.9");
  EXPECT_EQ(r["engine"], "not loaded");
  EXPECT_EQ(r["audio"], "microphone");
  EXPECT_TRUE(r["last_session"].is_null());
  EXPECT_EQ(r["gdk_backend"], "(default)");
  EXPECT_EQ(r["shortcut"].dump(),
            R"({"backend":"none","session_type":"","registered":false,"trigger":"","supports_hold":false,)"
            R"("error":null,"gnome_binding":null,"gnome_available":false})");
  EXPECT_EQ(r["settings_path"], (dir / "config/quorvane/settings.json").string());
  EXPECT_TRUE(r["log"].is_array());
}

// Outside an AppImage the update commands answer at once and only log; a
// restart asked for during a dictation leaves the program running.
TEST_F(AppFixture, UpdateCommandsOutsideAnAppImage) {
  ScopedEnv appimage("APPIMAGE", nullptr);
  testing_support::LogCapture log;
  EXPECT_EQ(call("get_update_status")->dump(), R"({"state":"unavailable"})");
  EXPECT_EQ(call("check_updates")->dump(), "null");
  // The restart request has to find a dictation running, so that it is postponed and still answers
  // null.
  ASSERT_TRUE(controller::start_dictation(state->controller, {}, false).ok());
  EXPECT_EQ(call("restart_to_update")->dump(), "null");
  auto lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "updates: not running from an AppImage or app bundle, nothing to check"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "updates: restart postponed, dictation in progress"), lines.end());
  EXPECT_TRUE(events("quorvane://update").empty());
}

TEST_F(AppFixture, VoiceCommands) {
  // Nothing recorded: cancel and finish change nothing but say so.
  ASSERT_TRUE(call("voice_record", {{"action", "cancel"}}).ok());
  ASSERT_EQ(events("quorvane://voice").size(), 1u);
  EXPECT_EQ(events("quorvane://voice")[0]["state"], "idle");

  // Deleting a fingerprint that is not there still switches the setting off.
  {
    std::lock_guard lock(state->settings_mutex);
    // Switched on in memory only, so the deletion has something to switch off and the one settings
    // event is its own.
    state->settings.only_my_voice = true;
  }
  ASSERT_TRUE(call("voice_delete").ok());
  EXPECT_FALSE(state->settings_copy().only_my_voice);
  ASSERT_EQ(events("quorvane://settings").size(), 1u);
  EXPECT_EQ(events("quorvane://settings")[0]["only_my_voice"], false);
  // One from the cancel at the top and one from the deletion, which announces itself even though
  // there was no fingerprint to delete.
  EXPECT_EQ(events("quorvane://voice").size(), 2u);

  // A saved fingerprint switches it on and announces the settings.
  commands::on_voice_event(app, voice::Saved{});
  EXPECT_TRUE(state->settings_copy().only_my_voice);
  EXPECT_EQ(events("quorvane://settings").back()["only_my_voice"], true);
  commands::on_voice_event(app, voice::Level{0.25f});
  EXPECT_EQ(events("quorvane://level").back().dump(), R"({"level":0.25})");

  // No recording while a dictation runs, and no event about it.
  ASSERT_TRUE(controller::start_dictation(state->controller, {}, false).ok());
  // Counted after the dictation has started, so only an event from the refused recording could
  // change the number.
  std::size_t voice_events = events("quorvane://voice").size();
  auto refused = call("voice_record", {{"action", "start"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Stop dictation first.");
  EXPECT_EQ(events("quorvane://voice").size(), voice_events);
}

// A window that goes away while its recorder holds the pause gives the
// shortcuts back; one that resumed itself, or never paused, changes nothing.
TEST_F(AppFixture, ClosedWindowResumesItsShortcutPause) {
  // The pause is recorded for "settings", the window call() speaks for. Closing "onboarding" must
  // not lift it, closing "settings" lifts it once, and doing so again finds nothing left to lift.
  ASSERT_TRUE(call("pause_shortcut", {{"paused", true}}).ok());
  size_t announced = events("quorvane://shortcut").size();
  commands::resume_shortcuts_of(app, "onboarding");
  EXPECT_EQ(events("quorvane://shortcut").size(), announced);
  commands::resume_shortcuts_of(app, "settings");
  EXPECT_EQ(events("quorvane://shortcut").size(), announced + 1);
  commands::resume_shortcuts_of(app, "settings");
  EXPECT_EQ(events("quorvane://shortcut").size(), announced + 1);

  ASSERT_TRUE(call("pause_shortcut", {{"paused", true}}).ok());
  ASSERT_TRUE(call("pause_shortcut", {{"paused", false}}).ok());
  announced = events("quorvane://shortcut").size();
  commands::resume_shortcuts_of(app, "settings");
  // The page had already resumed by itself, so the close has no pause to end and announces
  // nothing.
  EXPECT_EQ(events("quorvane://shortcut").size(), announced);
}

// A window that goes away during the microphone test its page started takes
// the test with it; another window going away leaves it running.
TEST_F(AppFixture, ClosedWindowStopsItsMicrophoneTest) {
  ASSERT_TRUE(call("mic_test", {{"on", true}}).ok());
  ASSERT_TRUE(controller::status(state->controller).mic_test);
  // Another window's close leaves the test running, as it belongs to the window that started it.
  commands::stop_mic_test_of(app, "onboarding");
  EXPECT_TRUE(controller::status(state->controller).mic_test);
  commands::stop_mic_test_of(app, "settings");
  EXPECT_FALSE(controller::status(state->controller).mic_test);

  // Stopped by its page first: a later close changes nothing.
  ASSERT_TRUE(call("mic_test", {{"on", true}}).ok());
  ASSERT_TRUE(call("mic_test", {{"on", false}}).ok());
  // A second round of on and off shows that repeated tests leave no ownership behind that the
  // close could act on.
  ASSERT_TRUE(call("mic_test", {{"on", true}}).ok());
  ASSERT_TRUE(call("mic_test", {{"on", false}}).ok());
  // Publishing the state again would be visible to the pages, so the count of state events must
  // stay the same, not only the mic_test flag.
  size_t published = events("quorvane://state").size();
  commands::stop_mic_test_of(app, "settings");
  EXPECT_EQ(events("quorvane://state").size(), published);
}

}  // namespace
