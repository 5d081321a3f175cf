#include "rules/keywords.h"

#include <array>
#include <random>
#include <string>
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

// The label rule written out plainly, to hold the one-pass scan against.
bool plainHit(const std::string& original) {
  // Every occurrence in the label as given, without looking again at what the removal joins.
  std::string label;
  std::size_t from = 0;
  for (std::size_t at; (at = original.find("odporn", from)) != std::string::npos; from = at + 6) {
    label += original.substr(from, at - from);
  }
  label += original.substr(from);
  for (const char* w : {"porn", "hentai", "nsfw", "nudify", "deepnude", "xvideos", "xhamster",
                        "camgirl", "onlyfans", "chaturbate"}) {
    if (label.find(w) != std::string::npos) {
      return true;
    }
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = label.find('-', start);
    const std::string part = label.substr(start, dash - start);
    for (const char* t : {"xxx", "sex", "nudes", "milf", "porno", "pussy", "cumshot", "bdsm"}) {
      if (part == t) {
        return true;
      }
    }
    if (dash == std::string::npos) {
      return false;
    }
    start = dash + 1;
  }
}

TEST(RulesHit, AgreesWithThePlainRuleOnGeneratedLabels) {
  // Pieces that make words, near misses and "odporn" overlaps when glued together.
  constexpr std::array<std::string_view, 24> pieces = {
      "porn", "odporn", "od",  "p",   "orn", "o",      "-",   "sex",  "xxx",  "milf", "s", "ex",
      "nude", "nudes",  "hen", "tai", "x",   "videos", "cam", "girl", "only", "fans", "a", "bdsm"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(1, 6);
  for (int i = 0; i < 50000; ++i) {
    std::string label;
    for (int n = count(rng); n > 0; --n) {
      label += pieces[pick(rng)];
    }
    ASSERT_EQ(Hit(label), plainHit(label)) << label;
  }
}

}  // namespace
}  // namespace hushgate::rules
