#include "base/options.h"

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

namespace hushgate::base {
namespace {

struct Parsed {
  std::string dns;
  std::string upstream;
  bool verbose = false;
  std::int64_t days = 0;
  Result<std::vector<std::string>> rest = std::vector<std::string>{};
  std::string printed;
};

Parsed parse(std::vector<std::string> args) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
  Parsed p;
  OptionSet set("dev-dns", OptionSet::OnError::Return, out.get());
  set.String(p.dns, "dns", "127.0.0.1:5300", "DNS listen address");
  set.String(p.upstream, "upstream", "1.1.1.3:53", "comma-separated upstream resolvers");
  set.Bool(p.verbose, "v", false, "say more");
  set.Int(p.days, "term-days", 7, "days");
  p.rest = set.Parse(args);
  std::rewind(out.get());
  char buf[4096];
  p.printed.assign(buf, std::fread(buf, 1, sizeof buf, out.get()));
  return p;
}

TEST(OptionSet, AcceptsTheSingleDashForms) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string dns;
    bool verbose;
    std::int64_t days;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"defaults", {}, "127.0.0.1:5300", false, 7, {}},
      {"value as next argument", {"-dns", "127.0.0.1:53"}, "127.0.0.1:53", false, 7, {}},
      {"value after equals", {"-dns=[::1]:53"}, "[::1]:53", false, 7, {}},
      {"double dash", {"--dns", "x"}, "x", false, 7, {}},
      {"boolean alone", {"-v"}, "127.0.0.1:5300", true, 7, {}},
      {"boolean set false", {"-v=false"}, "127.0.0.1:5300", false, 7, {}},
      {"value may start with a dash", {"-term-days", "-3"}, "127.0.0.1:5300", false, -3, {}},
      {"empty value kept", {"-dns="}, "", false, 7, {}},
      {"stops at a non-option", {"-v", "rest", "-dns", "y"}, "127.0.0.1:5300", true, 7,
       {"rest", "-dns", "y"}},
      {"stops after --", {"--", "-v"}, "127.0.0.1:5300", false, 7, {"-v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.rest) << p.rest.error().Text();
    EXPECT_EQ(p.dns, c.dns);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.days, c.days);
    EXPECT_EQ(*p.rest, c.rest);
    EXPECT_EQ(p.printed, "");
  }
}

TEST(OptionSet, RefusesBadOptionsAndPrintsTheList) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"unknown option", {"-nope"}},
      {"missing value", {"-dns"}},
      {"malformed number", {"-term-days", "7x"}},
      {"malformed boolean", {"-v=maybe"}},
      {"bad syntax", {"-=x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.args);
    ASSERT_FALSE(p.rest);
    EXPECT_FALSE(Is(p.rest.error(), ErrHelp));
    EXPECT_NE(p.printed.find(p.rest.error().Text()), std::string::npos);
    EXPECT_NE(p.printed.find("Usage of dev-dns:"), std::string::npos);
    EXPECT_NE(p.printed.find("DNS listen address (default \"127.0.0.1:5300\")"),
              std::string::npos);
  }
}

TEST(OptionSet, HelpPrintsOnlyTheList) {
  for (const char* h : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(h);
    const Parsed p = parse({h});
    ASSERT_FALSE(p.rest);
    EXPECT_TRUE(Is(p.rest.error(), ErrHelp));
    EXPECT_EQ(p.printed.rfind("Usage of dev-dns:\n", 0), 0u);
  }
}

}  // namespace
}  // namespace hushgate::base
