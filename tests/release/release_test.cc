#include "release/release.h"

#include <sodium.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release/internal/version.h"
#include "sign/seal.h"

namespace hushgate::release {
namespace {

using nlohmann::ordered_json;

// 2026-12-14T12:00:00Z.
const base::Time noon = base::Time::Unix(1'797'249'600);

// Signs documents with a key made for this run, under number 2.
class Signed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = sign::NewKeyPair();
    ASSERT_TRUE(kp.has_value());
    kp_ = *kp;
    keys_ = {{2, kp_.Public}};
  }

  std::string seal(std::string_view kind, const ordered_json& payload, int keyID = 2) const {
    return sign::Seal(kind, keyID, payload.dump(), kp_.Secret);
  }

  // An envelope with the given members, signed correctly unless the test changes them after.
  ordered_json envelope(std::string_view kind, const std::string& payload) const {
    return ordered_json::parse(sign::Seal(kind, 2, payload, kp_.Secret));
  }

  std::string download(std::string_view name) const {
    return AllowedPrefixes().at(1) + "v1/" + std::string(name);
  }

  ordered_json manifest() const {
    return {{"seq", 7},
            {"expires", "2026-12-31"},
            {"version", "0.2.0"},
            {"buildDate", "2026-12-01"},
            {"kind", "fix"},
            {"rollout", 100},
            {"files",
             {{{"name", "HushgateService.exe"},
               {"url", download("HushgateService.exe")},
               {"sha256", std::string(64, 'a')},
               {"size", 1000}}}},
            {"notes", "fixes"}};
  }

  ordered_json list() const {
    return {{"seq", 3},
            {"expires", "2026-12-31"},
            {"date", "2026-12-10"},
            {"add", {"b-site.example", "a-site.example"}}};
  }

