// The real program's History page with 100 000 kept dictations, as WebKitGTK
// draws it on a private desktop, beside the same page with a hundred in the
// same run, three times in turn: the first entries are on screen, a search
// shows its match and a second launch is answered about as soon as with the
// small history, and the page's web process holds about as much. The match is
// the oldest entry, marked "Not all typed", the same in both histories: the
// searched list looks as the small history's does, and the entry is then
// deleted from the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include "app/lib/window-pictures-test-support.h"
#include "app/settings/history.h"
#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;
using namespace lib::testing;

constexpr std::size_t kEntries = 100'000;
constexpr std::size_t kFewEntries = 100;
constexpr int kHistoryPage = 2;
// The wide layout's page area, below the keep group: where the list is.
constexpr Geometry kListArea{220, 200, 720, 440};
// In the wide layout: the search field, right of the group's title, and the
// first entry's Delete button.
constexpr int kSearchX = 720, kSearchY = 170;
constexpr int kDeleteX = 889, kDeleteY = 218;
const std::string kOnlyInTheOldest = "zanzibar";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void write_history(const TempDir& dir, std::size_t entries) {
  fs::create_directories(dir / "data/quorvane");
  std::ofstream out(dir / "data/quorvane/history.jsonl", std::ios::binary);
  // The oldest entry starts at the same time in every history of the run.
  static const std::uint64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (std::size_t i = 0; i < entries; ++i) {
    settings::history::HistoryEntry e;
    e.started_at_ms = now_ms - (kEntries - i) * 60'000;
    e.id = std::to_string(e.started_at_ms);
    e.duration_ms = 4000;
    e.text = i == 0 ? "The oldest dictation, about " + kOnlyInTheOldest + " and spices."
                    : "Dictation number " + std::to_string(i) + ", a sentence or two about the day's work.";
    e.words = 10;
    e.target_client = "gtk3-im:gedit";
    e.undelivered = i == 0;
    out << settings::history::entry_to_json(e) << '\n';
  }
}

// The resident memory of the program's web processes, in MiB.
double web_processes_mib(pid_t program) {
  double mib = 0;
  for (pid_t pid : testing_support::process_tree(program)) {
    if (!testing_support::read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces")) continue;
    mib += static_cast<double>(testing_support::proc_number("VmRSS", std::to_string(pid)).value_or(0)) / 1024.0;
  }
  return mib;
}

// The brightness of every other pixel of the window's list area, cut from the
// screen (saved as a picture only at the end: each save would take longer
// than the page takes to draw). The window's place is asked for once, before
// the pictures: a query per picture would space them out on a loaded machine.
std::vector<unsigned char> list_area(const Geometry& window) {
  std::vector<unsigned char> out;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), window.x + kListArea.x,
                                                 window.y + kListArea.y, kListArea.width, kListArea.height);
  if (!pixbuf) return out;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < kListArea.height; y += 2) {
    for (int x = 0; x < kListArea.width; x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      out.push_back(static_cast<unsigned char>(luminance({p[0], p[1], p[2], 255})));
    }
  }
  g_object_unref(pixbuf);
  return out;
}

struct Frame {
  double ms;  // after the start of the watch
  std::vector<unsigned char> area;
};

bool same(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.size() != b.size() || a.empty()) return false;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ += std::abs(a[i] - b[i]) > 16;
  return differ * 1000 < a.size();
}

// Some text or lines drawn, not the page's background alone.
bool drawn(const std::vector<unsigned char>& area) {
  std::size_t off = 0;
  for (unsigned char p : area) off += std::abs(p - area.front()) > 32;
  return off * 200 > area.size();
}

// The first of the pictures that show, up to the last one and for more than
// a second, the same drawn list other than `before`: the settled page, whose
// drawing was done by then. None while the list still changes.
std::optional<std::size_t> settled(const std::vector<Frame>& frames, const std::vector<unsigned char>& before) {
  if (frames.empty() || !drawn(frames.back().area) || same(frames.back().area, before)) return std::nullopt;
  std::size_t first = frames.size() - 1;
  while (first > 0 && same(frames[first - 1].area, frames.back().area)) --first;
  if (frames.back().ms - frames[first].ms <= 1000) return std::nullopt;
  return first;
}

struct Watched {
  double settled_ms = -1;  // after the start; -1 when the list never settled
  double widest_gap_ms = 0;  // between two pictures: how exact settled_ms is
  std::vector<unsigned char> last;
};

// Pictures of the list area from `start` until it has settled, or the time is up.
Watched watch(const std::string& xid, const Geometry& window, Clock::time_point start,
              std::chrono::milliseconds timeout, const std::vector<unsigned char>& before, const fs::path& file) {
  std::vector<Frame> frames;
  Watched watched;
  std::optional<std::size_t> first;
  while (!first && Clock::now() - start < timeout) {
    const double previous_ms = frames.empty() ? 0 : frames.back().ms;
    frames.push_back({ms_since(start), list_area(window)});
    watched.widest_gap_ms = std::max(watched.widest_gap_ms, frames.back().ms - previous_ms);
    first = settled(frames, before);
  }
  grab_once(xid, file);
  if (first) watched.settled_ms = frames[*first].ms;
  if (!frames.empty()) watched.last = std::move(frames.back().area);
  return watched;
}

// How the page does with `entries` kept dictations: what the test measures.
struct PageRun {
  Watched opening;
  Watched searching;
  double slowest_second_launch_ms = 0;
  double web_mib = 0;
  bool deleted = false;
  std::string read_line;  // how long the start took to read the history
};

