#include "winsys/internal/guard.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "winsys/internal/files.h"
#include "winsys/paths.h"
#include "winsys/store.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

TEST(GuardPlan, OnlyAFileWithTheWantedHashIsCopiedFrom) {
  struct Case {
    const char* name;
    std::string_view exe, guard, want;
    guardAction plan;
  };
  // An empty hash stands for an unreadable file or, as the wanted hash, for none recorded. The two
  // must not be taken for a match: with "", "g" and "", the program's hash equals the wanted one,
  // yet nothing may be done. If both files are wrong there is no good source, so they are left as
  // they are.
  constexpr Case cases[] = {
      {"both right", "h", "h", "h", guardAction::guardNothing},
      {"neither right", "x", "y", "h", guardAction::guardNothing},
      {"both unreadable", "", "", "h", guardAction::guardNothing},
      {"no hash, program unreadable", "", "g", "", guardAction::guardNothing},
      {"no hash, program readable", "x", "", "", guardAction::guardRecord},
      {"no hash, both readable", "x", "x", "", guardAction::guardRecord},
      {"guard copy missing", "h", "", "h", guardAction::guardMakeCopy},
      {"guard copy different", "h", "y", "h", guardAction::guardMakeCopy},
      {"program missing", "", "h", "h", guardAction::guardRestore},
      {"program replaced", "x", "h", "h", guardAction::guardRestore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guardPlan(c.exe, c.guard, c.want), c.plan);
  }
}

// The program file and the guard copy in the simulated PC's folders.
class GuardTest : public ::testing::Test {
 protected:
  GuardTest() : p(DefaultPaths(pc.System().Proc)) {
    pc.WriteFile(p.Exe, kProgram);
    good = sha256File(pc.System().FS, p.Exe);
  }
  // The file's bytes, or nothing when it is not there.
  std::optional<std::string> bytes(const std::string& path) {
    if (!fs::is_regular_file(path)) {
      return std::nullopt;
    }
    return pc.ReadFile(path);
  }

  static constexpr std::string_view kProgram = "MZ the service program";
  // Has to be declared before the paths, because members are initialised in this order and the
  // constructor derives the paths from this PC.
  fakewin::PC pc;
  Paths p;
  std::string good;
};

