// What the Linux shell adds to the bridge, apart from WebKit: the page's own scheme served from
// the page files, the script that hands a reply to the page, and the headers in WebKit's terms.
#include "ui/gtk_bridge.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/native_bridge.h"
#include "ui/page.h"

namespace hushgate::ui {
namespace {

using json = nlohmann::json;

// The reply text that ReplyScript hands to the page, read back.
std::string handed(const std::string& script) {
  const std::string head = "window.__hushgateReply(";
  EXPECT_TRUE(script.starts_with(head)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  for (const char c : script) {
    EXPECT_LT(static_cast<unsigned char>(c), 0x80) << script;
  }
  return json::parse(script.substr(head.size(), script.size() - head.size() - 2))
      .get<std::string>();
}

TEST(GtkBridge, ReplyScriptsHandTheReplyOverWhateverItHolds) {
  // Texts that would end or break a script if they went in raw.
  nlohmann::ordered_json result = {{"note", "</script><b>\"x\"\\ '\u2028 ünï"}, {"n", 3}};
  const std::string ok = NativeReply(12, base::Result<nlohmann::ordered_json>(result));
  EXPECT_EQ(handed(ReplyScript(ok)), ok);
  const json j = json::parse(handed(ReplyScript(ok)));
  EXPECT_EQ(j["id"], 12);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["result"], json(result));

  const std::string wire = "[[lock.wrong_password|]] wrong partner password";
  const json rejected = json::parse(handed(ReplyScript(
      NativeReply(13, base::Result<nlohmann::ordered_json>(base::Fail(base::Error(wire)))))));
  EXPECT_EQ(rejected["id"], 13);
  EXPECT_EQ(rejected["ok"], false);
  EXPECT_EQ(rejected["error"], wire);

  // Bytes that are not UTF-8 still make a script (replaced).
  EXPECT_EQ(handed(ReplyScript("bad \xff byte")), "bad \xef\xbf\xbd byte");
}

TEST(GtkBridge, ThePageSchemeServesThePageFiles) {
  struct Case {
    std::string uri;
    std::string path;  // empty: not a page file
  };
  const std::vector<Case> cases = {
      {"hushgate://app/", "/index.html"},
      {"hushgate://app", "/index.html"},
      {"hushgate://app/index.html", "/index.html"},
      {"hushgate://app/#status", "/index.html"},
      {"hushgate://app/i18n.js", "/i18n.js"},
      {"hushgate://app/i18n.js?v=2", "/i18n.js"},
      {"hushgate://app.evil/index.html", ""},
      {"hushgate://app:80/", ""},
      {"hushgate://other/", ""},
      {"http://app/", ""},
      {"about:blank", ""},
      {"https://hushgate-window.example/", ""},
      {"hushgate://app/../index.html", ""},
      {"hushgate://app/i18n%2Ejs", ""},
      {"hushgate://app/missing.js", ""},
  };
  for (const Case& c : cases) {
    const NativeResponse r = ServeNative("GET", c.uri, PageOrigin);
    EXPECT_EQ(OnPage(c.uri), !c.path.empty()) << c.uri;
    if (c.path.empty()) {
      EXPECT_NE(r.Status, 200) << c.uri;
      continue;
    }
    const PageFile* f = FindPageFile(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(r.Status, 200) << c.uri;
    EXPECT_EQ(r.Body.data(), f->Bytes.data()) << c.uri;
  }
  EXPECT_TRUE(OnPage(PageURL));
}

TEST(GtkBridge, HeadersInWebKitsTerms) {
  const NativeResponse r = ServeNative("GET", "hushgate://app/i18n.js", PageOrigin);
  const auto lines = HeaderLines(r.Headers);
  std::string type, policy;
  for (const auto& [name, value] : lines) {
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_of(": \r\n"), std::string::npos) << name;
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << value;
    EXPECT_FALSE(value.starts_with(' ')) << value;
    if (name == "Content-Type") {
      type = value;
    } else if (name == "Content-Security-Policy") {
      policy = value;
    }
  }
  EXPECT_EQ(type, FindPageFile("/i18n.js")->Type);
  EXPECT_EQ(MediaType(type), "text/javascript");
  EXPECT_TRUE(policy.starts_with("default-src 'none';")) << policy;

  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(HeaderLines("A: 1\r\nB:2\r\n\r\nno colon\r\n: x\r\nC:  x: y"),
            (Lines{{"A", "1"}, {"B", "2"}, {"C", "x: y"}}));
  EXPECT_EQ(HeaderLines(""), Lines{});

  EXPECT_EQ(MediaType("text/html; charset=utf-8"), "text/html");
  EXPECT_EQ(MediaType("text/plain ;charset=utf-8"), "text/plain");
  EXPECT_EQ(MediaType("image/png"), "image/png");
}

}  // namespace
}  // namespace hushgate::ui
