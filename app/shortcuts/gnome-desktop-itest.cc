// The GNOME custom keybinding is offered and added only on a desktop that runs
// it: the real gsettings program with its keyfile backend finds GNOME's schema
// on any desktop where the package is installed.
#include <gtest/gtest.h>

#include <condition_variable>

#include "app/commands/commands.h"
#include "app/shortcuts/gnome-shortcut.h"
#include "app/shortcuts/registration.h"
#include "app/shortcuts/test-app.h"
#include "tests/support/test-support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

const std::string kListSchema(shortcuts::kListSchema);

// Each test runs the real gsettings against an empty keyfile store of its own. The suite set-up
// looks for the program first and then for the media-keys schema, as the listing cannot be read
// without the program.
class GnomeDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::require_program("gsettings");
    auto listed = shortcuts::run_gsettings({"list-schemas"});
    if (!listed.ok() || listed->find(kListSchema) == std::string::npos) {
      testing_support::skip("GNOME's media-keys schema is missing (package gnome-settings-daemon-common)");
    }
  }

  // Runs the command through the dispatcher and turns its callback into a return value. The
  // callback stores the answer under the mutex and then notifies, so it may come from this thread
  // or another.
  shell::CommandResult add_gnome_shortcut() {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<shell::CommandResult> result;
    commands::dispatch(t.app, shell::Invocation{"settings", "add_gnome_shortcut", {{"removeConflicts", false}}},
                       [&](shell::CommandResult answer) {
                         std::lock_guard lock(mutex);
                         result = std::move(answer);
                         answered.notify_all();
                       });
    std::unique_lock lock(mutex);
    // The predicate is checked before the first sleep, so an answer that came during dispatch is
    // not missed.
    answered.wait_for(lock, std::chrono::seconds(20), [&] { return result.has_value(); });
    return result ? std::move(*result) : core::err(std::string("(no answer)"));
  }
  std::string entries() { return shortcuts::run_gsettings({"get", kListSchema, "custom-keybindings"}).value(); }

  // Members are built in this order: the directory before the variable that names it, and both
  // settings variables before the app.
  TempDir dir;
  ScopedEnv backend{"GSETTINGS_BACKEND", "keyfile"};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  // Only the status is looked at: nothing is grabbed.
  ScopedEnv no_grab{"QUORVANE_NO_SHORTCUT", ""};
  shortcuts::testing::TestApp t;
};

TEST_F(GnomeDesktop, OfferedAndAddedOnlyWhereGnomeRunsIt) {
  struct Case {
    const char* desktop;
    const char* refusal;  // null: offered and added
  };
  const Case cases[] = {
      {"openbox", "GNOME custom shortcuts work only on GNOME; this desktop is openbox"},
      {"X-Cinnamon", "GNOME custom shortcuts work only on GNOME; this desktop is X-Cinnamon"},
      {nullptr, "GNOME custom shortcuts work only on GNOME, and XDG_CURRENT_DESKTOP names no desktop"},
      {"ubuntu:GNOME", nullptr},
      {"GNOME-Classic:GNOME", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop ? c.desktop : "(unset)");
    // Every case starts with an empty list. Without this, the entry added for ubuntu:GNOME would
    // still be there for GNOME-Classic:GNOME, and the check that the list is not empty would prove
    // nothing.
    std::filesystem::remove_all(dir / "config");
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    shortcuts::register_shortcuts(t.app);
    {
      std::lock_guard lock(t.state->shortcut_mutex);
      // The status set by register_shortcuts and the answer of the command below must agree on the
      // same desktop value.
      EXPECT_EQ(t.state->shortcut.gnome_available, c.refusal == nullptr);
    }
    auto added = add_gnome_shortcut();
    if (c.refusal) {
      ASSERT_FALSE(added.ok());
      EXPECT_EQ(added.error(), c.refusal);
      EXPECT_EQ(entries(), "@as []");
    } else {
      ASSERT_TRUE(added.ok()) << added.error();
      EXPECT_EQ(added.value()["binding"], "<Control><Alt>space");
      EXPECT_NE(entries(), "@as []");
    }
  }
}

}  // namespace
