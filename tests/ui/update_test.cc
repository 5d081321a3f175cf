// The update notice: the per-user cache's age rules on a chosen "now", the site's document
// checked before anything is kept, and the version comparison that decides the notice.
#include "ui/update.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakewin/pc.h"
#include "release/release.h"
#include "ui/app.h"

namespace hushgate::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::hours;

const base::Time kNow = base::Time::Unix(1'800'000'000);

std::string site() {
  return release::UpdateSite() + "/";
}

std::string document(std::string_view version, std::string url = "", std::string_view notes = "") {
  if (url.empty()) {
    url = site() + "download/";
  }
  return json{
      {"version", version}, {"buildDate", "2027-01-02"}, {"downloadUrl", url}, {"notes", notes}}
      .dump();
}

// The product web site: answers every GET with one status and body (given to OnBody as the
// real clients do), or fails as an unreachable site does; counts the requests.
class Site final : public os::HttpClient {
 public:
  void Serve(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
    down_ = false;
  }
  void Down() {
    std::lock_guard l(mu_);
    down_ = true;
  }
  int Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }

  base::Result<os::HttpResponse> Do(const os::HttpRequest& req, std::stop_token) const override {
    std::lock_guard l(mu_);
    ++requests_;
    if (down_) {
      return base::Fail(base::WrapAs(base::Error(os::ErrHttpConnect), "GET " + req.URL));
    }
    os::HttpResponse res;
    res.Status = status_;
    if (req.OnBody) {
      if (auto st = req.OnBody(body_); !st) {
        return std::unexpected(st.error());
      }
    } else {
      res.Body = body_;
    }
    return res;
  }

 private:
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  bool down_ = false;
  mutable int requests_ = 0;
};

struct Rig {
  Rig() {
    path = (pc.Root() / "Users" / "me" / "AppData" / "Local" / "Hushgate" / "update-check.json")
               .string();
  }

  void cache(base::Time checked, std::string_view version) {
    pc.WriteFile(path, json{{"checked", base::FormatRFC3339(checked)},
                            {"manifest", json::parse(document(version))}}
                           .dump());
  }
  std::optional<std::string> cachedVersion() {
    if (!fs::exists(path)) {
      return std::nullopt;
    }
    auto bytes = files.Read(path);
    return json::parse(*bytes)["manifest"]["version"].get<std::string>();
  }
  std::optional<std::string> latest() {
    auto v = latestManifest(files, site_, LatestURL(), path, kNow);
    return v ? std::optional(v->Version) : std::nullopt;
  }

  fakewin::PC pc;
  os::Files& files = pc.System().FS;
  Site site_;
  std::string path;
};

TEST(LatestManifest, CacheAgeDecidesWhetherTheSiteIsAsked) {
  struct Row {
    const char* name;
    std::optional<base::Duration> cachedAgo;  // nothing: no cache file
    bool siteUp;
    int wantRequests;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"23 h old: used as it is", hours(23), true, 0, "0.1.9"},
      {"25 h old: asked again", hours(25), true, 1, "0.2.0"},
      {"dated 2 h ahead (clock turned back): asked again", -hours(2), true, 1, "0.2.0"},
      {"a week old with the site down: still used", hours(24 * 7), false, 1, "0.1.9"},
      {"no cache, site down: nothing", std::nullopt, false, 1, std::nullopt},
      {"no cache, site up", std::nullopt, true, 1, "0.2.0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    if (r.cachedAgo) {
      rig.cache(kNow.Add(-*r.cachedAgo), "0.1.9");
    }
    if (r.siteUp) {
      rig.site_.Serve(200, document("0.2.0"));
    } else {
      rig.site_.Down();
    }
    EXPECT_EQ(rig.latest(), r.want);
    EXPECT_EQ(rig.site_.Requests(), r.wantRequests);
    // What was fetched is kept, dated now, and then serves without a request.
    if (r.siteUp && r.wantRequests == 1) {
      EXPECT_EQ(rig.cachedVersion(), "0.2.0");
      EXPECT_EQ(rig.latest(), "0.2.0");
      EXPECT_EQ(rig.site_.Requests(), 1);
    }
  }
}

