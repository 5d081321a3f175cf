// The native shell's bridge without a web view: which requests get the page files, which
// page messages are taken, what a call answers, which addresses leave for the browser, where
// the runtime's client library is looked for.
#include "ui/native_bridge.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/app.h"
#include "ui/page.h"

namespace hushgate::ui {
namespace {

using nlohmann::json;

TEST(NativeOrigin, OnlyTheFixedOriginIsOurs) {
  struct Case {
    std::string_view url;
    bool ours;
  };
  for (const Case& c : {
           Case{"https://hushgate-window.example", true},
           Case{"https://hushgate-window.example/", true},
           Case{"https://hushgate-window.example/index.html?x=1#top", true},
           Case{"https://hushgate-window.example?x", true},
           Case{"https://hushgate-window.example.evil.test/", false},
           Case{"https://hushgate-window.example@evil.test/", false},
           Case{"https://hushgate-window.example:8443/", false},
           Case{"http://hushgate-window.example/", false},
           Case{"https://evil.test/https://hushgate-window.example/", false},
           Case{"", false},
       }) {
    EXPECT_EQ(IsNativeOrigin(c.url), c.ours) << c.url;
  }
  EXPECT_TRUE(IsNativeOrigin(NativeStartURL));
}

TEST(ServeNative, PageFilesWithTheirTypeAndGuards) {
  const PageFile* index = FindPageFile("/index.html");
  const PageFile* i18n = FindPageFile("/i18n.js");
  ASSERT_NE(index, nullptr);
  ASSERT_NE(i18n, nullptr);
  struct Case {
    std::string_view url;
    const PageFile* file;
  };
  for (const Case& c : {
           Case{"https://hushgate-window.example/", index},
           Case{"https://hushgate-window.example", index},
           Case{"https://hushgate-window.example/index.html", index},
           Case{"https://hushgate-window.example/index.html?lang=de#status", index},
           Case{"https://hushgate-window.example/i18n.js", i18n},
       }) {
    const NativeResponse r = ServeNative("GET", c.url);
    EXPECT_EQ(r.Status, 200) << c.url;
    EXPECT_EQ(r.Reason, "OK");
    EXPECT_EQ(r.Body.data(), c.file->Bytes.data()) << c.url;
    EXPECT_EQ(r.Body.size(), c.file->Bytes.size()) << c.url;
    EXPECT_NE(r.Headers.find("Content-Type: " + std::string(c.file->Type) + "\r\n"),
              std::string::npos)
        << r.Headers;
    EXPECT_NE(r.Headers.find("\r\nContent-Security-Policy: default-src 'none';"),
              std::string::npos);
    EXPECT_NE(r.Headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
    // One header a line, no empty line that would end the head early.
    EXPECT_EQ(r.Headers.find("\r\n\r\n"), std::string::npos);
    EXPECT_FALSE(r.Headers.ends_with("\r\n"));
  }

  struct Refusal {
    std::string_view method, url;
    int status;
  };
  for (const Refusal& c : {
           Refusal{"GET", "https://hushgate-window.example/missing.js", 404},
           Refusal{"GET", "https://hushgate-window.example/../index.html", 404},
           Refusal{"GET", "https://hushgate-window.example/INDEX.HTML", 404},
           Refusal{"GET", "https://other.example/index.html", 403},
           Refusal{"GET", "https://hushgate-window.example.other.example/index.html", 403},
           Refusal{"POST", "https://hushgate-window.example/index.html", 405},
       }) {
    const NativeResponse r = ServeNative(c.method, c.url);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.url;
    EXPECT_NE(r.Body.data(), index->Bytes.data());
    EXPECT_NE(r.Headers.find("Content-Type: text/plain"), std::string::npos);
  }

  const NativeResponse head = ServeNative("HEAD", "https://hushgate-window.example/");
  EXPECT_EQ(head.Status, 200);
  EXPECT_TRUE(head.Body.empty());
}

TEST(ParseNativeMessage, TakesTheKindsThePageSends) {
  auto call = ParseNativeMessage(R"({"kind":"call","id":7,"op":"Extend","args":[-10]})");
  ASSERT_TRUE(call) << call.error().Text();
  EXPECT_EQ(call->Kind, NativeKind::Call);
  EXPECT_EQ(call->Id, 7);
  EXPECT_EQ(call->Op, "Extend");
  EXPECT_EQ(call->Args, json::parse("[-10]"));

  for (std::string_view text : {R"({"kind":"call","id":1,"op":"Status"})",
                                R"({"kind":"call","id":1,"op":"Status","args":null})"}) {
    auto m = ParseNativeMessage(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->Args, json::array()) << text;
  }
  EXPECT_EQ(ParseNativeMessage(R"({"kind":"call","id":9007199254740991,"op":"About"})")->Id,
            9007199254740991);

  struct Case {
    std::string_view text;
    NativeKind kind;
  };
  for (const Case& c : {Case{R"({"kind":"quit"})", NativeKind::Quit},
                        Case{R"({"kind":"minimise"})", NativeKind::Minimise},
                        Case{R"({"kind":"drag"})", NativeKind::Drag},
                        Case{R"({"kind":"ready"})", NativeKind::Ready}}) {
    auto m = ParseNativeMessage(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->Kind, c.kind) << c.text;
  }
  auto open = ParseNativeMessage(R"({"kind":"open","url":"https://hushgate.example/help"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Kind, NativeKind::Open);
  EXPECT_EQ(open->URL, "https://hushgate.example/help");
}

TEST(ParseNativeMessage, RefusesWhatThePageNeverSends) {
  for (std::string_view text : {
           "",
           "not json",
           "[]",
           R"("quit")",
           R"({"kind":"reboot"})",
           R"({"kind":7})",
           R"({"op":"Status","id":1})",
           R"({"kind":"call","op":"Status"})",
           R"({"kind":"call","id":0,"op":"Status"})",
           R"({"kind":"call","id":-3,"op":"Status"})",
           R"({"kind":"call","id":1.5,"op":"Status"})",
           R"({"kind":"call","id":"1","op":"Status"})",
           R"({"kind":"call","id":9007199254740992,"op":"Status"})",
           R"({"kind":"call","id":18446744073709551615,"op":"Status"})",
           R"({"kind":"call","id":1,"op":["Status"]})",
           R"({"kind":"call","id":1,"op":"Status","args":{"a":1}})",
           R"({"kind":"open"})",
           R"({"kind":"open","url":5})",
           R"({"kind":"openURL","url":"https://hushgate.example/"})",
       }) {
    auto m = ParseNativeMessage(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().IsFixed(ErrBadMessage)) << text;
  }
}

// A page call goes through App::Call and comes back under its own id, answered or rejected
// with the error's text.
TEST(NativeReply, CarriesTheAppAnswerUnderTheRequestId) {
  AppOptions o;
  o.Port = 1;  // nothing answers there
  auto app = NewApp(std::move(o));
  ASSERT_TRUE(app);

  auto about = ParseNativeMessage(R"({"kind":"call","id":3,"op":"About","args":[]})");
  ASSERT_TRUE(about);
  const json ok = json::parse(NativeReply(about->Id, (*app)->Call(about->Op, about->Args)));
  EXPECT_EQ(ok["id"], 3);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_TRUE(ok["result"].contains("version"));

  struct Case {
    std::string_view message;
    std::string error;
  };
  for (const Case& c : {
           Case{R"({"kind":"call","id":4,"op":"Reboot"})", std::string(ErrUnknownOp.Text())},
           Case{R"({"kind":"call","id":5,"op":"DemoSkip","args":[24]})",
                std::string(ErrDemoOnly.Text())},
           Case{R"({"kind":"call","id":6,"op":"Remove"})", std::string(ErrServiceDown.Text())},
       }) {
    auto m = ParseNativeMessage(c.message);
    ASSERT_TRUE(m) << c.message;
    const json j = json::parse(NativeReply(m->Id, (*app)->Call(m->Op, m->Args)));
    EXPECT_EQ(j["id"], m->Id);
    EXPECT_EQ(j["ok"], false) << c.message;
    EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos) << j;
    EXPECT_FALSE(j.contains("result"));
  }

  // An error text with bytes that are not UTF-8 still makes an answer.
  const base::Result<nlohmann::ordered_json> bad =
      std::unexpected(base::Error(std::string("service said \xff\xfe")));
  const json j = json::parse(NativeReply(8, bad));
  EXPECT_EQ(j["id"], 8);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("service said "));
}

TEST(AllowedExternalURL, OnlyWebAddressesLeaveForTheBrowser) {
  struct Case {
    std::string url;
    bool allowed;
  };
  for (const Case& c : {
           Case{"https://hushgate.example/help", true},
           Case{"http://example.com", true},
           Case{"HTTPS://EXAMPLE.COM/Download?v=1#x", true},
           Case{"https://user@example.com:8443/p", true},
           Case{"http://127.0.0.1:8080/x", true},
           Case{"https://[::1]/", true},
           Case{"file:///C:/Windows/System32/calc.exe", false},
           Case{"C:\\Windows\\System32\\calc.exe", false},
           Case{"ms-settings:network", false},
           Case{"javascript:alert(1)", false},
           Case{"mailto:a@example.com", false},
           Case{"hushgate://app/", false},
           Case{"ftp://host.example/", false},
           Case{" https://host.example/", false},
           Case{"https://host.example\\@evil.example/", false},
           Case{"https://", false},
           Case{"https:///path", false},
           Case{"https://:443/", false},
           Case{"https://user@/", false},
           Case{"https://example.com/a b", false},
           Case{"https://example.com/\"a\" --flag", false},
           Case{std::string("https://example.com/\n"), false},
           Case{"https:\\\\example.com\\share", false},
           Case{"https://example.com/" + std::string(2048, 'a'), false},
           Case{"", false},
       }) {
    EXPECT_EQ(AllowedExternalURL(c.url), c.allowed) << c.url;
  }
}

TEST(RuntimeClientLibrary, TheVersionFolderOfTheRegistration) {
  struct Case {
    std::string_view value;
    std::string_view library;  // empty: refused
  };
  for (
      const Case& c : {
          Case{
              R"(C:\Program Files (x86)\Microsoft\EdgeWebView\Application\131.0.2903.70)",
              R"(C:\Program Files (x86)\Microsoft\EdgeWebView\Application\131.0.2903.70\EBWebView\x64\EmbeddedBrowserWebView.dll)"},
          Case{
              R"(C:\Users\u\AppData\Local\Microsoft\EdgeWebView\Application\86.0.616.0\)",
              R"(C:\Users\u\AppData\Local\Microsoft\EdgeWebView\Application\86.0.616.0\EBWebView\x64\EmbeddedBrowserWebView.dll)"},
          Case{" d:\\wv\\120.0.1.2 ",
               "d:\\wv\\120.0.1.2\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
          Case{"\\\\server\\share\\120.0.1.2",
               "\\\\server\\share\\120.0.1.2\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
          Case{"", ""},
          Case{"\\", ""},
          Case{R"(Microsoft\EdgeWebView\Application\131.0.2903.70)", ""},
          Case{R"(C:131.0.2903.70)", ""},
          Case{R"(C:\EdgeWebView\Application)", ""},
          Case{R"(C:\EdgeWebView\131.0.2903)", ""},
          Case{R"(C:\EdgeWebView\131.0.2903.70.1)", ""},
          Case{R"(C:\EdgeWebView\131.0.x.70)", ""},
          Case{R"(C:\EdgeWebView\131..2903.70)", ""},
          Case{R"(C:\EdgeWebView\86.0.615.99)", ""},
          Case{R"(C:\EdgeWebView\85.9.9999.0)", ""},
      }) {
    auto r = RuntimeClientLibrary(c.value, "x64");
    if (c.library.empty()) {
      ASSERT_FALSE(r) << c.value << " -> " << *r;
      EXPECT_TRUE(r.error().IsFixed(ErrNoRuntimeFolder));
    } else {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, c.library);
    }
  }
}

}  // namespace
}  // namespace hushgate::ui
