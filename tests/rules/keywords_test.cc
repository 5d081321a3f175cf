#include "rules/keywords.h"

#include <string_view>

#include <gtest/gtest.h>

namespace hushgate::rules {
namespace {

TEST(RulesName, DecidesByTopLevelDomainAndLabels) {
  struct Case {
    std::string_view name, query, site;  // empty site: no match
  };
  constexpr Case cases[] = {
      {"adult top-level domain gives the last two labels", "a.b.xxx", "b.xxx"},
      {"adult top-level domain with two labels gives the whole name", "site.porn", "site.porn"},
      {"each adult top-level domain", "x.y.adult", "y.adult"},
      {"sex top-level domain", "shop.sex", "shop.sex"},
      {"mixed case and a trailing dot are normalized", " WWW.Example.XXX. ", "example.xxx"},
      {"strong word in the second label, harmless first label", "www.bestpornsites.com",
       "bestpornsites.com"},
      {"leftmost hitting label wins", "nsfw.hentai-club.net", "nsfw.hentai-club.net"},
      {"strong word anywhere in a label", "myonlyfansclub.org", "myonlyfansclub.org"},
      {"hyphen token in the first label", "free-sex-videos.com", "free-sex-videos.com"},
      {"hyphen token in a deeper label", "cdn.hot-milf.example.net", "hot-milf.example.net"},
      {"token word as the whole label", "xxx.example.com", "xxx.example.com"},
      {"token only as part of a hyphen part", "sexy.com", ""},
      {"token inside a word", "essex.co.uk", ""},
      {"token inside a hyphen part", "sussex-news.com", ""},
      {"odporn alone is harmless", "odporny.pl", ""},
      {"odporn removed, strong word elsewhere still hits", "odporn-porn.pl", "odporn-porn.pl"},
      {"removing odporn joins no new word", "podpornia.pl", ""},
      {"single label is never a keyword match", "porn", ""},
      {"single label under an adult top-level domain", "xxx", ""},
      {"top-level label itself is not tested for words", "example.hentai", ""},
      {"empty name", "", ""},
      {"lone dot", ".", ""},
      {"plain site", "www.example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = Name(c.query);
    EXPECT_EQ(v.Blocked(), !c.site.empty());
    EXPECT_EQ(v.Entry(), c.site);
  }
}

TEST(RulesHit, StrongWordsAnywhereTokensOnlyWhole) {
  struct Case {
    std::string_view label;
    bool hit;
  };
  constexpr Case cases[] = {
      {"chaturbate", true}, {"xhamsterlive", true}, {"deepnudeapp", true}, {"camgirls", true},
      {"porno", true},      {"a-pussy-b", true},    {"bdsm", true},        {"cumshot-x", true},
      {"nudes", true},      {"nude", false},        {"milfy", false},      {"xxxl", false},
      {"pornodporn", true},  // "odporn" removed leaves "porn"
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Hit(c.label), c.hit);
  }
}

}  // namespace
}  // namespace hushgate::rules