TEST(LatestManifest, UnusableCacheIsAFreshFetch) {
  const std::string big(MaxUpdateCache, ' ');
  const std::string padded =
      json{{"checked", base::FormatRFC3339(kNow)}, {"manifest", json::parse(document("0.3.0"))}}
          .dump();
  const std::string foreign =
      json{{"checked", base::FormatRFC3339(kNow)},
           {"manifest", json::parse(document("0.3.0", "https://evil.example/setup.exe"))}}
          .dump();
  const struct {
    const char* name;
    std::string content;
  } rows[] = {
      {"not JSON", "{\"checked\": "},
      {"invalid UTF-8", "{\"checked\": \"\xff\xfe\"}"},
      {"no checked time", json{{"manifest", json::parse(document("0.3.0"))}}.dump()},
      {"larger than the limit, valid JSON padded", padded + big},
      {"a cached link off the site", foreign},
      {"a folder in its place", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    if (r.content.empty()) {
      fs::create_directories(rig.path);
    } else {
      rig.pc.WriteFile(rig.path, r.content);
    }
    rig.site_.Serve(200, document("0.2.0"));
    EXPECT_EQ(rig.latest(), "0.2.0");
    EXPECT_EQ(rig.site_.Requests(), 1);
  }
}

TEST(LatestManifest, RefusedDocumentIsNotCached) {
  Rig rig;
  rig.site_.Serve(200, document("0.2.0", "https://evil.example/setup.exe"));
  EXPECT_EQ(rig.latest(), std::nullopt);
  EXPECT_FALSE(fs::exists(rig.path));

  // With an old answer kept, that one stays and is used.
  rig.cache(kNow.Add(-hours(30)), "0.1.9");
  EXPECT_EQ(rig.latest(), "0.1.9");
  EXPECT_EQ(rig.cachedVersion(), "0.1.9");
  EXPECT_EQ(rig.site_.Requests(), 2);
}

TEST(FetchManifest, StatusAndSizeRefused) {
  Site s;
  s.Serve(404, document("0.2.0"));
  EXPECT_FALSE(fetchManifest(s, LatestURL()));
  s.Serve(200, std::string(MaxLatestBody + 1, ' '));
  EXPECT_FALSE(fetchManifest(s, LatestURL()));
  // Within the read limit but over the document limit: the parser's own refusal.
  s.Serve(200, document("0.2.0") + std::string(MaxLatestDocument, ' '));
  auto r = fetchManifest(s, LatestURL());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrLatestTooLarge));
  s.Serve(200, document("0.2.0"));
  auto ok = fetchManifest(s, LatestURL());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->DownloadURL, site() + "download/");
}

TEST(ParseLatest, Checks) {
  const std::string origin = release::UpdateSite();
  const std::string linkError = "download link must start with " + site();
  const struct {
    std::string doc;
    std::string err;  // empty: accepted
  } rows[] = {
      {document("0.1.10"), ""},
      {document("1.2.3.4"), ""},
      {document("1.2.3.4.5"), "bad version \"1.2.3.4.5\""},
      {document("v1.2"), "bad version \"v1.2\""},
      {json{{"version", 12}, {"buildDate", "2027-01-02"}, {"downloadUrl", site() + "x"}}.dump(),
       "bad version \"\""},
      {json{{"version", "1.2"}, {"buildDate", "2027-02-30"}, {"downloadUrl", site() + "x"}}.dump(),
       "bad build date \"2027-02-30\""},
      {document("1.2", "https://evil.example/setup.exe"), linkError},
      // The download host takes the service's files, not the window's link.
      {document("1.2", release::AllowedPrefixes()[1] + "setup.exe"), linkError},
      {document("1.2", origin + ".evil.example/setup.exe"), linkError},
      {document("1.2", "http" + origin.substr(5) + "/setup.exe"), linkError},
      {document("1.2", site()), linkError},
      {document("1.2", site() + "../setup.exe"), linkError},
      {document("1.2", site() + "a@evil.example/"), linkError},
      {document("1.2", site() + "a\\b"), linkError},
      {"[1, 2]", "manifest is not a JSON object"},
      {"{\"version\": ", "manifest is not JSON"},
      {std::string(MaxLatestDocument + 1, ' '), "manifest too large"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.doc.substr(0, 120));
    auto got = parseLatest(r.doc);
    if (r.err.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), r.err);
    }
  }
}

