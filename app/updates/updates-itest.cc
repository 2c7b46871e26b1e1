// The updater against a loopback HTTPS server: manifests, real minisign
// signatures, raw and compressed AppImages (small shell scripts standing in),
// hostile releases and servers, the status events, one check at a time, the
// periodic thread and the restart.
#include "app/updates/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "app/lib/app-test-support.h"
#include "app/updates/test-support.h"
#include "core/archive-test-support.h"
#include "tests/support/https-server.h"
#include "tests/support/log-capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::HttpsServer;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// What target_ holds before a check. Tests compare the whole content with it, so an update that
// was refused must leave these exact bytes.
constexpr std::string_view kOld = "#!/bin/sh\necho old\n";

// The peak resident size since the last reset, in KiB.
long peak_resident_kib() { return testing_support::proc_number("VmHWM").value_or(-1); }
// Brings the peak down to what the process holds now.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Compares whole messages, so a log line with the text inside a longer one does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100755
// of a regular file becomes 0755. A failed stat() is recorded and gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Gives each test a folder, a loopback release server with its own key, an installed AppImage and
// an app over fakes. The AppImage sits alone in apps/, away from the server's files and keys, so
// that a listing of that folder shows whatever an update leaves behind. Most tests publish a
// release, run a check on a new service, and then read the events, the log and target_.
class Updater : public testing::Test {
 protected:
  Updater() {
    fs::create_directories(dir_ / "apps");
    ::chmod((dir_ / "apps").c_str(), 0755);
    write_file(target_, kOld);
    ::chmod(target_.c_str(), 0755);
  }

  // Static because fakes_ calls it from its initialiser, while the fixture is still being built.
  static lib::testing::AppOptions app_options() {
    lib::testing::AppOptions options;
    options.services = false;
    options.app_host = false;
    return options;
  }

  // Builds a new value on each call, so a test can change its copy without touching the next
  // service's options. The first part of the path selects how the server answers.
  updates::ServiceOptions options(const std::string& endpoint_path = "/ok/latest.json") {
    return release_.options(target_, endpoint_path);
  }
  // Signs the content and rewrites latest.json, so the last call decides what is on offer. The
  // returned Base64 signature lets a test alter it and write a manifest of its own.
  std::string publish(const std::string& name, std::string_view content, const std::string& version = "0.2.0",
                      bool legacy = false, const std::string& url_mode = "ok",
                      const std::optional<std::string>& trusted_comment = std::nullopt) {
    return release_.publish(name, content, version, legacy, url_mode, trusted_comment);
  }
  // Writes just the manifest. The file behind `url` must be put in place by the caller, which
  // allows a URL and a signature that do not belong together.
  std::string write_manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return release_.write_manifest(version, url, signature);
  }

  // The update events, as the pages get them.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Whole payloads are dumped, so a comparison also catches a field that should not be there.
    for (const auto& payload : fakes_.events("quorvane://update")) out.push_back(payload.dump());
    return out;
  }

  // Waits until the last event has this state.
  bool wait_for_state(const std::string& state, std::chrono::milliseconds limit = 20s) {
    // Polls every 10 ms and looks at the last event alone, so a state that is replaced between two
    // looks can be missed. Wait for an end state or for one that lasts, such as a slowed download.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto seen = events();
      if (!seen.empty() && json::parse(seen.back())["state"] == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Requests so far whose path ends so.
  std::size_t requests_for(const std::string& suffix) {
    std::size_t n = 0;
    // Adds 1 for a match and 0 otherwise. The suffix leaves out the server's mode:
    // "/ok/latest.json" and "/status-204/latest.json" both count for "/latest.json".
    for (const auto& path : server_->paths()) n += path.ends_with(suffix);
    return n;
  }

  // Checks content, mode and folder together: a file rewritten with the same bytes but another
  // mode fails as well, and so does a forgotten temporary file.
  void expect_target_untouched() {
    EXPECT_EQ(read_file(target_), kOld);
    EXPECT_EQ(mode_of(target_), 0755u);
    expect_nothing_beside_target();
  }

  // No temporary file and no download stays in the AppImage's folder.
  void expect_nothing_beside_target() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(target_.parent_path())) files.push_back(entry.path());
    // Compares the full listing, so a failure prints the names of the files left over.
    EXPECT_EQ(files, std::vector<fs::path>{target_});
  }

  TempDir dir_;
  // Needs dir_ before it and must come before server_ and key_, which point into it.
  updates::testing::ReleaseServer release_{dir_.path()};
  HttpsServer* server_ = &release_.server();
  const updates::testing::SigningKey& key_ = release_.key();
  fs::path target_ = dir_ / "apps/Quorvane.AppImage";
  lib::testing::AppOverFakes fakes_{app_options()};
};

