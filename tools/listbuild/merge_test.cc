#include "listbuild/merge.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hushgate::listbuild {
namespace {

Loaded source(std::string family, bool permissive, Covers covers, std::vector<std::string> names,
              std::vector<std::string> onlyWhereUnlisted = {}) {
  Loaded l;
  l.Meta.File = family + ".txt";
  l.Meta.Family = family;
  l.Meta.Permissive = permissive;
  l.Meta.Covers = covers;
  l.Meta.OnlyWhereUnlisted = std::move(onlyWhereUnlisted);
  l.Names.insert(names.begin(), names.end());
  return l;
}

TEST(ListbuildMerge, AdmitsPermissiveNamesThatTwoIndependentFamiliesList) {
  std::vector<Loaded> sources;
  sources.push_back(
      source("perm1", true, Covers::Exact,
             {"both.test", "alone.test", "sub.wild.test", "www.www.test", "copied.test", "x.co.uk",
              "deep.example.co.uk", "reddit.com", "co.uk", "Bad_Case..test", "x.blogspot.com"}));
  sources.push_back(source("perm2", true, Covers::Exact, {"both.test", "copied.test", "co.uk"}));
  // A copier votes only where the families it copied do not list the name.
  sources.push_back(source("copier", true, Covers::Exact,
                           {"copied.test", "alone.test", "only-copier.test"}, {"perm2"}));
  // Second opinion: confirms, never contributes names of its own.
  sources.push_back(source("second", false, Covers::Wildcard,
                           {"wild.test", "uk", "co.uk", "example.co.uk", "blogspot.com",
                            "only-second.test", "reddit.com"}));
  sources.push_back(source("prefixes", true, Covers::WwwMMobile, {"www.test", "only-copier.test"}));

  const Merger m(std::move(sources), PublicSuffixes::Parse("// c\nuk\nco.uk\n*.ck\n!www.ck\n"),
                 {"reddit.com", "x.blogspot.com"});

  struct Case {
    std::string_view name;
    std::size_t votes;
  };
  constexpr Case cases[] = {
      {"both.test", 2},           // two exact families
      {"alone.test", 2},          // perm1 and the copier (perm2 does not list it)
      {"copied.test", 2},         // perm1, perm2; the copier's vote does not count
      {"sub.wild.test", 2},       // the wildcard parent counts
      {"www.www.test", 2},        // the www. form of a prefixes entry
      {"x.co.uk", 1},             // a public suffix entry never extends
      {"deep.example.co.uk", 2},  // a registrable parent does
      {"x.blogspot.com", 1},      // a parent of a popular site never extends
      {"only-copier.test", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.Votes(c.name).size(), c.votes);
  }

  const Outcome out = m.Build();
  EXPECT_EQ(out.Domains, (std::vector<std::string>{"alone.test", "both.test", "copied.test",
                                                   "deep.example.co.uk", "only-copier.test",
                                                   "sub.wild.test", "www.www.test"}));
  EXPECT_EQ(out.Popular, (std::vector<std::string>{"reddit.com"}));
  EXPECT_EQ(out.RemovedSuffix, (std::vector<std::string>{"co.uk"}));
}

TEST(ListbuildPublicSuffixes, FollowsRulesWildcardsAndExceptions) {
  const auto p = PublicSuffixes::Parse("// comment\ncom\nco.uk\n*.ck\n!www.ck\n");
  struct Case {
    std::string_view name;
    bool suffix;
  };
  constexpr Case cases[] = {{"com", true},       {"co.uk", true},       {"example.co.uk", false},
                            {"anything", true},  {"foo.ck", true},      {"www.ck", false},
                            {"a.foo.ck", false}, {"example.com", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.IsSuffix(c.name), c.suffix);
  }
}

TEST(ListbuildManifest, ReadsSourcesAndRefusesPathsOutOfTheFolder) {
  const auto ok = ReadManifest(R"({"sources":[{"file":"a--b.txt","family":"a","repository":"o/a",
      "licence":"MIT","copyright":"(c) A","permissive":true,"covers":"www-m-mobile",
      "onlyWhereUnlisted":["b"]}]})");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Covers, Covers::WwwMMobile);
  EXPECT_EQ((*ok)[0].OnlyWhereUnlisted, std::vector<std::string>{"b"});

  for (const char* bad :
       {R"({"sources":[{"file":"../x.txt","family":"a","covers":"exact"}]})",
        R"({"sources":[{"file":"x.txt","family":"a","covers":"fuzzy"}]})",
        R"({"sources":[{"file":"x.txt","covers":"exact"}]})", R"({"nothing":1})", "not json"}) {
    SCOPED_TRACE(bad);
    const auto r = ReadManifest(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBadManifest));
  }
}

TEST(ListbuildHeader, ElevenLinesNamingTheSources) {
  const auto src = [](std::string repo, std::string licence, std::string copyright,
                      bool permissive) {
    Source s;
    s.File = s.Family = s.Repository = std::move(repo);
    s.Licence = std::move(licence);
    s.Copyright = std::move(copyright);
    s.Permissive = permissive;
    return s;
  };
  const std::vector<Source> sources = {src("o/a", "MIT", "Copyright (c) 2020 A", true),
                                       src("o/b", "CC BY 4.0", "B", true),
                                       src("o/c", "GPL-3.0", "", false)};
  const std::string h =
      Header(sources,
             {.BuildDate = "2026-12-15 07:10:45 UTC", .Tool = "hushgate listbuild", .Domains = 42});
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 11);
  EXPECT_NE(h.find("# Domains: 42\n"), std::string::npos);
  EXPECT_NE(h.find("# Permissive sources: o/a (MIT);\n# ... o/b (CC BY 4.0)\n"), std::string::npos);

  const std::string n = Notice(sources);
  EXPECT_NE(n.find("Copyright (c) 2020 A\n\nPermission is hereby granted"), std::string::npos);
  EXPECT_NE(n.find("creativecommons.org/licenses/by/4.0/"), std::string::npos);
  EXPECT_NE(n.find("nothing was copied from them:\n  o/c (GPL-3.0)"), std::string::npos);
}

}  // namespace
}  // namespace hushgate::listbuild