  sign::KeyPair kp_;
  Keys keys_;
};

// The error text of a result, or "ok".
template <typename T>
std::string outcome(const base::Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

TEST_F(Signed, OpenChecksInOrder) {
  const std::string payload = R"({"seq":5,"expires":"2026-12-14"})";
  struct Case {
    const char* name;
    std::function<std::string()> doc;
    base::Time now;
    std::string want;  // error text, or "ok"
  };
  const auto edit = [this, payload](std::function<void(ordered_json&)> f) {
    return [this, payload, f] {
      auto env = envelope(KindRelease, payload);
      f(env);
      return env.dump();
    };
  };
  const auto withPayload = [this](std::string p) {
    return [this, p] { return envelope(KindRelease, p).dump(); };
  };
  const base::Time lastSecond = base::Time::Unix(1'797'292'799);  // 2026-12-14T23:59:59Z
  const Case cases[] = {
      {"good", withPayload(payload), noon, "ok"},
      {"too large", [] { return std::string(MaxDocument + 1, ' '); }, noon, "file too large"},
      {"largest size still read", [] { return std::string(MaxDocument, ' '); }, noon,
       "not a signed file: json: syntax error"},
      {"not json", [] { return std::string("{kind"); }, noon,
       "not a signed file: json: syntax error"},
      {"deeply nested",
       [] { return std::string(MaxDocument / 2, '[') + std::string(MaxDocument / 2, ']'); }, noon,
       "not a signed file: json: not an object"},
      {"payload deeply nested", withPayload(std::string(100'000, '[') + std::string(100'000, ']')),
       noon, "bad payload: json: not an object"},
      {"not an object", [] { return std::string("[1]"); }, noon,
       "not a signed file: json: not an object"},
      {"keyId a text", edit([](ordered_json& e) { e["keyId"] = "2"; }), noon,
       "not a signed file: json: \"keyId\" is not an integer"},
      // The kind is checked before anything about the signature.
      {"list where a release is expected",
       [this, payload] {
         auto e = envelope(KindList, payload);
         e["sig"] = "zz";
         e["keyId"] = 0;
         return e.dump();
       },
       noon, "wrong kind \"list\""},
      {"key id 0", edit([](ordered_json& e) { e["keyId"] = 0; }), noon, "bad key id"},
      {"key id 256", edit([](ordered_json& e) { e["keyId"] = 256; }), noon, "bad key id"},
      {"key id absent", edit([](ordered_json& e) { e.erase("keyId"); }), noon, "bad key id"},
      {"unknown key 3", edit([](ordered_json& e) { e["keyId"] = 3; }), noon, "unknown signing key"},
      {"signature not hex", edit([](ordered_json& e) { e["sig"] = std::string(128, 'g'); }), noon,
       "bad signature"},
      {"signature 63 bytes",
       edit([](ordered_json& e) { e["sig"] = e["sig"].get<std::string>().substr(2); }), noon,
       "bad signature"},
      {"signature over the payload alone",
       [this, payload] {
         auto e = envelope(KindRelease, payload);
         // The bare payload signed: the message without prefix and kind.
         std::array<std::uint8_t, crypto_sign_BYTES> sig{};
         crypto_sign_detached(sig.data(), nullptr,
                              reinterpret_cast<const unsigned char*>(payload.data()),
                              payload.size(), kp_.Secret.data());
         e["sig"] = sign::Hex(sig);
         return e.dump();
       },
       noon, "signature does not match"},
      {"signature of another kind",
       [this, payload] {
         auto e = envelope(KindRelease, payload);
         e["sig"] = envelope(KindList, payload)["sig"];
         return e.dump();
       },
       noon, "signature does not match"},
      {"payload changed after signing",
       edit([](ordered_json& e) { e["payload"] = R"({"seq":6,"expires":"2026-12-14"})"; }), noon,
       "signature does not match"},
      {"payload not json", withPayload("seq=5"), noon, "bad payload: json: syntax error"},
      {"seq a text", withPayload(R"({"seq":"5","expires":"2026-12-14"})"), noon,
       "bad payload: json: \"seq\" is not an integer"},
      {"seq 0", withPayload(R"({"seq":0,"expires":"2026-12-14"})"), noon,
       "missing sequence number"},
      {"seq absent", withPayload(R"({"expires":"2026-12-14"})"), noon, "missing sequence number"},
      {"expiry absent", withPayload(R"({"seq":5})"), noon, "missing or bad expiry date"},
      {"expiry no date", withPayload(R"({"seq":5,"expires":"2026-02-30"})"), noon,
       "missing or bad expiry date"},
      {"expiry with time", withPayload(R"({"seq":5,"expires":"2026-12-14T00:00:00Z"})"), noon,
       "missing or bad expiry date"},
      {"expiry day, last second", withPayload(payload), lastSecond, "ok"},
      {"day after expiry, first second", withPayload(payload),
       lastSecond.Add(std::chrono::seconds(1)), "file has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Open(c.doc(), KindRelease, keys_, c.now);
    EXPECT_EQ(outcome(r), c.want);
    if (r) {
      EXPECT_EQ(r->Seq, 5);
      EXPECT_EQ(r->Expires, "2026-12-14");
      EXPECT_EQ(r->Payload, payload);
    }
  }
}

// Every single byte changed in the payload or the signature is refused.
TEST_F(Signed, AnyChangedByteIsRefused) {
  const std::string payload = manifest().dump();
  const auto good = envelope(KindRelease, payload);
  ASSERT_TRUE(Open(good.dump(), KindRelease, keys_, noon).has_value());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    auto e = good;
    std::string p = payload;
    p[i] = static_cast<char>(p[i] ^ 0x01);
    e["payload"] = p;
    EXPECT_EQ(outcome(Open(e.dump(), KindRelease, keys_, noon)), "signature does not match")
        << "payload byte " << i;
  }
  const std::string sig = good["sig"];
  for (std::size_t i = 0; i < sig.size(); ++i) {
    auto e = good;
    std::string s = sig;
    // Another digit value (a change of case would name the same byte).
    s[i] = s[i] == '0' ? '1' : '0';
    e["sig"] = s;
    EXPECT_EQ(outcome(Open(e.dump(), KindRelease, keys_, noon)), "signature does not match")
        << "signature digit " << i;
  }
}

TEST_F(Signed, ParseManifestChecksEveryMember) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    std::string want;
  };
  const auto file = [this](std::string name) -> ordered_json {
    return {{"name", name}, {"url", download(name)}, {"sha256", std::string(64, 'b')}, {"size", 5}};
  };
  const auto setFile = [](const char* key, ordered_json v) {
    return [key, v](ordered_json& m) { m["files"][0][key] = v; };
  };
  const std::string origin = AllowedPrefixes().at(0);  // with its closing slash
  const std::string host = origin.substr(0, origin.size() - 1);
  const Case cases[] = {
      {"good", [](ordered_json&) {}, "ok"},
      {"both programs", [&](ordered_json& m) { m["files"].push_back(file("Hushgate.exe")); }, "ok"},
      {"extra member", [](ordered_json& m) { m["channel"] = "beta"; },
       "bad release payload: json: unknown field \"channel\""},
      {"extra member of a file", setFile("mode", "0755"),
       "bad release payload: json: unknown field \"mode\""},
      {"rollout a text", [](ordered_json& m) { m["rollout"] = "5"; },
       "bad release payload: json: \"rollout\" is not an integer"},
      {"files not a list", [](ordered_json& m) { m["files"] = "x"; },
       "bad release payload: json: \"files\" is not a list"},
      {"version five numbers", [](ordered_json& m) { m["version"] = "1.2.3.4.5"; },
       "bad version \"1.2.3.4.5\""},
      {"version one number", [](ordered_json& m) { m["version"] = "1"; }, "bad version \"1\""},
      {"version five digits", [](ordered_json& m) { m["version"] = "10000.1"; },
       "bad version \"10000.1\""},
      {"build date", [](ordered_json& m) { m["buildDate"] = "2026-13-01"; },
       "bad build date \"2026-13-01\""},
      {"kind", [](ordered_json& m) { m["kind"] = "major"; }, "bad release kind \"major\""},
      {"rollout 0", [](ordered_json& m) { m["rollout"] = 0; }, "rollout must be 1-100"},
      {"rollout 101", [](ordered_json& m) { m["rollout"] = 101; }, "rollout must be 1-100"},
      {"no files", [](ordered_json& m) { m["files"] = ordered_json::array(); },
       "bad number of files"},
      {"nine files",
       [&](ordered_json& m) {
         for (int i = 0; i < 8; ++i)
           m["files"].push_back(file("Hushgate.exe"));
       },
       "bad number of files"},
      {"other name", setFile("name", "evil.dll"),
       "file \"evil.dll\" is not one the update may replace"},
      {"window program twice",
       [&](ordered_json& m) {
         m["files"].push_back(file("Hushgate.exe"));
         m["files"].push_back(file("Hushgate.exe"));
       },
       "file \"Hushgate.exe\" is not one the update may replace"},
      {"window program only", [&](ordered_json& m) { m["files"] = {file("Hushgate.exe")}; },
       "a release must contain HushgateService.exe"},
      {"hash upper case", setFile("sha256", std::string(64, 'A')), "HushgateService.exe: bad hash"},
      {"hash short", setFile("sha256", std::string(63, 'a')), "HushgateService.exe: bad hash"},
      {"size 0", setFile("size", 0), "HushgateService.exe: bad size"},
      {"size 64 MiB", setFile("size", 67'108'864), "ok"},
      {"size 64 MiB + 1", setFile("size", 67'108'865), "HushgateService.exe: bad size"},
      {"url on another host", setFile("url", "https://elsewhere.example/HushgateService.exe"),
       "HushgateService.exe: download must come from " + SiteDomain()},
      {"url look-alike host", setFile("url", host + ".evil.example/HushgateService.exe"),
       "HushgateService.exe: download must come from " + SiteDomain()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manifest();
    c.change(m);
    const auto r = ParseManifest(seal(KindRelease, m), keys_, noon);
    EXPECT_EQ(outcome(r), c.want);
  }
}

TEST_F(Signed, ParseManifestGivesTheRelease) {
  auto m = manifest();
  m["notes"] = std::string(199, 'n') + "\xc3\xa9" + "tail";  // é straddles byte 200
  const auto r = ParseManifest(seal(KindRelease, m), keys_, noon);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Seq, 7);
  EXPECT_EQ(r->Version, "0.2.0");
  EXPECT_EQ(r->Rollout, 100);
  ASSERT_EQ(r->Files.size(), 1U);
  EXPECT_EQ(r->Files[0].Size, 1000);
  EXPECT_EQ(r->Files[0].URL, download("HushgateService.exe"));
  // Cut to 200 bytes, without splitting the character.
  EXPECT_EQ(r->Notes, std::string(199, 'n'));
  // A list document is no release.
  EXPECT_EQ(outcome(ParseManifest(seal(KindList, list()), keys_, noon)), "wrong kind \"list\"");
}

TEST_F(Signed, ParseListChecksDomains) {
  struct Case {
    const char* name;
    ordered_json add;
    std::string want;  // error text, or the kept domains joined by blanks
  };
  const std::string label63(63, 'a');
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string long254 = long253 + "b";
  const Case cases[] = {
      {"sorted, repeats dropped", {"b.example", "a.example", "b.example"}, "a.example b.example"},
      {"hyphens inside, last label free", {"a-b.c-d.-x-", "x1.io"}, "a-b.c-d.-x- x1.io"},
      {"ipv4 address", {"192.168.0.1"}, "bad domain \"192.168.0.1\""},
      {"capital letter", {"Porn.example"}, "bad domain \"Porn.example\""},
      {"one label", {"example"}, "bad domain \"example\""},
      {"last label one letter", {"example.x"}, "bad domain \"example.x\""},
      {"label starts with hyphen", {"-a.example"}, "bad domain \"-a.example\""},
      {"empty label", {"a..example"}, "bad domain \"a..example\""},
      {"trailing dot", {"a.example."}, "bad domain \"a.example.\""},
      {"label of 64",
       {std::string(64, 'a') + ".example"},
       "bad domain \"" + std::string(64, 'a') + ".example\""},
      {"253 characters", {long253}, long253},
      {"254 characters", {long254}, "bad domain \"" + long254 + "\""},
      {"control byte quoted", {"a\nb.example"}, "bad domain \"a\\nb.example\""},
      {"not a text", {5}, "bad list payload: json: \"add\" is not a list of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = list();
    l["add"] = c.add;
    const auto r = ParseList(seal(KindList, l), keys_, noon);
    std::string got = outcome(r);
    if (r) {
      got.clear();
      for (const auto& d : r->Add)
        got += (got.empty() ? "" : " ") + d;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Signed, ParseListIsLenientAboutMembers) {
  auto l = list();
  l["comment"] = "new this week";
  const auto r = ParseList(seal(KindList, l), keys_, noon);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Seq, 3);
  EXPECT_EQ(r->Date, "2026-12-10");
  EXPECT_EQ(r->Add, (std::vector<std::string>{"a-site.example", "b-site.example"}));

  l["date"] = "10.12.2026";
  EXPECT_EQ(outcome(ParseList(seal(KindList, l), keys_, noon)), "bad list date \"10.12.2026\"");
  l = list();
  l["add"] = ordered_json::array();
  for (std::size_t i = 0; i <= MaxListDomains; ++i)
    l["add"].push_back("a.bc");
  // Too many for a document: refused before any domain is looked at.
  EXPECT_EQ(outcome(ParseList(seal(KindList, l), keys_, noon)), "file too large");
  EXPECT_EQ(outcome(ParseList(seal(KindRelease, manifest()), keys_, noon)),
            "wrong kind \"release\"");
}

TEST(AllowedURL, OnlyBelowTheOrigins) {
  const std::string site = AllowedPrefixes().at(0);
  const std::string dl = AllowedPrefixes().at(1);
  ASSERT_EQ(site.back(), '/');
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {site + "HushgateService.exe", true},
      {dl + "v0.2/Hushgate.exe", true},
      {site, false},                                                 // the origin alone
      {site.substr(0, site.size() - 1), false},                      // without its slash
      {site.substr(0, site.size() - 1) + ".evil.example/x", false},  // look-alike host
      {site.substr(0, site.size() - 1) + ":8443/x", false},          // another port
      {"https://elsewhere.example/x", false},
      {"http" + site.substr(5) + "x", false},  // plain HTTP
      {site + "x@elsewhere.example/y", false},
      {site + "a/../../b", false},
      {site + "a\\b", false},
      {site + "a b", false},
      {site + "a\tb", false},
      {site + "a\rb", false},
      {site + "a\nb", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedURL(c.url), c.want) << c.url;
  }
}

TEST(Version, ComparesNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.10", "1.9", true},      {"1.9", "1.10", false},   {"01.2", "1.2", false},
      {"1.2", "01.2", false},     {"1.2.0", "1.2", false},  {"1.2.1", "1.2", true},
      {"0.1.10", "0.1.9", true},  {"2.0", "1.9.9.9", true}, {"1.2.3.4.5", "0.1", false},
      {"0.1", "1.2.3.4.5", true}, {"x", "y", false},        {"1.0", "", true},
      {"1..2", "0.1", false},     {"1.2.", "0.1", false},   {"+1.2", "0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewerVersion(c.a, c.b), c.newer) << c.a << " over " << c.b;
  }
  EXPECT_EQ(versionParts("01.2"), (std::vector<int>{1, 2}));
  EXPECT_EQ(versionParts("9999.0.0.1"), (std::vector<int>{9999, 0, 0, 1}));
  EXPECT_FALSE(versionParts("1.2.3.4.5").has_value());
  EXPECT_FALSE(versionParts("1").has_value());
  EXPECT_FALSE(versionParts("1.2 ").has_value());
}

TEST(Rollout, BucketsAreStable) {
  EXPECT_TRUE(InRollout("any", "1.0", 100));
  EXPECT_FALSE(InRollout("any", "1.0", 0));
  std::set<std::string> first;
  int all = 0;
  for (int i = 0; i < 10'000; ++i) {
    const std::string id = "install-" + std::to_string(i);
    all += InRollout(id, "0.2.0", 100) ? 1 : 0;
    if (InRollout(id, "0.2.0", 1))
      first.insert(id);
  }
  EXPECT_EQ(all, 10'000);
  EXPECT_GE(first.size(), 50U);
  EXPECT_LE(first.size(), 150U);
  for (int i = 0; i < 10'000; ++i) {
    const std::string id = "install-" + std::to_string(i);
    EXPECT_EQ(InRollout(id, "0.2.0", 1), first.contains(id)) << id;
    // A raised percentage only adds installs.
    if (first.contains(id)) {
      EXPECT_TRUE(InRollout(id, "0.2.0", 30)) << id;
    }
  }
  // FNV-1a 32 of "a|1.0" is 0x1cc6e455, bucket 29.
  EXPECT_TRUE(InRollout("a", "1.0", 30));
  EXPECT_FALSE(InRollout("a", "1.0", 29));
}

TEST(Eligible, ReasonsInOrder) {
  Manifest m;
  m.Version = "0.3.0";
  m.Seq = 10;
  m.Rollout = 100;
  struct Case {
    const char* name;
    Installed in;
    std::string reason;
  };
  const Case cases[] = {
      {"taken", {"0.2.0", 9, "id", {}}, ""},
      // Each row also fails every later test, so only the order gives its reason.
      {"same version", {"0.3.0", 10, "id", {"0.3.0"}}, "not newer"},
      {"replayed seq", {"0.2.0", 10, "id", {"0.3.0"}}, "older or repeated sequence number"},
      {"skipped", {"0.2.0", 9, "id", {"0.1.0", "0.3.0"}}, "this version failed on this PC before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = Eligible(m, c.in);
    EXPECT_EQ(d.Take, c.reason.empty());
    EXPECT_EQ(d.Reason, c.reason);
  }
  m.Rollout = 1;
  int out = 0;
  for (int i = 0; i < 100; ++i) {
    const auto d = Eligible(m, {"0.2.0", 9, "install-" + std::to_string(i), {}});
    if (!d.Take) {
      ++out;
      EXPECT_EQ(d.Reason, "not in the rollout yet");
    }
  }
  EXPECT_GT(out, 80);
}

TEST(PublicKeys, TestKeysNeverReplaceTheBuiltIn) {
  const Keys builtin = PublicKeys();
  ASSERT_EQ(builtin.count(1), 1U);
  auto a = sign::NewKeyPair();
  ASSERT_TRUE(a.has_value());
  SetTestChannel({{{1, a->Public}, {2, a->Public}}, "https://127.0.0.1:4443"});
  const Keys keys = PublicKeys();
  EXPECT_EQ(keys.at(1), builtin.at(1));
  EXPECT_EQ(keys.at(2), a->Public);
  EXPECT_EQ(FeedURL(), "https://127.0.0.1:4443/updates/release.json");
  EXPECT_EQ(ListURL(), "https://127.0.0.1:4443/updates/list.json");
  EXPECT_TRUE(AllowedURL("https://127.0.0.1:4443/f"));
  EXPECT_FALSE(AllowedURL("https://127.0.0.1:4444/f"));
  // A document signed with key 1's number by a test key does not pass.
  const std::string doc =
      sign::Seal(KindList, 1, R"({"seq":1,"expires":"2026-12-31","date":"2026-12-01"})", a->Secret);
  EXPECT_EQ(outcome(ParseList(doc, keys, noon)), "signature does not match");
  SetTestChannel({});
  EXPECT_EQ(PublicKeys().count(2), 0U);
  EXPECT_EQ(ContextPrefix().size(), ContextSize);
  EXPECT_EQ(ContextPrefix().back(), '\0');
}

}  // namespace
}  // namespace hushgate::release