TEST_F(Updater, OutsideAnAppImageNothingChecks) {
  LogCapture log;
  auto o = options();
  o.appimage.reset();
  updates::UpdateService service(o);
  EXPECT_EQ(status::serialize_update_status(service.update_status()), R"({"state":"unavailable"})");
  service.start_updater(fakes_.app);
  service.check_now(fakes_.app);
  // That nothing happens can only be sampled: the pause gives a check started by mistake time to
  // show an event or a request.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "updates: not running from an AppImage or app bundle, no update checks",
                                "updates: not running from an AppImage or app bundle, nothing to check"}));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(server_->paths().empty());

  // The same options with the AppImage path left in start as idle, so the missing path is what
  // made the first service unavailable.
  updates::UpdateService in_appimage(options());
  EXPECT_EQ(status::serialize_update_status(in_appimage.update_status()), R"({"state":"idle"})");
}

TEST_F(Updater, NoNewerVersionIsUpToDate) {
  struct Case {
    const char* what;
    std::string endpoint;
    std::string version;  // of the manifest; empty: none served
  };
  // The running version is 0.1.9, as the user agent below shows. Semantic versioning orders
  // 0.1.9-rc.1 before 0.1.9, so the pre-release is not an update either.
  const Case cases[] = {
      {"204 No Content", "/status-204/latest.json", ""},
      {"the running version", "/ok/latest.json", "0.1.9"},
      {"an older version", "/ok/latest.json", "0.1.8"},
      {"a pre-release of the running version", "/ok/latest.json", "0.1.9-rc.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.version.empty()) publish("Quorvane.AppImage", "#!/bin/sh\necho new\n", c.version);
    // The fakes outlive each round, and the exact event list below must hold this round's events
    // alone.
    fakes_.clear_events();
    LogCapture log;
    updates::UpdateService service(options(c.endpoint));
    service.run_check(fakes_.app);
    EXPECT_EQ(events(), (std::vector<std::string>{R"({"state":"checking"})", R"({"state":"up-to-date"})"}));
    EXPECT_TRUE(contains(log.messages(), "updates: up to date"));
    EXPECT_EQ(status::serialize_update_status(service.update_status()), R"({"state":"up-to-date"})");
    expect_target_untouched();
  }
  // No case gets as far as a download, so the last request seen is a manifest request.
  auto manifest_request = server_->requests().back();
  EXPECT_EQ(manifest_request.agent, "quorvane-updater/0.1.9");
  EXPECT_NE(std::find(manifest_request.headers.begin(), manifest_request.headers.end(),
                      std::pair<std::string, std::string>{"Accept", "application/json"}),
            manifest_request.headers.end());
  // The published cases did put a real signed file on the server, so the zero comes from the
  // version comparison and not from a missing file.
  EXPECT_EQ(requests_for("/Quorvane.AppImage"), 0u) << "nothing is downloaded without a newer version";
}

TEST_F(Updater, InstallsSignedUpdatesRawAndCompressed) {
  const std::string fresh = "#!/bin/sh\necho new\n";
  fs::path archive = dir_ / "Quorvane.AppImage.tar.gz";
  // The AppImage entry under a hostile path, beside other entries: only its
  // bytes count, and nothing lands where its path points.
  testing_support::write_tar(archive,
                             {{"README", "read me"},
                              {"link.AppImage", "", testing_support::TarEntry::Type::Symlink, "/etc/passwd"},
                              {"../../outside/Quorvane.AppImage", fresh}},
                             testing_support::TarFilter::Gzip);
  struct Case {
    const char* what;
    std::string name;
    std::string content;
    bool legacy;
  };
  const Case cases[] = {
      {"raw, prehashed signature", "Quorvane.AppImage", fresh, false},
      {"raw, legacy signature", "Quorvane.AppImage", fresh, true},
      {"tar.gz", "Quorvane.AppImage.tar.gz", read_file(archive), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The round before installed the new file; without the old content back, this round could pass
    // without installing anything.
    write_file(target_, kOld);
    fakes_.clear_events();
    publish(c.name, c.content, "0.2.0", c.legacy);
    LogCapture log;
    // Each round needs a new service, because one that has reached ready makes no further checks,
    // as the end of the loop shows.
    updates::UpdateService service(options());
    service.run_check(fakes_.app);
    EXPECT_EQ(events(), (std::vector<std::string>{R"({"state":"checking"})",
                                                  R"({"state":"downloading","version":"0.2.0"})",
                                                  R"({"state":"ready","version":"0.2.0"})"}));
    EXPECT_TRUE(contains(log.messages(), "updates: downloading 0.2.0"));
    EXPECT_TRUE(contains(log.messages(), "updates: 0.2.0 installed, offering restart"));
    EXPECT_EQ(read_file(target_), fresh);
    EXPECT_EQ(mode_of(target_), 0755u);
    EXPECT_EQ(mode_of(dir_ / "apps"), 0755u) << "the AppImage's folder keeps its mode";
    expect_nothing_beside_target();
    // Seen from apps/, "../../outside" is a folder beside the test's own folder, which is where an
    // entry unpacked by its path would land.
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "outside"));

    // Ready: later checks do nothing at all.
    std::size_t asked = server_->paths().size();
    service.run_check(fakes_.app);
    service.check_now(fakes_.app);
    // check_now() does not wait for its check, so a second download would need this time to become
    // visible.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(server_->paths().size(), asked);
  }
  // The last case is the archive, and the repeated checks asked for nothing, so the last request
  // is the archive's download.
  auto download = server_->requests().back();
  EXPECT_TRUE(download.path.ends_with(".tar.gz"));
  EXPECT_NE(std::find(download.headers.begin(), download.headers.end(),
                      std::pair<std::string, std::string>{"Accept", "application/octet-stream"}),
            download.headers.end());
}

