#include "listbuild/merge.h"

#include <fstream>
#include <set>
#include <sstream>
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
  ASSERT_EQ(ok->Sources.size(), 1u);
  EXPECT_EQ(ok->Sources[0].Covers, Covers::WwwMMobile);
  EXPECT_EQ(ok->Sources[0].OnlyWhereUnlisted, std::vector<std::string>{"b"});
  EXPECT_TRUE(ok->SingleFamily.Families.empty());

  for (const char* bad :
       {R"({"sources":[{"file":"../x.txt","family":"a","covers":"exact"}]})",
        R"({"sources":[{"file":"x.txt","family":"a","covers":"fuzzy"}]})",
        R"({"sources":[{"file":"x.txt","covers":"exact"}]})", R"({"nothing":1})", "not json",
        // A second-opinion list may never admit a name alone.
        R"({"sources":[{"file":"x.txt","family":"a","covers":"exact","permissive":false}],
            "singleFamilyRule":{"families":["a"],"adultWords":["porn"]}})",
        R"({"sources":[{"file":"x.txt","family":"a","covers":"exact","permissive":true}],
            "singleFamilyRule":{"families":["b"],"adultWords":["porn"]}})",
        R"({"sources":[{"file":"x.txt","family":"a","covers":"exact","permissive":true}],
            "singleFamilyRule":{"families":["a"],"adultWords":[""]}})",
        R"({"sources":[{"file":"x.txt","family":"a","covers":"exact","permissive":true}],
            "singleFamilyRule":{"families":["a"],"adultWords":["x"],
            "helpWordsUnlessFollowedBy":[{"word":"free"}]}})"}) {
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
  const std::string h = Header(sources, {.BuildDate = "2026-12-15 07:10:45 UTC",
                                         .Tool = "hushgate listbuild",
                                         .Domains = 42,
                                         .SingleFamilies = {}});
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 11);
  EXPECT_NE(h.find("# Domains: 42\n"), std::string::npos);
  EXPECT_NE(h.find("# Permissive sources: o/a (MIT);\n# ... o/b (CC BY 4.0)\n"), std::string::npos);

  const std::string n = Notice({.Sources = sources, .SingleFamily = {}});
  EXPECT_NE(n.find("Copyright (c) 2020 A\n\nPermission is hereby granted"), std::string::npos);
  EXPECT_NE(n.find("creativecommons.org/licenses/by/4.0/"), std::string::npos);
  EXPECT_NE(n.find("nothing was copied from them:\n  o/c (GPL-3.0)"), std::string::npos);
}

// The single-family rule as the shipped manifest states it.
SingleFamilyRule shippedRule() {
  const auto text = [] {
    std::ifstream in(HUSHGATE_LISTBUILD_MANIFEST, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  const auto m = ReadManifest(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  return m ? m->SingleFamily : SingleFamilyRule{};
}

TEST(ListbuildSingleFamily, AdultAndHelpWordsOfTheShippedManifest) {
  const SingleFamilyRule rule = shippedRule();
  ASSERT_EQ(rule.Families, std::vector<std::string>{"shadowwhisperer"});
  struct Case {
    std::string_view name;
    bool adult, help;
  };
  constexpr Case cases[] = {
      {"hotporn.com", true, false},
      {"sex.example.net", true, false},
      {"a.porn.example.com", true, false},
      {"example.sex", false, false},  // the last label is never searched
      {"essex.com", false, false},
      {"sussexlive.co.uk", false, false},
      {"middlesex.ac.uk", false, false},
      {"sexual.com", false, false},
      {"sexed.net", false, false},
      {"sexuality.info", false, false},
      {"unisexsalon.com", false, false},
      {"wessexx.com", false, false},
      {"sexualhealth.org", false, true},
      {"essexsex.com", true, false},
      {"sexualporn.com", true, false},
      {"sesexualx.com", true, false},    // the text around a cut joins up
      {"sexsexualed.com", true, false},  // one scan, not one replace per word
      {"seks.pl", true, false},
      {"xn--sex-abc.com", true, false},
      {"freeporn.com", true, false},
      {"freepornfreeporn.com", true, false},
      {"free-porn.com", true, true},
      {"free.porn.com", true, true},
      {"freexxx.com", true, true},
      {"freepornfreedom.com", true, true},  // the second "free"
      {"hotsex.free", true, true},          // the name ends after "free"
      {"porn.health", true, true},
      {"pornrecovery.com", true, true},
      {"SEX.COM", false, false},  // no case folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule.HasAdultWord(c.name), c.adult);
    EXPECT_EQ(rule.HasHelpWord(c.name), c.help);
  }
}

TEST(ListbuildSingleFamily, AdmitsOneVoteOnlyFromAnAllowedFamilyWithAnAdultWordAndNoHelpWord) {
  std::vector<Loaded> sources;
  sources.push_back(source("solo", true, Covers::WwwMMobile,
                           {"hotporn.test", "pornhelp.test", "essex.test", "both.test",
                            "excluded-porn.test", "nude.test"}));
  sources.push_back(source("other", true, Covers::Exact,
                           {"other-porn.test", "both.test", "excluded-porn.test",
                            "www.excluded-porn.test"}));
  sources.push_back(source("second", false, Covers::Wildcard, {"second-porn.test"}));
  SingleFamilyRule rule = shippedRule();
  rule.Families = {"solo"};
  const Merger m(std::move(sources), PublicSuffixes::Parse("test\n"), {}, rule,
                 {"excluded-porn.test", "nude.test"});
  EXPECT_EQ(m.Build().Domains,
            (std::vector<std::string>{"both.test",      // two families
                                      "hotporn.test"})  // the allowed family, an adult word
      // refused: a help word (pornhelp), no adult word (essex), another family (other-porn),
      // excluded names (dropped from every copy, so the www. form lost solo's vote too).
  );
  EXPECT_TRUE(m.Votes("excluded-porn.test").empty());
  EXPECT_EQ(m.Votes("www.excluded-porn.test"), std::set<std::string>{"other"});
}

}  // namespace
}  // namespace hushgate::listbuild
