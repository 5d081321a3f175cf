// The native window's bridge apart from any web view: the page's messages, the scripts that
// settle its calls, the page's own addresses and what may go to the user's browser.
#include "cmd/hushgate-ui/gtk_bridge.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hushgate::ui {
namespace {

using json = nlohmann::json;
using Kind = BridgeMessage::Kind;

TEST(GtkBridge, MessagesOfThePage) {
  auto call = ParseBridgeMessage(R"({"kind":"call","id":7,"op":"Extend","args":[-10]})");
  ASSERT_TRUE(call) << call.error().Text();
  EXPECT_EQ(call->Type, Kind::Call);
  EXPECT_EQ(call->Id, 7);
  EXPECT_EQ(call->Op, "Extend");
  EXPECT_EQ(call->Args, json::array({-10}));

  auto bare = ParseBridgeMessage(R"({"kind":"call","id":1,"op":"Status"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Args, json::array());

  auto open = ParseBridgeMessage(R"({"kind":"openURL","url":"https://hushgate.example/"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Type, Kind::OpenURL);
  EXPECT_EQ(open->URL, "https://hushgate.example/");

  const std::vector<std::pair<std::string, Kind>> plain = {{"quit", Kind::Quit},
                                                           {"minimise", Kind::Minimise},
                                                           {"drag", Kind::Drag},
                                                           {"ready", Kind::Ready}};
  for (const auto& [kind, want] : plain) {
    auto m = ParseBridgeMessage(R"({"kind":")" + kind + R"("})");
    ASSERT_TRUE(m) << kind;
    EXPECT_EQ(m->Type, want) << kind;
  }
}

TEST(GtkBridge, MalformedMessagesAreRefused) {
  const std::vector<std::string> bad = {
      "",
      "not json",
      R"(["call"])",
      R"({"op":"Status","id":1})",
      R"({"kind":"reload"})",
      R"({"kind":7})",
      R"({"kind":"call","op":"Status"})",
      R"({"kind":"call","id":"1","op":"Status"})",
      R"({"kind":"call","id":1.5,"op":"Status"})",
      R"({"kind":"call","id":1,"op":["Status"]})",
      R"({"kind":"call","id":1,"op":"Extend","args":{"n":7}})",
      R"({"kind":"openURL"})",
      R"({"kind":"openURL","url":42})",
  };
  for (const std::string& text : bad) {
    auto m = ParseBridgeMessage(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().IsFixed(ErrBadMessage)) << text;
  }
}

// The argument of the settle script, read back as JSON.
json settled(const std::string& script) {
  const std::string head = "window.hushgateNative.__settle(";
  EXPECT_TRUE(script.starts_with(head)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  return json::parse(script.substr(head.size(), script.size() - head.size() - 2));
}

TEST(GtkBridge, SettleScriptsResolveWithTheResultAndRejectWithTheErrorText) {
  // Texts that would end or break a script if they went in raw.
  nlohmann::ordered_json result = {{"note", "</script><b>\"x\"\\ \u2028 ünï"}, {"n", 3}};
  const std::string ok = SettleScript(12, base::Result<nlohmann::ordered_json>(result));
  for (const char c : ok) {
    EXPECT_LT(static_cast<unsigned char>(c), 0x80) << ok;
  }
  const json j = settled(ok);
  EXPECT_EQ(j["id"], 12);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["result"], json(result));

  const std::string wire = "[[lock.wrong_password|]] wrong partner password";
  const json rejected = settled(
      SettleScript(13, base::Result<nlohmann::ordered_json>(base::Fail(base::Error(wire)))));
  EXPECT_EQ(rejected["id"], 13);
  EXPECT_EQ(rejected["ok"], false);
  EXPECT_EQ(rejected["error"], wire);
  EXPECT_FALSE(rejected.contains("result"));

  // An error text that is not UTF-8 still makes a script (with the bad bytes replaced).
  const json mangled = settled(SettleScript(
      14, base::Result<nlohmann::ordered_json>(base::Fail(base::Error("bad \xff byte")))));
  EXPECT_EQ(mangled["error"], "bad \xef\xbf\xbd byte");
}

TEST(GtkBridge, PageAddressesNameTheEmbeddedFiles) {
  struct Case {
    std::string uri;
    std::string path;  // empty: no file
  };
  const std::vector<Case> cases = {
      {"hushgate://app/", "/index.html"},
      {"hushgate://app/index.html", "/index.html"},
      {"hushgate://app/#status", "/index.html"},
      {"hushgate://app/i18n.js", "/i18n.js"},
      {"hushgate://app/i18n.js?v=2", "/i18n.js"},
      {"hushgate://app", ""},
      {"hushgate://app.evil/index.html", ""},
      {"hushgate://app:80/", ""},
      {"hushgate://other/", ""},
      {"http://app/", ""},
      {"about:blank", ""},
      {"hushgate://app/../index.html", ""},
      {"hushgate://app/i18n%2Ejs", ""},
      {"hushgate://app/missing.js", ""},
  };
  for (const Case& c : cases) {
    const PageFile* f = PageFileForURI(c.uri);
    if (c.path.empty()) {
      EXPECT_EQ(f, nullptr) << c.uri;
      EXPECT_FALSE(OnPage(c.uri)) << c.uri;
    } else {
      ASSERT_NE(f, nullptr) << c.uri;
      EXPECT_EQ(f->Path, c.path) << c.uri;
      EXPECT_TRUE(OnPage(c.uri)) << c.uri;
    }
  }
  EXPECT_EQ(MediaType(*PageFileForURI("hushgate://app/")), "text/html");
  EXPECT_EQ(MediaType(*PageFileForURI("hushgate://app/i18n.js")), "text/javascript");
  EXPECT_NE(PageFileForURI("hushgate://app/")->Bytes.find("<title>Hushgate</title>"),
            std::string_view::npos);
}

TEST(GtkBridge, OnlyWebAddressesGoToTheBrowser) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://hushgate.example/", true},
      {"https://hushgate.example/help?q=a#b", true},
      {"HTTP://Example.org", true},
      {"http://127.0.0.1:8080/x", true},
      {"https://[::1]/", true},
      {"https://user@host.example/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"hushgate://app/", false},
      {"ftp://host.example/", false},
      {"mailto:a@b.example", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://user@/", false},
      {" https://host.example/", false},
      {"https://host.example/a b", false},
      {"https://host.example/\n", false},
      {"https://host.example\\@evil.example/", false},
      {"https://host.example/" + std::string(3000, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrowserURLAllowed(c.url), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace hushgate::ui
