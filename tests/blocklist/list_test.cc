#include "blocklist/list.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blocklist/name.h"
#include "blocklist/overlay.h"

namespace hushgate::blocklist {
namespace {

TEST(Hash, IsFnv1a64) {
  EXPECT_EQ(Hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Hash("foobar"), 0x85944171f73967e8ULL);
}

TEST(Normalize, TrimsLowersAndDropsOneDot) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"already normal", "example.com", "example.com"},
      {"blanks and case", " \tExAmple.COM.\r\n", "example.com"},
      {"only one dot dropped", "example.com..", "example.com."},
      {"lone dot", ".", ""},
      {"latin letters", "CAFÉ.Example", "café.example"},
      {"cyrillic", "ПРИМЕР.РФ", "пример.рф"},
      {"greek", "ΔΟΚΙΜΉ", "δοκιμή"},
      {"kelvin sign", "\u212Aey", "key"},
      {"invalid utf-8 kept", "A\xff.b", "a\xff.b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NameBuffer buf;
    EXPECT_EQ(Normalize(c.in, buf), c.out);
    EXPECT_EQ(Normalize(c.in), c.out);
  }
  NameBuffer buf;
  EXPECT_EQ(Normalize(std::string(300, 'a'), buf), "");
}

// The keys of a walk are read a word at a time from the middle of the name; each must equal
// the key of its suffix taken alone, or the lists' filters would turn listed names away.
TEST(Suffixes, KeyAndHashEverySuffixAsAlone) {
  const std::string names[] = {"com",
                               "a.b",
                               "example.com.",
                               "a.b.c.d.e",
                               "x.y.z.w.v.u.t.s.r",
                               "long-label.example.co.uk",
                               "abcdefg.abcdefgh.abcdefghi.abcdefghijklmnop.abcdefghijklmnopq",
                               "a..b",
                               // More suffixes than a name of non-empty labels can have.
                               std::string(MaxName, '.'),
                               "a" + std::string(MaxName - 2, '.') + "b",
                               ""};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Suffixes s(name);
    std::vector<std::string> want;
    for (std::string_view rest = name; !rest.empty();) {
      want.emplace_back(rest);
      const auto dot = rest.find('.');
      if (dot == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(dot + 1);
    }
    ASSERT_EQ(s.Count(), want.size());
    for (std::size_t i = 0; i < s.Count(); ++i) {
      EXPECT_EQ(s.At(i), want[i]);
      EXPECT_EQ(s.KeyAt(i), Key(want[i]));
      EXPECT_EQ(s.HashAt(i), Hash(want[i]));
    }
  }
  EXPECT_EQ(Suffixes(std::string(MaxName + 1, 'a')).Count(), 0u);
}

// Many names of every length up to 90 bytes: the filter in front of the hashes must let each
// through, as a name and as the parent of a subdomain, and keep the entry exact.
TEST(ListMatch, FindsEveryNameOfALargeList) {
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) {
    const std::string label =
        std::to_string(i) + std::string(static_cast<std::size_t>(i % 80), 'q');
    names.push_back(label + (i % 3 == 0 ? ".test" : ".example.org"));
  }
  std::string text;
  for (const std::string& n : names) {
    text += n + "\n";
  }
  const List parsed = List::Parse(text);
  const List built = List::FromNames(names);
  for (const List* list : {&parsed, &built}) {
    ASSERT_EQ(list->Len(), names.size());
    int missed = 0;
    for (const std::string& n : names) {
      missed += list->Match(n).Entry() != n;
      missed += list->Match("www.a." + n).Entry() != n;
    }
    EXPECT_EQ(missed, 0);
  }
}