TEST_F(GuardTest, EnsureGuardPutsBackWhatIsMissingOrChanged) {
  struct Case {
    const char* name;
    bool recorded = true;                   // ExeHash holds the program's hash
    std::optional<std::string> exe, guard;  // nothing: deleted
    // An update in progress stops a differing guard copy from being replaced, but a missing
    // program is still restored.
    bool updating = false;
    // What EnsureGuard says it put back. It stays empty when nothing was done, and also when the
    // first hash is recorded and the guard copy is made along with it.
    std::string_view word = "";
    std::optional<std::string> exeAfter = {}, guardAfter = {};
  };
  const std::string prog(kProgram);
  // In the row "no hash recorded", the program is accepted as it stands: its hash is stored and
  // the guard copy is made in the same call. Without a program there is nothing to record, so a
  // guard copy holding "b" is not trusted as a source.
  const Case cases[] = {
      {.name = "both right", .exe = prog, .guard = prog, .exeAfter = prog, .guardAfter = prog},
      {.name = "program deleted",
       .exe = std::nullopt,
       .guard = prog,
       .word = "program file",
       .exeAfter = prog,
       .guardAfter = prog},
      {.name = "program replaced",
       .exe = "other program",
       .guard = prog,
       .word = "program file",
       .exeAfter = prog,
       .guardAfter = prog},
      {.name = "guard copy deleted",
       .exe = prog,
       .guard = std::nullopt,
       .word = "guard copy",
       .exeAfter = prog,
       .guardAfter = prog},
      {.name = "guard copy changed",
       .exe = prog,
       .guard = "changed",
       .word = "guard copy",
       .exeAfter = prog,
       .guardAfter = prog},
      {.name = "both replaced: nothing to restore from",
       .exe = "a",
       .guard = "b",
       .exeAfter = "a",
       .guardAfter = "b"},
      {.name = "guard copy differs during an update",
       .exe = prog,
       .guard = "old program",
       .updating = true,
       .exeAfter = prog,
       .guardAfter = "old program"},
      {.name = "program deleted during an update",
       .exe = std::nullopt,
       .guard = prog,
       .updating = true,
       .word = "program file",
       .exeAfter = prog,
       .guardAfter = prog},
      {.name = "no hash recorded",
       .recorded = false,
       .exe = prog,
       .guard = std::nullopt,
       .exeAfter = prog,
       .guardAfter = prog},
      {.name = "no hash recorded and no program",
       .recorded = false,
       .exe = std::nullopt,
       .guard = "b",
       .exeAfter = std::nullopt,
       .guardAfter = "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that isn't there is no error, so this works whatever the previous row left
    // behind.
    fs::remove(p.Exe);
    fs::remove(p.GuardExe);
    if (c.exe) {
      pc.WriteFile(p.Exe, *c.exe);
    }
    if (c.guard) {
      pc.WriteFile(p.GuardExe, *c.guard);
    }
    state::Settings s;
    s.ExeHash = c.recorded ? good : "";
    if (c.updating) {
      // Having a value here is what marks an update as running.
      s.Update.emplace();
      s.Update->Version = "1.2.0";
    }
    auto word = EnsureGuard(pc.System(), p, s);
    ASSERT_TRUE(word) << word.error().Text();
    EXPECT_EQ(*word, c.word);
    EXPECT_EQ(bytes(p.Exe), c.exeAfter);
    EXPECT_EQ(bytes(p.GuardExe), c.guardAfter);
    // A hash is recorded only from a readable program file, and never changed.
    EXPECT_EQ(s.ExeHash, c.recorded || c.exe ? good : "");
  }
}

TEST_F(GuardTest, EnsureGuardReportsAFailedCopy) {
  // The guard folder's name taken by a file: the copy cannot be made.
  fs::create_directories(fs::path(p.GuardExe).parent_path().parent_path());
  // A folder can't be created where a file has the same name, so making the guard copy has to
  // fail.
  pc.WriteFile(fs::path(p.GuardExe).parent_path(), "in the way");
  state::Settings s;
  auto first = EnsureGuard(pc.System(), p, s);
  EXPECT_FALSE(first);
  EXPECT_EQ(s.ExeHash, good);  // recorded all the same
  // The first call took the path for a missing hash; this one finds the hash recorded and fails on
  // the path that only remakes the guard copy.
  auto again = EnsureGuard(pc.System(), p, s);
  EXPECT_FALSE(again);

  // The program file's place taken by a folder: it cannot be restored.
  fs::remove(fs::path(p.GuardExe).parent_path());
  // Now the guard copy is right and the hash is recorded, so the plan is to restore, and only the
  // folder in the program's place prevents it.
  pc.WriteFile(p.GuardExe, kProgram);
  fs::remove(p.Exe);
  fs::create_directories(p.Exe);
  auto restore = EnsureGuard(pc.System(), p, s);
  EXPECT_FALSE(restore);
  EXPECT_TRUE(fs::is_directory(p.Exe));
}

class RestoreProgramTest : public GuardTest {
 protected:
  // Saves settings to the store for RestoreProgram, which takes no settings as an argument. The
  // data folder is made first because the loop below deletes it for each row.
  void save(bool installed, const std::string& hash) {
    fs::create_directories(p.DataDir);
    state::Settings s;
    s.Installed = installed;
    s.ExeHash = hash;
    auto store = NewStore(p, pc.System());
    ASSERT_TRUE((*store)->Save(s));
  }
};

TEST_F(RestoreProgramTest, CopiesTheGuardCopyBackOnlyWhenItAloneIsRight) {
  struct Case {
    const char* name = "";
    // These three have to hold together before a restore: settings saved, marked as installed, and
    // containing a hash. Three rows each switch one of them off while the guard copy is good and
    // the program is gone.
    bool saved = true, installed = true, recorded = true;
    std::optional<std::string> exe = {}, guard = {};
    bool restored = false;
    std::optional<std::string> exeAfter = {};
  };
  const std::string prog(kProgram);
  // "no settings" first: later saves leave a copy in the registry vault.
  const Case cases[] = {
      {.name = "no settings",
       .saved = false,
       .exe = std::nullopt,
       .guard = prog,
       .restored = false,
       .exeAfter = std::nullopt},
      {.name = "program deleted",
       .exe = std::nullopt,
       .guard = prog,
       .restored = true,
       .exeAfter = prog},
      {.name = "program replaced",
       .exe = "other",
       .guard = prog,
       .restored = true,
       .exeAfter = prog},
      {.name = "program right",
       .exe = prog,
       .guard = std::nullopt,
       .restored = false,
       .exeAfter = prog},
      {.name = "both wrong", .exe = "other", .guard = "b", .restored = false, .exeAfter = "other"},
      {.name = "not installed",
       .installed = false,
       .exe = std::nullopt,
       .guard = prog,
       .restored = false,
       .exeAfter = std::nullopt},
      {.name = "no hash recorded",
       .recorded = false,
       .exe = std::nullopt,
       .guard = prog,
       .restored = false,
       .exeAfter = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the settings file of the previous row, so that a row without a save really starts
    // without one.
    fs::remove_all(p.DataDir);
    fs::remove(p.Exe);
    if (c.saved) {
      save(c.installed, c.recorded ? good : "");
    }
    if (c.exe) {
      pc.WriteFile(p.Exe, *c.exe);
    }
    if (c.guard) {
      pc.WriteFile(p.GuardExe, *c.guard);
    }
    // True means that the program was actually copied back. A program that is already right gives
    // false, just as a restore that isn't possible does.
    EXPECT_EQ(RestoreProgram(pc.System(), p), c.restored);
    EXPECT_EQ(bytes(p.Exe), c.exeAfter);
  }
}

TEST_F(RestoreProgramTest, AFailedCopyIsNoRestore) {
  save(true, good);
  pc.WriteFile(p.GuardExe, kProgram);
  fs::remove(p.Exe);
  fs::create_directories(p.Exe);  // the program file's place taken by a folder
  // The guard copy passes the hash check here, so the false result comes from the copy itself and
  // must not be reported as a restore.
  EXPECT_FALSE(RestoreProgram(pc.System(), p));
  EXPECT_TRUE(fs::is_directory(p.Exe));
}

}  // namespace
}  // namespace hushgate::winsys
