#include "selfupdate/selfupdate.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "os/path.h"
#include "updatesite/update_site.h"

namespace hushgate::selfupdate {
namespace {

namespace fs = std::filesystem;

const std::string kService(release::ServiceProgram);
const std::string kWindow(release::WindowProgram);

// An install folder with both programs, the service's running, and a staged release of both.
struct Rig {
  Rig() {
    const fs::path root = pc.Root() / "ProgramData" / "Hushgate" / "update";
    dirs.Install = (pc.Root() / "Program Files" / "Hushgate").string();
    dirs.Staging = (root / "staging").string();
    dirs.Previous = (root / "previous").string();
    for (const std::string& name : names) {
      pc.WriteFile(fs::path(dirs.Install) / name, "old " + name);
      pc.WriteFile(fs::path(dirs.Staging) / name, "new " + name);
    }
    pc.SetRunning(installed(kService), true);
  }
  std::string installed(const std::string& name, std::string_view suffix = "") const {
    return os::JoinPath(dirs.Install, {name}) + std::string(suffix);
  }
  bool exists(const std::string& path) const { return fs::exists(path); }
  // The pauses between rename attempts, counted instead of slept.
  Pause counting() {
    return [this](base::Duration d) {
      EXPECT_EQ(d, RenamePause);
      ++pauses;
    };
  }

  fakewin::PC pc;
  os::Files& files = pc.System().FS;
  Folders dirs;
  const std::vector<std::string> names = {kService, kWindow};
  int pauses = 0;
};

class SwapTest : public ::testing::Test, protected Rig {};

TEST_F(SwapTest, MovesTheRunningProgramAsideKeepsBackupsAndRestoreBringsTheOldBack) {
  ASSERT_TRUE(Swap(files, dirs, names, counting()));
  for (const std::string& name : names) {
    EXPECT_EQ(pc.ReadFile(installed(name)), "new " + name);
    EXPECT_EQ(pc.ReadFile(installed(name, OldSuffix)), "old " + name);
    EXPECT_EQ(pc.ReadFile(os::JoinPath(dirs.Previous, {name})), "old " + name);
    EXPECT_FALSE(exists(installed(name, NewSuffix)));
  }
  // The service runs on from its old file until it restarts.
  EXPECT_TRUE(pc.Running(installed(kService, OldSuffix)));
  EXPECT_EQ(pauses, 0);

  // The new service program runs (restarted) when the old one is brought back.
  pc.SetRunning(installed(kService, OldSuffix), false);
  pc.SetRunning(installed(kService), true);
  ASSERT_TRUE(Restore(files, dirs.Install, dirs.Previous, names, counting()));
  for (const std::string& name : names) {
    EXPECT_EQ(pc.ReadFile(installed(name)), "old " + name);
    EXPECT_EQ(pc.ReadFile(installed(name, BadSuffix)), "new " + name);
    EXPECT_FALSE(exists(installed(name, NewSuffix)));
  }

  const std::vector<std::string> folders = {dirs.Staging, dirs.Previous};
  pc.SetRunning(installed(kService, BadSuffix), false);
  Cleanup(files, dirs.Install, names, folders);
  for (const std::string& name : names) {
    EXPECT_TRUE(exists(installed(name)));
    for (std::string_view suffix : {OldSuffix, BadSuffix, NewSuffix}) {
      EXPECT_FALSE(exists(installed(name, suffix))) << name << suffix;
    }
  }
  EXPECT_FALSE(exists(dirs.Staging));
  EXPECT_FALSE(exists(dirs.Previous));
}

TEST_F(SwapTest, ASecondFileThatCannotBeMovedAsideLeavesTheFirstRestoredAndNoNewFile) {
  pc.HoldOpen(installed(kWindow), true);  // the window program open without delete sharing
  const base::Status st = Swap(files, dirs, names, counting());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), os::ErrInUse)) << st.error().Text();
  EXPECT_TRUE(st.error().Text().starts_with("move Hushgate.exe aside: ")) << st.error().Text();
  EXPECT_EQ(pauses, RenameAttempts - 1);
  for (const std::string& name : names) {
    EXPECT_EQ(pc.ReadFile(installed(name)), "old " + name);
    EXPECT_FALSE(exists(installed(name, NewSuffix)));
    EXPECT_FALSE(exists(installed(name, OldSuffix)));
  }
  EXPECT_TRUE(pc.Running(installed(kService)));  // renamed back, still the running program
}

