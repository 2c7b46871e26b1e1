/*
 * Checks the wording of the failure note and the probe that finds the reason for it. The wording
 * is compared as whole strings, with entries made up in the test, so no real folder is needed. The
 * probe runs against a temporary folder on disk and must leave it as it was.
 */
#include "app/commands/unsaved-note.h"

#include <gtest/gtest.h>

#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using commands::UnsavedFiles;
using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(UnsavedNote, SaysWhatWasNotSavedThenEachFolderWithItsReason) {
  // Fixes the home folder, so that the shortening to "~" does not depend on who runs the test.
  ScopedEnv home("HOME", "/home/ann");
  struct Case {
    std::vector<UnsavedFiles> unsaved;
    std::string note;
  };
  const std::vector<Case> cases = {
      {{{"settings", "/home/ann/.config/quorvane", "Permission denied"}},
       "Settings not saved\n~/.config/quorvane: Permission denied"},
      {{{"history", "/srv/ann/quorvane", "Read-only file system"}},
       "History not saved\n/srv/ann/quorvane: Read-only file system"},
      {{{"settings", "/home/ann/.config/quorvane", "Read-only file system"},
        {"history", "/home/ann/.local/share/quorvane", "No space left on device"}},
       "Settings and history not saved\n~/.config/quorvane: Read-only file system\n"
       "~/.local/share/quorvane: No space left on device"},
      // A sibling of the home folder is not inside it.
      {{{"settings", "/home/anna/quorvane", "Permission denied"}},
       "Settings not saved\n/home/anna/quorvane: Permission denied"},
  };
  for (const Case& c : cases) EXPECT_EQ(commands::unsaved_note(c.unsaved), c.note);
}

TEST(UnsavedNote, AFolderIsWritableWhereItWouldBeMade) {
  TempDir dir;
  EXPECT_EQ(commands::unwritable_reason(dir.path()), std::nullopt);
  // Three levels are missing here: the probe climbs from quorvane to b to a and stops at the
  // temporary folder, which is writable.
  EXPECT_EQ(commands::unwritable_reason(dir / "a/b/quorvane"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "a")) << "asking made the folder";
  testing_support::write_file(dir / "file", "");
  // A plain file in the middle of the path is a different failure from a missing folder, so the
  // probe must not climb past it to the writable folder above.
  EXPECT_EQ(commands::unwritable_reason(dir / "file/quorvane"), "Not a directory");
}

}  // namespace