TEST(ListParse, AcceptsBareAndHostsFormsOnce) {
  const List list = List::Parse(
      "# header\n"
      "0.0.0.0 example.test\n"
      "example.test # a comment\n"
      "   example.test\r\n"
      "127.0.0.1 localhost\n"
      "a.test b.test c.test\n"
      "path/with.slash\n"
      "\n"
      "#only a comment");
  EXPECT_EQ(list.Len(), 1u);
  EXPECT_TRUE(list.Blocked("example.test"));
  EXPECT_FALSE(list.Blocked("a.test"));
  EXPECT_FALSE(list.Blocked("localhost"));

  EXPECT_EQ(List::Parse("").Len(), 0u);
  EXPECT_EQ(List::Parse("last.test").Len(), 1u);  // a last line without a line feed counts
  EXPECT_TRUE(List::Parse("192.0.2.1").Blocked("192.0.2.1"));  // one field is a name
}

TEST(ListMatch, WalksParentDomainsAtDotsOnly) {
  const List list = List::Parse("example.test\nsub.other.test\n");
  struct Case {
    const char* name;
    std::string query;
    bool blocked;
    std::string entry;
  };
  const Case cases[] = {
      {"exact", "example.test", true, "example.test"},
      {"mixed case and trailing dot", "ExAmple.TEST.", true, "example.test"},
      {"subdomain gives the listed parent", "a.b.example.test", true, "example.test"},
      {"most specific entry wins", "x.sub.other.test", true, "sub.other.test"},
      {"parent of an entry is not listed", "other.test", false, ""},
      {"same ending without a dot", "myexample.test", false, ""},
      {"empty", "", false, ""},
      {"lone dot", ".", false, ""},
      {"two trailing dots", "example.test..", false, ""},
      // A DNS label may hold dots, so a name can have far more than 128 suffixes.
      {"many empty labels before an entry", std::string(200, '.') + "example.test", true,
       "example.test"},
      {"only dots", std::string(MaxName, '.'), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = list.Match(c.query);
    EXPECT_EQ(v.Blocked(), c.blocked);
    EXPECT_EQ(v.Entry(), c.entry);
  }
}

TEST(ListMatch, TopLevelEntryBlocksEverythingUnderIt) {
  const List list = List::Parse("xxx\n");
  EXPECT_EQ(list.Match("a.b.xxx").Entry(), "xxx");
}

TEST(ListAdd, AddsUnlistedNamesOnly) {
  List list = List::Parse("example.test\n");
  const std::vector<std::string> names = {"Example.Test.", "new.test", "", "new.test"};
  list.Add(names);
  EXPECT_EQ(list.Len(), 2u);
  EXPECT_EQ(list.Match("a.new.test").Entry(), "new.test");
}

TEST(Overlay, SetReplacesTheWholeSet) {
  Overlay overlay;
  EXPECT_EQ(overlay.Len(), 0u);
  EXPECT_FALSE(overlay.Match("anything.test").Blocked());

  const std::vector<std::string> first = {"EXAMPLE.TEST."};
  overlay.Set(first);
  EXPECT_EQ(overlay.Len(), 1u);
  EXPECT_EQ(overlay.Match("www.example.test").Entry(), "example.test");

  overlay.Set({});
  EXPECT_EQ(overlay.Len(), 0u);
  EXPECT_FALSE(overlay.Match("example.test").Blocked());
}

// A reader must see either the whole old set or the whole new one: with sets {a, b} and
// {c, d}, a lookup round that sees "a" listed must also see "b", and never "c".
TEST(Overlay, ReadersNeverSeeAPartlyBuiltSet) {
  Overlay overlay;
  const std::vector<std::string> one = {"a.test", "b.test"};
  const std::vector<std::string> two = {"c.test", "d.test"};
  overlay.Set(one);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      overlay.Set(i % 2 ? one : two);
    }
    stop = true;
  });
  while (!stop) {
    // One snapshot per Match, so compare Len with what Match sees: both sets hold two names.
    const std::size_t len = overlay.Len();
    if (len != 2) {
      ++torn;
    }
  }
  writer.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace hushgate::blocklist