TEST(Swap, NothingInstalledChangesWhenThePreparationFails) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string prefix;
  };
  const Case cases[] = {
      {"a program not installed", [](Rig& r) { fs::remove(r.installed(kWindow)); },
       "Hushgate.exe is not installed: "},
      {"a staged file missing", [](Rig& r) { fs::remove(os::JoinPath(r.dirs.Staging, {kWindow})); },
       "copy of new Hushgate.exe: "},
      {"a read-only leftover .new",
       [](Rig& r) {
         r.pc.WriteFile(r.installed(kWindow, NewSuffix), "stale");
         ASSERT_TRUE(r.files.SetAttributes(r.installed(kWindow, NewSuffix), os::AttrReadOnly));
       },
       "copy of new Hushgate.exe: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setup(r);
    const base::Status st = Swap(r.files, r.dirs, r.names, r.counting());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.prefix)) << st.error().Text();
    EXPECT_EQ(r.pc.ReadFile(r.installed(kService)), "old " + kService);
    EXPECT_FALSE(r.exists(r.installed(kService, NewSuffix)));
    EXPECT_FALSE(r.exists(r.installed(kService, OldSuffix)));
  }
}

TEST_F(SwapTest, RestoreGoesOnAfterAFailedItemAndJoinsTheFailures) {
  ASSERT_TRUE(Swap(files, dirs, names, counting()));
  fs::remove(os::JoinPath(dirs.Previous, {kService}));
  const base::Status st = Restore(files, dirs.Install, dirs.Previous, names, counting());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("HushgateService.exe: no backup: "))
      << st.error().Text();
  EXPECT_EQ(pc.ReadFile(installed(kWindow)), "old " + kWindow);  // the other item went on
}

TEST(RenameRetry, GivesUpAtOnceWhenTheSourceIsGoneElseAfterEveryAttempt) {
  fakewin::PC pc;
  os::Files& files = pc.System().FS;
  const std::string a = (pc.Root() / "a").string();
  const std::string b = (pc.Root() / "b").string();
  int pauses = 0;
  const Pause count = [&](base::Duration) { ++pauses; };
  EXPECT_FALSE(renameRetry(files, a, b, count));
  EXPECT_EQ(pauses, 0);
  pc.WriteFile(a, "x");
  pc.HoldOpen(a, true);
  EXPECT_FALSE(renameRetry(files, a, b, count));
  EXPECT_EQ(pauses, RenameAttempts - 1);
  pc.HoldOpen(a, false);
  EXPECT_TRUE(renameRetry(files, a, b, count));
}

// Downloads from a local HTTPS update site into the staging folder of the simulated Windows.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(site.Ok()); }
  std::unique_ptr<os::HttpClient> client() const {
    return site.Client(ClientOptions(FileTimeout, release::MaxFileSize + 1));
  }
  release::Manifest manifest(const std::vector<updatesite::Program>& files) {
    const std::string doc = site.Sign(release::KindRelease, site.ReleasePayload(5, "0.1.3", files));
    auto m = release::ParseManifest(doc, release::PublicKeys(), base::Now());
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    return m ? *m : release::Manifest{};
  }
  base::Status download(const release::Manifest& m) {
    return Download(pc.System().FS, *client(), m, staging,
                    std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }

  updatesite::Site site;
  fakewin::PC pc;
  const std::string staging =
      (pc.Root() / "ProgramData" / "Hushgate" / "update" / "staging").string();
  const std::vector<updatesite::Program> programs = {{kService, "MZ new service program"},
                                                     {kWindow, "MZ new window program"}};
};