PageRun open_history_page(std::size_t entries, const std::string& name) {
  PageRun run;
  TempDir dir;
  testing_support::write_settings(dir, R"({"onboarding_done": true, "history_keep": null})");
  write_history(dir, entries);
  QuorvaneProgram program(dir);
  pid_t first = program.start({});
  EXPECT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready", 120s)) << program.log();
  // The history is read after "ready", and a page opened before waits for
  // that read: start-up's work, timed on its own, not the page's.
  EXPECT_TRUE(program.wait_for_log(" dictation(s) read in ", 120s)) << program.log();
  run.read_line = program.logged_line(" dictation(s) read in ");
  EXPECT_EQ(program.run({"open"}), 0);
  std::string xid = find_window("Quorvane");
  if (xid.empty()) {
    ADD_FAILURE() << "no settings window";
    return run;
  }
  EXPECT_TRUE(xdotool({"windowsize", "--sync", xid, "960", "680"}));
  // The General page has drawn in the wide layout before the click.
  shell::Image general = grab_window(xid, dir / "general.png", 60s);
  EXPECT_TRUE(testing_support::not_blank(general.rgba, general.width, general.height));
  Geometry window = window_geometry(xid);
  EXPECT_TRUE(xdotool({"mousemove", "--sync", std::to_string(window.x + 100),
                       std::to_string(window.y + 26 + 38 * kHistoryPage)}));

  // The click, then pictures from that moment until the list has looked the
  // same for a second, while second launches run beside them: pictures taken
  // only after the launches would date a page drawn meanwhile at their end.
  const std::vector<unsigned char> before_click = list_area(window);
  const auto clicked = Clock::now();
  EXPECT_TRUE(xdotool({"click", "1"}));
  auto launches = std::async(std::launch::async, [&program] {
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
      const auto asked = Clock::now();
      EXPECT_EQ(program.run({"stop"}), 0);
      slowest = std::max(slowest, ms_since(asked));
    }
    return slowest;
  });
  run.opening =
      watch(xid, window, clicked, 30s, before_click, screenshots() / ("program-history-" + name + "-open.png"));
  run.slowest_second_launch_ms = launches.get();

  EXPECT_TRUE(xdotool({"mousemove", "--sync", std::to_string(window.x + kSearchX), std::to_string(window.y + kSearchY),
                       "click", "1"}));
  EXPECT_TRUE(xdotool({"type", "--delay", "40", kOnlyInTheOldest}));
  const auto typed = Clock::now();
  run.searching =
      watch(xid, window, typed, 30s, run.opening.last, screenshots() / ("program-history-" + name + "-found.png"));
  EXPECT_TRUE(xdotool({"mousemove", "--sync", std::to_string(window.x + kDeleteX), std::to_string(window.y + kDeleteY),
                       "click", "1"}));
  run.deleted = testing_support::eventually(
      [&] { return program.history().find(kOnlyInTheOldest) == std::string::npos; }, 30s);
  run.web_mib = web_processes_mib(first);
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 30s), 0) << program.log();
  return run;
}

// A burst of load on a busy machine can slow any one page; it does not
// slow most of the pairs opened one after the other.
constexpr int kPairs = 3;

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// The large history's figure against the small one's opened just before it:
// at most `extra` ms more, or on a machine so busy that the small history
// took longer than that, at most twice as long; so in most pairs.
void expect_about_as_soon(const std::vector<PageRun>& small, const std::vector<PageRun>& full,
                          double (*figure)(const PageRun&), double extra, const char* what) {
  std::vector<double> over;
  for (std::size_t i = 0; i < small.size(); ++i) {
    const double small_ms = figure(small[i]), large_ms = figure(full[i]);
    EXPECT_GE(small_ms, 0) << what << ": the small history's page never settled";
    EXPECT_GE(large_ms, 0) << what << ": the page never settled";
    over.push_back(large_ms - (small_ms + std::max(extra, small_ms)));
  }
  EXPECT_LT(median(over), 0) << what << ": ms over the bound in the middle pair";
}

TEST(ProgramHistoryDesktopTest, AHundredThousandEntriesOpenAndSearchAtOnce) {
  testing_support::shared_desktop();
  testing_support::require_program("xdotool");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::vector<PageRun> small, full;
  for (int i = 0; i < kPairs; ++i) {
    small.push_back(open_history_page(kFewEntries, "100"));
    full.push_back(open_history_page(kEntries, "100000"));
  }
  std::vector<double> more_mib;
  for (int i = 0; i < kPairs; ++i) {
    for (const auto& [entries, run] : {std::pair{kFewEntries, &small[i]}, std::pair{kEntries, &full[i]}}) {
      std::cout << entries << " entries: shown after " << run->opening.settled_ms << " ms (pictures at most "
                << run->opening.widest_gap_ms << " ms apart), found after " << run->searching.settled_ms
                << " ms (pictures at most " << run->searching.widest_gap_ms << " ms apart), web processes "
                << run->web_mib << " MiB, slowest second launch " << run->slowest_second_launch_ms << " ms; "
                << run->read_line << "\n";
    }
    EXPECT_TRUE(same(full[i].searching.last, small[i].searching.last))
        << "the search does not show the oldest entry alone, as it does in the small history";
    EXPECT_TRUE(small[i].deleted)
        << "the oldest entry, found and deleted on the small history's page, is still in the file";
    EXPECT_TRUE(full[i].deleted) << "the oldest entry, found and deleted on the page, is still in the file";
    more_mib.push_back(full[i].web_mib - small[i].web_mib);
  }
  expect_about_as_soon(small, full, [](const PageRun& r) { return r.opening.settled_ms; }, 1000, "opening");
  expect_about_as_soon(small, full, [](const PageRun& r) { return r.searching.settled_ms; }, 500, "searching");
  expect_about_as_soon(small, full, [](const PageRun& r) { return r.slowest_second_launch_ms; }, 200,
                       "second launch");
  EXPECT_LT(median(more_mib), 100);
}

}  // namespace