TEST_F(Updater, FailuresCarryTheFacilityTexts) {
  struct Case {
    const char* what;
    // Runs before the service is built, since the service gets the options in its constructor. A
    // case changes the options, the served files or both.
    std::function<void(updates::ServiceOptions&)> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no endpoint", [](auto& o) { o.facility.endpoints.clear(); }, "Updater does not have any endpoints set."},
      {"a plain http endpoint",
       [](auto& o) { o.facility.endpoints = {"http://127.0.0.1:9/latest.json"}; },
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"an error status", [this](auto& o) { o.facility.endpoints = {server_->base() + "/status-500/latest.json"}; },
       "Could not fetch a valid release JSON from the remote"},
      {"an unknown platform",
       [this](auto&) {
         // Offers a version newer than the running one, so the check gets past the version
         // comparison and fails at the platform lookup.
         json manifest = {{"version", "0.2.0"},
                          {"platforms", {{"darwin-aarch64", {{"url", "https://x/y"}, {"signature", "s"}}}}}};
         write_file(server_->root() / "latest.json", manifest.dump());
       },
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {"a missing download",
       [this](auto&) { publish("Quorvane.AppImage", "#!/bin/sh\n", "0.2.0", false, "status-404"); },
       "Download request failed with status: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes_.clear_events();
    auto o = options();
    c.prepare(o);
    LogCapture log;
    updates::UpdateService service(o);
    service.run_check(fakes_.app);
    // An ordered object keeps "state" before "message" as in the event's text; a plain json object
    // would sort the keys and dump "message" first.
    nlohmann::ordered_json failed = {{"state", "failed"}, {"message", c.message}};
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().front(), R"({"state":"checking"})");
    // Just the first and last events are fixed, since the cases fail at different stages and may
    // report others in between.
    EXPECT_EQ(events().back(), failed.dump());
    EXPECT_TRUE(contains(log.messages(), "updates: " + c.message));
    expect_target_untouched();
    // A failed check does not block the next one.
    service.run_check(fakes_.app);
    EXPECT_EQ(events().back(), failed.dump());
  }
}

TEST_F(Updater, BadDownloadsLeaveTheAppImageByteIdentical) {
  const std::string fresh = "#!/bin/sh\necho new\n" + std::string(4096, '#') + "\n";
  // Filled in by the plain http case and read after the loop, when the warning is looked for in
  // the log.
  std::string http_url;
  auto other = updates::testing::make_signing_key(dir_ / "other");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"a changed file",
       [&] {
         publish("Quorvane.AppImage", fresh);
         // Overwrites the served file after publish() has signed it, so the manifest carries a
         // genuine signature of other bytes.
         write_file(server_->root() / "Quorvane.AppImage", "#!/bin/sh\nrm -rf ~\n");
       },
       "the update's signature does not match the downloaded file"},
      {"a changed trusted comment",
       [&] {
         std::string signature = updates::testing::from_base64(publish("Quorvane.AppImage", fresh));
         // The leading newline keeps the search from matching inside "untrusted comment: " on the
         // first row.
         std::size_t at = signature.find("\ntrusted comment: ");
         // The searched text is 18 characters long, one newline and 17 of prefix, so the "x"
         // becomes the first character of the signed comment. The file field stays intact, which
         // leaves the global signature to refuse it.
         signature.insert(at + 18, "x");
         write_manifest("0.2.0", server_->base() + "/ok/Quorvane.AppImage", updates::testing::base64(signature));
       },
       "the update signature's trusted comment was altered"},
      {"another key",
       [&] {
         fs::path file = server_->root() / "Quorvane.AppImage";
         write_file(file, fresh);
         // Signs the very bytes that are served, so the signature itself is good and just the key
         // is not the one the updater holds.
         write_manifest("0.2.0", server_->base() + "/ok/Quorvane.AppImage", other.sign(file));
       },
       "the update is signed with the key "},
      {"a truncated download", [&] { publish("Quorvane.AppImage", fresh, "0.2.0", false, "hangup-1000"); }, ""},
      // Warned about, and then refused by a client that speaks only https.
      {"a plain http download",
       [&] {
         fs::path file = server_->root() / "Quorvane.AppImage";
         write_file(file, fresh);
         // Cuts the five letters of "https" and keeps "://" with the host and port, so the URL
         // differs in its scheme alone.
         http_url = "http" + server_->base().substr(5) + "/ok/Quorvane.AppImage";
         write_manifest("0.2.0", http_url, key_.sign(file));
       },
       ""},
  };
  // One capture spans the cases, because the warning about the http URL is looked for after the
  // loop.
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    updates::UpdateService service(options());
    service.run_check(fakes_.app);
    // Events are not cleared between the rounds, so just the last one belongs to the current case.
    auto last = json::parse(events().back());
    EXPECT_EQ(last["state"], "failed");
    EXPECT_TRUE(last["message"].get<std::string>().starts_with(c.message_start)) << last["message"];
    expect_target_untouched();
  }
  EXPECT_TRUE(contains(log.messages(), "the update download URL " + http_url + " does not use the `https` protocol"));
}