TEST_F(DownloadTest, VerifiedFilesLandUnderTheirNames) {
  pc.WriteFile(fs::path(staging) / "stale.bin", "left from before");
  const release::Manifest m = manifest(programs);
  for (const auto& p : programs) {
    site.Serve("/files/" + p.Name, p.Bytes);
  }
  ASSERT_TRUE(download(m));
  for (const auto& p : programs) {
    EXPECT_EQ(pc.ReadFile(fs::path(staging) / p.Name), p.Bytes);
    EXPECT_FALSE(fs::exists(fs::path(staging) / (p.Name + ".part")));
  }
  EXPECT_FALSE(fs::exists(fs::path(staging) / "stale.bin"));
  EXPECT_EQ(FileHash(pc.System().FS, os::JoinPath(staging, {kService})),
            updatesite::SHA256(programs[0].Bytes));
}

TEST_F(DownloadTest, RefusedDownloadsLeaveNoStagingFolder) {
  const release::Manifest m = manifest(programs);
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string text;  // of the error
    const base::Fixed* kind;
  };
  const std::string svc = "/files/" + kService;
  const Case cases[] = {
      {"one byte over the size", [&] { site.Serve(svc, programs[0].Bytes + "x"); },
       fmt::format("HushgateService.exe: size {}, expected {}", programs[0].Bytes.size() + 1,
                   programs[0].Bytes.size()),
       &ErrSize},
      {"far over the size", [&] { site.Serve(svc, programs[0].Bytes + std::string(100'000, 'x')); },
       fmt::format("HushgateService.exe: size {}, expected {}", programs[0].Bytes.size() + 1,
                   programs[0].Bytes.size()),
       &ErrSize},
      {"one byte short", [&] { site.Serve(svc, programs[0].Bytes.substr(1)); },
       fmt::format("HushgateService.exe: size {}, expected {}", programs[0].Bytes.size() - 1,
                   programs[0].Bytes.size()),
       &ErrSize},
      {"same size, other bytes",
       [&] { site.Serve(svc, std::string(programs[0].Bytes.size(), 'Z')); },
       "HushgateService.exe: SHA-256 does not match", &ErrDigest},
      {"an error page longer than the file",
       [&] { site.ServeStatus(svc, 404, std::string(100'000, 'e')); },
       "HushgateService.exe: HTTP 404", &ErrStatus},
      {"missing",
       [&] {
         site.Serve(svc, "");
         site.Redirect(svc, "/nowhere");
       },
       "HushgateService.exe: HTTP 404", &ErrStatus},
      {"redirected off the allowed origins",
       [&] { site.Redirect(svc, "https://download.evil.example/f"); }, "", &ErrRedirectRefused},
      {"a fourth redirect",
       [&] {
         site.Redirect(svc, "/r1");
         site.Redirect("/r1", "/r2");
         site.Redirect("/r2", "/r3");
         site.Redirect("/r3", "/files/" + kService + ".real");
         site.Serve("/files/" + kService + ".real", programs[0].Bytes);
       },
       "", &ErrTooManyRedirects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.Serve("/files/" + kWindow, programs[1].Bytes);
    c.serve();
    const base::Status st = download(m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), *c.kind)) << st.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().Text(), c.text);
    }
    EXPECT_FALSE(fs::exists(staging));
  }
  // Three redirects are followed.
  site.Redirect(svc, "/r1");
  site.Redirect("/r1", "/r2");
  site.Redirect("/r2", "/files/" + kService + ".real");
  EXPECT_TRUE(download(m));
}

TEST_F(DownloadTest, GetRefusesOtherAddressesOtherStatusesAndLongAnswers) {
  site.Serve("/doc", std::string(100, 'd'));
  const auto c = site.Client(ClientOptions(DocumentTimeout, release::MaxDocument + 1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto ok = Get(*c, site.URL("/doc"), 100, deadline);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 100u);

  auto longer = Get(*c, site.URL("/doc"), 99, deadline);
  ASSERT_FALSE(longer);
  EXPECT_TRUE(base::Is(longer.error(), ErrTooLarge));
  auto missing = Get(*c, site.URL("/gone"), 100, deadline);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), site.URL("/gone") + ": HTTP 404");
  auto foreign =
      Get(*c, "https://hushgate.example.evil.example/updates/release.json", 100, deadline);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), ErrNotOurs));
  EXPECT_EQ(site.Hits("/updates/release.json"), 0);
}

}  // namespace
}  // namespace hushgate::selfupdate
