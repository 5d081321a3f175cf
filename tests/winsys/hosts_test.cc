#include "winsys/internal/hosts.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "blocklist/list.h"
#include "fakewin/pc.h"
#include "os/errors.h"
#include "trustedtime/clock.h"
#include "winsys/protected.h"

namespace hushgate::winsys {
namespace {

using fixture::OneSite;

TEST(CleanHostsText, RemovesLinesSendingBlockedNamesElsewhere) {
  const OneSite m;
  struct Case {
    const char* name;
    std::string_view in, out;
    int removed;
  };
  const Case cases[] = {
      {"kept addresses and comments, CR LF",
       "# comment blocked.test\r\n127.0.0.1 blocked.test\r\n0.0.0.0 www.blocked.test\r\n"
       "::1 blocked.test\r\n:: blocked.test\r\n",
       "# comment blocked.test\r\n127.0.0.1 blocked.test\r\n0.0.0.0 www.blocked.test\r\n"
       "::1 blocked.test\r\n:: blocked.test\r\n",
       0},
      {"other address with several names, CR LF",
       "# c\r\n1.2.3.4\tfine.test WWW.Blocked.Test  # note\r\n5.6.7.8 fine.test\r\n",
       "# c\r\n5.6.7.8 fine.test\r\n", 1},
      {"LF, no final line end", "9.9.9.9 a.blocked.test\n10.0.0.1 router.lan",
       "10.0.0.1 router.lan", 1},
      {"blocked name only in the comment", "1.2.3.4 fine.test # blocked.test\n",
       "1.2.3.4 fine.test # blocked.test\n", 0},
      {"name that only ends the same", "1.2.3.4 notblocked.test\n", "1.2.3.4 notblocked.test\n", 0},
      {"single field", "blocked.test\n", "blocked.test\n", 0},
      {"last line removed keeps the final line end", "1.1.1.1 ok.test\n2.2.2.2 blocked.test\n",
       "1.1.1.1 ok.test\n", 1},
      {"an LF line after CR LF lines is a line of its own",
       "# stock\r\n127.0.0.1 localhost\n1.2.3.4 blocked.test\r\n",
       "# stock\r\n127.0.0.1 localhost\n", 1},
      {"each kept line keeps its ending", "1.2.3.4 blocked.test\n# a\r\n# b\n# c",
       "# a\r\n# b\n# c", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [out, removed] = cleanHostsText(c.in, m);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(removed, c.removed);
  }
}

// Three lines sending the time sources to this PC, where a server of the user's answered with
// a date a month ahead, were kept as "loopback" lines.
TEST(CleanHostsText, RemovesLinesSendingATimeSourceAnywhere) {
  const OneSite m;
  const std::vector<std::string> sources = trustedtime::DefaultHosts();
  ASSERT_EQ(sources.size(), 3u);
  std::string upper = sources[1];
  for (char& ch : upper) {
    ch = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  std::string forged;
  for (const std::string& host : sources) {
    forged += "127.0.0.1 " + host + "\r\n";
  }
  struct Case {
    const char* name;
    std::string in, out;
    int removed;
  };
  const Case cases[] = {
      {"each source to loopback", "# mine\r\n" + forged, "# mine\r\n", 3},
      {"to nowhere, upper case, trailing dot", "0.0.0.0 " + upper + ".\n::1 fine.test\n",
       "::1 fine.test\n", 1},
      {"with another name on the line", "10.0.0.5 fine.test " + sources[2] + "\n", "", 1},
      {"a subdomain or a parent is not a source",
       "127.0.0.1 x." + sources[0] + "\n1.2.3.4 " + sources[2].substr(sources[2].find('.') + 1) +
           "\n",
       "127.0.0.1 x." + sources[0] + "\n1.2.3.4 " + sources[2].substr(sources[2].find('.') + 1) +
           "\n",
       0},
      {"named only in a comment", "127.0.0.1 fine.test # " + sources[0] + "\n",
       "127.0.0.1 fine.test # " + sources[0] + "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [out, removed] = cleanHostsText(c.in, m);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(removed, c.removed);
  }
}

TEST(ExpandEnv, ReplacesKnownVariablesAsWindowsDoes) {
  const auto env = [](std::string_view name) -> std::string {
    if (base::ToLowerASCII(name) == "systemroot") {
      return "C:\\Windows";
    }
    return name == "D" ? "d:" : "";
  };
  struct Case {
    const char* name;
    std::string_view in, out;
  };
  const Case cases[] = {
      {"the default", "%SystemRoot%\\System32\\drivers\\etc",
       "C:\\Windows\\System32\\drivers\\etc"},
      {"no variable", "E:\\hosts-here", "E:\\hosts-here"},
      {"unknown name stays", "%NOPE%\\x", "%NOPE%\\x"},
      {"its closing percent may open the next", "%NOPE%D%\\x", "%NOPEd:\\x"},
      {"lone and empty percents", "50%% and %", "50%% and %"},
      {"two in a row", "%D%%D%", "d:d:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expandEnv(c.in, env), std::optional<std::string>(c.out));
  }
  const auto big = [](std::string_view) { return std::string(20000, 'x'); };
  EXPECT_EQ(expandEnv("%A%", big)->size(), 20000u);
  EXPECT_FALSE(expandEnv("%A%%B%", big));
}

// A hosts field of 130 dots once overran the list's walk over a name's suffixes on every clean.
TEST(CleanHostsText, FieldsOfDotsAreMatchedWithinBounds) {
  // A parsed list is used here instead of OneSite because the walk over suffixes is in the list
  // itself.
  const blocklist::List list = blocklist::List::Parse("blocked.test\n");
  const std::string dots(130, '.');
  // Both lines carry 130 dots, but only the second ends in a blocked name, so exactly one goes.
  const std::string in = "1.2.3.4 " + dots + "\n5.6.7.8 " + dots + "blocked.test\n";
  const auto [out, removed] = cleanHostsText(in, list);
  EXPECT_EQ(out, "1.2.3.4 " + dots + "\n");
  EXPECT_EQ(removed, 1);
}

class CleanHostsTest : public ::testing::Test {
 protected:
  CleanHostsTest() { std::filesystem::create_directories(paths.DataDir); }
  base::Result<int> clean() {
    // The hook records each pause instead of waiting, so the retry tests take no real time and can
    // count the pauses.
    return CleanHosts(pc.System(), paths,
                      {.Matcher = &m, .Sleep = [this](base::Duration d) { sleeps.push_back(d); }});
  }
  std::filesystem::path backup() const {
    return std::filesystem::path(paths.DataDir) / "hosts.original";
  }

  // Must stay declared before paths, whose initializer reads this PC's environment.
  fakewin::PC pc;
  Paths paths = DefaultPaths(pc.System().Proc);
  OneSite m;
  std::vector<base::Duration> sleeps;
};

TEST_F(CleanHostsTest, NothingToRemoveLeavesTheFileAndMakesNoBackup) {
  const std::string before = pc.ReadFile(pc.HostsFile());
  auto n = clean();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(pc.ReadFile(pc.HostsFile()), before);
  // Comparing the content would not notice a rewrite with the same bytes; the write count does.
  EXPECT_EQ(pc.Writes(pc.HostsFile()), 0);
  EXPECT_FALSE(std::filesystem::exists(backup()));

  pc.WriteFile(pc.HostsFile(), "1.2.3.4 blocked.test\n");
  // Without a matcher nothing can be judged blocked, so the call succeeds with 0 and keeps a line
  // that OneSite would have removed.
  auto none = CleanHosts(pc.System(), paths, {});  // no matcher yet
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(pc.ReadFile(pc.HostsFile()), "1.2.3.4 blocked.test\n");
}

TEST_F(CleanHostsTest, KeepsTheFirstOriginalForever) {
  const std::string first = "# mine\r\n1.2.3.4 blocked.test\r\n";
  pc.WriteFile(pc.HostsFile(), first);
  auto n = clean();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(pc.ReadFile(pc.HostsFile()), "# mine\r\n");
  EXPECT_EQ(pc.ReadFile(backup()), first);

  pc.WriteFile(pc.HostsFile(), "# mine\r\n5.6.7.8 www.blocked.test\r\n");
  n = clean();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(pc.ReadFile(backup()), first);
}

// A hosts file moved by the Tcpip DataBasePath value was never cleaned: the stock one was.
TEST_F(CleanHostsTest, CleansTheFileTheDataBasePathNames) {
  const std::filesystem::path moved = pc.Root() / "elsewhere" / "hosts";
  std::filesystem::create_directories(moved.parent_path());
  pc.WriteFile(moved, "1.2.3.4 blocked.test\n# mine\n");
  ASSERT_TRUE(
      pc.System().Reg.SetString(TcpipParameters, DataBasePath, "%ProgramData%/../elsewhere"));
  EXPECT_EQ(hostsPath(pc.System()), moved.lexically_normal().string());
  auto n = clean();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(pc.ReadFile(moved), "# mine\n");
}

TEST_F(CleanHostsTest, RetriesALockedFile) {
  pc.WriteFile(pc.HostsFile(), "1.2.3.4 blocked.test\n");
  // Two writes fail and the third succeeds, which gives two pauses of HostsWritePause.
  pc.FailWrites(pc.HostsFile(), 2, base::Error(os::ErrInUse));
  auto n = clean();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  // Removing the only line leaves an empty file, not a missing one.
  EXPECT_EQ(pc.ReadFile(pc.HostsFile()), "");
  EXPECT_EQ(sleeps, (std::vector<base::Duration>(2, HostsWritePause)));
}

TEST_F(CleanHostsTest, GivesUpAfterFiveAttempts) {
  pc.WriteFile(pc.HostsFile(), "1.2.3.4 blocked.test\n");
  // As many failures as there are attempts. Failed writes count too, and there are only four
  // pauses because none follows the last attempt.
  pc.FailWrites(pc.HostsFile(), 5, base::Error(os::ErrInUse));
  auto n = clean();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), os::ErrInUse));
  EXPECT_EQ(pc.Writes(pc.HostsFile()), HostsWriteAttempts);
  EXPECT_EQ(sleeps.size(), 4u);
  EXPECT_EQ(pc.ReadFile(pc.HostsFile()), "1.2.3.4 blocked.test\n");
}

// Marking the hosts file read-only, hidden or system once kept a bypass line in place: every
// pass spent its five attempts on "access denied".
TEST_F(CleanHostsTest, WritesOverBlockingAttributesAndPutsThemBack) {
  struct Case {
    const char* name;
    std::uint32_t attrs;
  };
  const Case cases[] = {
      {"read-only", os::AttrReadOnly},
      {"hidden", os::AttrHidden},
      {"system", os::AttrSystem},
      {"all three", os::AttrReadOnly | os::AttrHidden | os::AttrSystem},
  };
  os::Files& files = pc.System().FS;
  const std::string hosts = pc.HostsFile().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps.clear();
    pc.WriteFile(pc.HostsFile(), "# mine\r\n1.2.3.4 blocked.test\r\n");
    ASSERT_TRUE(files.SetAttributes(hosts, c.attrs));
    auto n = clean();
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(pc.ReadFile(pc.HostsFile()), "# mine\r\n");
    // No pause means the first write already succeeded: the attributes are dealt with before
    // writing, not by retrying.
    EXPECT_TRUE(sleeps.empty());
    auto after = files.Attributes(hosts);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, c.attrs);
    // Clears the bits so that the next case starts by writing to a plain file.
    ASSERT_TRUE(files.SetAttributes(hosts, 0));
  }
}

TEST_F(CleanHostsTest, UnreadableFileIsAnError) {
  // A missing file must come back as an error, not as 0 lines removed.
  std::filesystem::remove(pc.HostsFile());
  auto n = clean();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), os::ErrNotFound));
}

TEST(HostsPath, TheDataBasePathFolderElseUnderSystemRoot) {
  fakewin::PC pc;
  EXPECT_EQ(hostsPath(pc.System()), pc.HostsFile().string());
  for (const std::string_view folder : {"", "%UNSET%"}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(pc.System().Reg.SetString(TcpipParameters, DataBasePath, folder));
    EXPECT_EQ(hostsPath(pc.System()), folder.empty() ? pc.HostsFile().string() : "%UNSET%/hosts");
  }
  ASSERT_TRUE(pc.System().Reg.DeleteValue(TcpipParameters, DataBasePath));
  EXPECT_EQ(hostsPath(pc.System()), pc.HostsFile().string());
  pc.SetEnv("SystemRoot", "");
  EXPECT_TRUE(hostsPath(pc.System()).starts_with("C:\\Windows"));
}

}  // namespace
}  // namespace hushgate::winsys