// Each ends with the AppImage as it was, or with the new one installed,
// without holding a download in memory, and with the next check free to run.
TEST_F(Updater, HostileReleasesAndServersChangeNothingAndLeaveTheNextCheckFree) {
  using updates::testing::release_comment;
  using updates::testing::signing_comment;
  const std::string fresh = "#!/bin/sh\necho new\n";
  // An AppImage of 256 MiB in an archive of a few hundred KiB.
  constexpr std::uintmax_t kUnpacked = std::uintmax_t(256) << 20;
  fs::path bomb = dir_ / "bomb.tar.gz";
  // A run of zeros packs into very little, so the download is small while the unpacked file is
  // not.
  testing_support::write_tar(bomb, {{"Quorvane.AppImage", std::string(kUnpacked, '\0')}},
                             testing_support::TarFilter::Gzip);
  fs::path plain_tar = dir_ / "plain.tar";
  testing_support::write_tar(plain_tar, {{"Quorvane.AppImage", fresh}}, testing_support::TarFilter::None);
  fs::path archive = dir_ / "release.tar.gz";
  testing_support::write_tar(archive, {{"Quorvane.AppImage", fresh}}, testing_support::TarFilter::Gzip);
  // Lets the cases that go quiet end within seconds. Cases about total time leave this limit as it
  // is, so that another limit has to stop them.
  auto stall_after_2s = [](updates::ServiceOptions& o) { o.facility.http.stall_limit = 2s; };
  struct Case {
    std::string what;
    std::function<void(updates::ServiceOptions&)> prepare;
    std::string outcome;  // "ready", or how the failure's message begins
  };
  std::vector<Case> cases = {
      {"an older release offered as a newer one",
       [&](auto&) { publish("Quorvane.AppImage", fresh, "9.9.9", false, "ok", release_comment("0.1.0")); },
       "the update offered as version 9.9.9 is signed as Quorvane_0.1.0_amd64.AppImage"},
      {"a pre-release signed, the release offered",
       [&](auto&) { publish("Quorvane.AppImage", fresh, "0.2.0", false, "ok", release_comment("0.2.0-rc.1")); },
       "the update offered as version 0.2.0 is signed as Quorvane_0.2.0-rc.1_amd64.AppImage"},
      {"a signature that names no release",
       [&](auto&) { publish("Quorvane.AppImage", fresh, "0.2.0", false, "ok", "timestamp:1767225600"); },
       "the update offered as version 0.2.0 is signed as \"timestamp:1767225600\", which names no release file"},
      {"a manifest without end",
       [&](auto& o) {
         publish("Quorvane.AppImage", fresh);
         o.facility.endpoints = {server_->base() + "/endless/latest.json"};
       },
       "the update manifest is larger than 64 KiB"},
      {"a server silent after the handshake",
       [&](auto& o) {
         stall_after_2s(o);
         o.facility.endpoints = {server_->base() + "/silent/latest.json"};
       },
       "Operation too slow"},
      {"a manifest sent a byte every 3 s",
       [&](auto& o) {
         // With 3 s between bytes, a gap is longer than the 2 s stall limit, although the transfer
         // never stops for good.
         stall_after_2s(o);
         publish("Quorvane.AppImage", fresh);
         o.facility.endpoints = {server_->base() + "/trickle-3000/latest.json"};
       },
       "Operation too slow"},
      {"a download that stops",
       [&](auto& o) {
         stall_after_2s(o);
         publish("Quorvane.AppImage", fresh + std::string(4096, '#'), "0.2.0", false, "stall-1000");
       },
       "Operation too slow"},
      {"an archive that unpacks to 256 MiB",
       [&](auto&) { publish("Quorvane.AppImage.tar.gz", read_file(bomb)); }, "ready"},
      {"two signed file names, ours first",
       [&](auto&) {
         // The first name alone would be accepted. The refusal shows that the names after it are
         // looked at too.
         publish("Quorvane.AppImage", fresh, "0.2.0", false, "ok",
                 "timestamp:1767225600\tfile:Quorvane_0.2.0_amd64.AppImage\tfile:Quorvane_0.2.0_aarch64.AppImage");
       },
       "the update offered as version 0.2.0 is signed as \"timestamp:1767225600\tfile:Quorvane_0.2.0_amd64.AppImage\t"
       "file:Quorvane_0.2.0_aarch64.AppImage\", which names more than one file"},
      {"a running version that cannot be read",
       [&](auto& o) {
         publish("Quorvane.AppImage", fresh);
         // The offered release is in order; it is the updater's own version that cannot be
         // compared, and the check must fail instead of guessing an order.
         o.facility.current_version = "nightly";
       },
       "the running version nightly is not a semantic version"},
      {"a plain tar signed as the tar.gz",
       [&](auto&) { publish("Quorvane.AppImage.tar.gz", read_file(plain_tar)); },
       "the update archive is not gzip-compressed"},
      {"the tar.gz signed as the AppImage",
       [&](auto&) {
         // Without the explicit comment, publish() would sign under the .tar.gz name, because the
         // served name ends so. Here the signed name promises a bare AppImage and the bytes are an
         // archive.
         publish("Quorvane.AppImage.tar.gz", read_file(archive), "0.2.0", false, "ok", release_comment("0.2.0"));
       },
       "the update is signed as an AppImage but is a compressed archive"},
      // Without a length, so only the count of what arrives can stop it.
      {"2 GiB replaying a genuine signature",
       [&](auto&) { publish("Quorvane.AppImage", fresh, "0.2.0", false, "endless-2048"); },
       "the update download is larger than 500 MiB"},
      {"a manifest sent 2 bytes a second",
       [&](auto& o) {
         publish("Quorvane.AppImage", fresh);
         o.facility.endpoints = {server_->base() + "/trickle-500/latest.json"};
         // Bytes arrive every half second, so the transfer never looks stalled and the limit on
         // the whole check has to end it.
         o.facility.check_limit = 2s;
       },
       "the update check took longer than 2 s"},
      {"a download sent 2 bytes a second",
       [&](auto& o) {
         // The padding makes the file more than 4096 bytes long. At 2 bytes a second it would take
         // over half an hour, so within the test's 30 s the download limit is what ends it.
         publish("Quorvane.AppImage", fresh + std::string(4096, '#'), "0.2.0", false, "trickle-500");
         o.facility.download_limit = 2s;
       },
       "the update download took longer than 2 s"},
  };
  // Another build's file or another program's, signed with our key.
  for (std::string name : {"Quorvane_0.2.0_aarch64.AppImage", "Quorvane_0.2.0_amd64.deb",
                           "Quorvane_0.2.0_amd64.AppImage.zsync", "OtherTool_0.2.0_amd64.AppImage"}) {
    // `name` is captured by value because the loop variable is gone when the case runs; the rest
    // is captured by reference and lives as long as the test. The expected text stops before the
    // name the updater wanted.
    cases.push_back(
        {"signed as " + name,
         [&, name](auto&) { publish("Quorvane.AppImage", fresh, "0.2.0", false, "ok", signing_comment(name)); },
         "the update offered as version 0.2.0 is signed as " + name + ", not as "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case that ends ready replaces the AppImage, and the cases after it compare with the old
    // content again.
    write_file(target_, kOld);
    fakes_.clear_events();
    auto o = options();
    c.prepare(o);
    updates::UpdateService service(o);
    // Writing the large archive put 256 MiB into this process's own memory. Without the reset that
    // old peak would hide whatever the check uses.
    reset_peak_resident();
    const long peak_before = peak_resident_kib();
    // On its own thread: a check held for ever must not hold the test.
    service.check_now(fakes_.app);
    // Waits for either end state, since the cases expect different ones and a wrong outcome should
    // be reported by the checks below, not as a timeout.
    bool ended = controller::fakes::eventually(
        [&] {
          auto seen = events();
          return !seen.empty() && (json::parse(seen.back())["state"] == "ready" ||
                                   json::parse(seen.back())["state"] == "failed");
        },
        30s);
    if (!ended) {
      ADD_FAILURE() << "still " << (events().empty() ? "nothing" : events().back());
      // The checks below need a finished check, so a stuck case is recorded and the next one goes
      // on.
      continue;
    }
    auto last = json::parse(events().back());
    // 64 << 10 KiB is 64 MiB, a quarter of the 256 MiB that the archive unpacks to, so holding the
    // unpacked file in memory would go past it.
    EXPECT_LT(peak_resident_kib() - peak_before, 64 << 10) << "KiB more at the peak";
    if (c.outcome == "ready") {
      EXPECT_EQ(last["state"], "ready");
      // The size is enough to show that the whole entry was written, and it avoids reading 256 MiB
      // back.
      EXPECT_EQ(fs::file_size(target_), kUnpacked);
      continue;
    }
    EXPECT_EQ(last["state"], "failed");
    EXPECT_TRUE(last.value("message", "").starts_with(c.outcome)) << last;
    expect_target_untouched();
    std::size_t asked = requests_for("/latest.json");
    // run_check() works on this thread, so its manifest request is counted by the time it returns.
    // A service that still took the failed check for a running one would return without asking.
    service.run_check(fakes_.app);
    EXPECT_EQ(requests_for("/latest.json"), asked + 1) << "the next check asks the server again";
  }
}

TEST_F(Updater, ASlowDownloadThatMovesOutlastsTheStallLimit) {
  // 384 KiB in 64 KiB pieces 800 ms apart: about 4 s, twice the limit.
  publish("Quorvane.AppImage", "#!/bin/sh\n" + testing_support::noise(384 * 1024, 5), "0.2.0", false, "slow-800");
  auto o = options();
  // Each pause of 800 ms is below 2 s while the whole download is above it, so the test passes
  // only if the limit is on silence and not on total time.
  o.facility.http.stall_limit = 2s;
  updates::UpdateService service(o);
  service.run_check(fakes_.app);
  EXPECT_EQ(events().back(), R"({"state":"ready","version":"0.2.0"})");
}

TEST_F(Updater, OneCheckAtATime) {
  // 256 KiB in 64 KiB pieces 300 ms apart: the download takes about a second.
  publish("Quorvane.AppImage", "#!/bin/sh\n" + testing_support::noise(256 * 1024, 3), "0.2.0", false, "slow-300");
  updates::UpdateService service(options());
  service.check_now(fakes_.app);
  // Asked for while the first check has just begun; the calls after the wait cover the download
  // stage.
  service.check_now(fakes_.app);
  ASSERT_TRUE(wait_for_state("downloading"));
  service.check_now(fakes_.app);
  service.run_check(fakes_.app);  // returns at once
  // Still downloading after run_check() has returned, so the call neither waited for the other
  // check nor started one of its own.
  EXPECT_EQ(json::parse(events().back())["state"], "downloading");
  ASSERT_TRUE(wait_for_state("ready"));
  // Leaves time for a queued second check to show itself before the complete event list is
  // compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"state":"checking"})",
                                                R"({"state":"downloading","version":"0.2.0"})",
                                                R"({"state":"ready","version":"0.2.0"})"}));
  EXPECT_EQ(requests_for("/latest.json"), 1u);
  EXPECT_EQ(requests_for("/Quorvane.AppImage"), 1u);
}