TEST(ParseLatest, NotesCutBetweenCharacters) {
  // 199 bytes, then a two-byte character that would end past 200.
  const std::string notes = std::string(199, 'a') + "\xc3\xa9" + "tail";
  auto got = parseLatest(document("1.2", "", notes));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Notes, std::string(199, 'a'));
  EXPECT_NO_THROW((void)NoticeJSON(UpdateFor(*got, "1.1")).dump());
  auto exact = parseLatest(document("1.2", "", std::string(201, 'b')));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Notes, std::string(200, 'b'));
}

TEST(UpdateFor, OnlyANewerVersionIsANotice) {
  const LatestVersion v{"0.1.10", "2027-01-02", site() + "get/", "notes"};
  EXPECT_EQ(NoticeJSON(UpdateFor(v, "0.1.9")),
            (nlohmann::ordered_json{{"state", "available"},
                                    {"version", "0.1.10"},
                                    {"downloadUrl", site() + "get/"},
                                    {"notes", "notes"}}));
  for (const char* current : {"0.1.10", "0.1.10.0", "0.1.11", "1.0"}) {
    SCOPED_TRACE(current);
    EXPECT_EQ(NoticeJSON(UpdateFor(v, current)), (nlohmann::ordered_json{{"state", ""}}));
  }
}

TEST(UpdateCachePath, LocalAppDataThenTheUsersCacheFolder) {
  fakewin::PC pc;
  os::Process& proc = pc.System().Proc;
  pc.SetEnv("LOCALAPPDATA", "");
  pc.SetEnv("XDG_CACHE_HOME", "");
  pc.SetEnv("HOME", "");
  EXPECT_EQ(updateCachePath(proc), "");
  pc.SetEnv("HOME", "/home/me");
  EXPECT_EQ(fs::path(updateCachePath(proc)),
            fs::path("/home/me/.cache/Hushgate/update-check.json"));
  pc.SetEnv("LOCALAPPDATA", "/local");
  EXPECT_EQ(fs::path(updateCachePath(proc)), fs::path("/local/Hushgate/update-check.json"));
}

// The bound operation: through the client App makes, the cache in LOCALAPPDATA; in demo
// mode nothing is asked.
TEST(AppUpdateNotice, TheSitesAnswerOutsideDemoAndNoneInIt) {
  // A client of App's making that passes every request to the one site.
  struct forward final : os::HttpClient {
    explicit forward(const Site& s) : site(s) {}
    base::Result<os::HttpResponse> Do(const os::HttpRequest& r, std::stop_token t) const override {
      return site.Do(r, t);
    }
    const Site& site;
  };
  fakewin::PC pc;
  const fs::path local = pc.Root() / "Users" / "me" / "AppData" / "Local";
  pc.SetEnv("LOCALAPPDATA", local.string());
  Site s;
  s.Serve(200, document("99.0", "", "new"));
  std::vector<os::HttpOptions> made;
  auto make = [&](bool demo) {
    AppOptions o;
    o.Demo = demo;
    o.DemoPort = 0;
    o.DemoList = "listed.example\n";
    o.Sys = &pc.System();
    o.NewHttp = [&](os::HttpOptions ho) -> std::unique_ptr<os::HttpClient> {
      made.push_back(ho);
      return std::make_unique<forward>(s);
    };
    auto a = NewApp(std::move(o));
    EXPECT_TRUE(a) << a.error().Text();
    return std::move(*a);
  };

  auto got = make(false)->Call("UpdateNotice", nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (nlohmann::ordered_json{{"state", "available"},
                                          {"version", "99.0"},
                                          {"downloadUrl", site() + "download/"},
                                          {"notes", "new"}}));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].Timeout, UpdateTimeout);
  EXPECT_EQ(made[0].UserAgent, "Hushgate");
  EXPECT_EQ(made[0].MaxRedirects, 3);
  EXPECT_TRUE(made[0].AllowRedirect);
  EXPECT_TRUE(fs::exists(local / "Hushgate" / "update-check.json"));

  auto demo = make(true)->Call("UpdateNotice", nullptr);
  ASSERT_TRUE(demo);
  EXPECT_EQ(*demo, (nlohmann::ordered_json{{"state", ""}}));
  EXPECT_EQ(s.Requests(), 1);
}

}  // namespace
}  // namespace hushgate::ui