TEST_F(Updater, PeriodicThreadChecksAfterItsDelaysAndStops) {
  // The answer without content means no update, so the service never becomes ready and the thread
  // has a reason to keep asking.
  auto o = options("/status-204/latest.json");
  o.first_check = 500ms;
  o.between_checks = 200ms;
  {
    // Taken before the service exists, so the measured time cannot come out shorter than the delay
    // itself.
    auto started = std::chrono::steady_clock::now();
    updates::UpdateService service(o);
    service.start_updater(fakes_.app);
    // The thread carries its name (cut to 15 bytes by Linux).
    EXPECT_TRUE(controller::fakes::eventually([] { return testing_support::has_thread_named("quorvane-update\n"); }));
    ASSERT_TRUE(controller::fakes::eventually([&] { return requests_for("/latest.json") >= 1; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms) << "no check before the first delay";
    // One request could come from the first delay alone; three show that the wait between checks
    // repeats.
    EXPECT_TRUE(controller::fakes::eventually([&] { return requests_for("/latest.json") >= 3; }, 10s));
  }
  // Read after the scope above has destroyed the service. The pause that follows is two intervals
  // of 200 ms, so a thread that lived on would have asked again.
  std::size_t asked = requests_for("/latest.json");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(requests_for("/latest.json"), asked) << "the thread stopped with its service";
}

// The restart that succeeds replaces the process: it runs in a death test's
// child, a start of this program of its own (its threads and locks its own,
// none copied by a fork), which ends as the installed file ends: 0 when it
// was started as the AppImage with no arguments.
TEST_F(Updater, RestartWaitsForTheDictationThenStartsTheInstalledFile) {
  // In this style the child runs the test from its start up to the EXPECT_EXIT, so it has its own
  // folders, server and installed file, and the steps before it must work there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Written by the installed script when it starts. As long as it is missing, no restart has taken
  // place.
  fs::path marker = dir_ / "marker";
  // In the death test's child the installed file is all that is left of the
  // test: it also ends the test's server and removes the test's folders.
  publish("Quorvane.AppImage", "#!/bin/sh\necho \"started $0 $#\" > '" + marker.string() + "'\n[ \"$0\" = '" +
                                   target_.string() + "' ] && [ $# = 0 ]; started=$?\npkill -P $$; rm -rf '" +
                                   dir_.path().string() + "' '" + fakes_.dir.path().string() +
                                   "'\nexit $started\n");
  {
    // The settings are shared with the app's other threads and are changed under their mutex.
    std::lock_guard lock(fakes_.state->settings_mutex);
    fakes_.state->settings.usage_stats = true;
    fakes_.state->settings.install_id = "0b9c1e2a-8d4f-4a7b-9c3e-2f1d5a6b7c8d";
  }
  updates::UpdateService service(options());
  service.run_check(fakes_.app);
  ASSERT_TRUE(wait_for_state("ready"));
  // The installed update is counted while usage statistics are allowed.
  ASSERT_TRUE(controller::fakes::eventually([&] { return requests_for("/i/v0/e/") == 1; }));
  // The wait above saw the usage event arrive, and it follows the manifest and the download, so it
  // is the last request.
  json event = json::parse(server_->requests().back().body);
  EXPECT_EQ(event["event"], "update_installed");
  EXPECT_EQ(event["properties"]["version"], "0.2.0");

  {
    LogCapture log;
    // A running dictation is what makes the first restart request a postponed one.
    ASSERT_TRUE(controller::start_dictation(fakes_.state->controller, {}, false).ok());
    service.restart_to_update(fakes_.app);
    EXPECT_EQ(log.messages().back(), "updates: restart postponed, dictation in progress");
    controller::stop_dictation(fakes_.state->controller);
    fakes_.engine->close_all();
    // The dictation ends in steps after stop_dictation(). The second restart must not come before
    // Idle, or it would be postponed like the first.
    ASSERT_TRUE(controller::fakes::eventually(
        [&] { return controller::status(fakes_.state->controller).phase == status::Phase::Idle; }));
  }
  EXPECT_FALSE(fs::exists(marker));
  // Postponing keeps the ready state, so the restart stays on offer and can be chosen again.
  EXPECT_EQ(status::serialize_update_status(service.update_status()), R"({"state":"ready","version":"0.2.0"})");

  // Chosen again after the dictation: the process becomes the new file.
  EXPECT_EXIT(
      {
        service.restart_to_update(fakes_.app);
        std::_Exit(3);
      },
      testing::ExitedWithCode(0), "");
}

// Without the release server: the death test's child runs this test again,
// and no thread means no request anyway.
TEST(UpdaterWithoutThreads, ARequestedCheckWithoutAThreadIsLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  updates::ServiceOptions o;
  // Gets the service past the case without an AppImage. The file need not exist, because no check
  // gets as far as running.
  o.appimage = "/nowhere/Quorvane.AppImage";
  updates::UpdateService service(o);
  lib::App app;
  // The child reports through its exit code: 0 for exactly one message with the expected
  // beginning, 3 for anything else. The text after the bracket is left open, and std::_Exit() ends
  // the child without running destructors.
  EXPECT_EXIT(
      {
        LogCapture log;
        testing_support::with_threads_refused([&] { service.check_now(app); });
        auto messages = log.messages();
        bool logged = messages.size() == 1 && messages[0].starts_with("updates: check not started (");
        std::_Exit(logged ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
