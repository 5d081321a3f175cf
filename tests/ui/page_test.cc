// The embedded page files: every file the page loads is served, and the page's list of App's
// operations is App's own.
#include "ui/page.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ui/app.h"

namespace hushgate::ui {
namespace {

TEST(PageFiles, EveryFileThePageLoadsIsEmbedded) {
  const PageFile* index = FindPageFile("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Path, "/index.html");
  const std::string html(index->Bytes);
  const std::regex ref(R"re((?:src|href)="([^"#:]+)")re");
  int scripts = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator();
       ++it) {
    const std::string path = "/" + (*it)[1].str();
    const PageFile* f = FindPageFile(path);
    ASSERT_NE(f, nullptr) << path << " is loaded by the page but not embedded";
    EXPECT_FALSE(f->Bytes.empty()) << path;
    scripts += path.ends_with(".js") ? 1 : 0;
  }
  EXPECT_GT(scripts, 5);
  EXPECT_EQ(FindPageFile("/style.css")->Type, "text/css; charset=utf-8");
  EXPECT_EQ(FindPageFile("/screens/remove.js")->Type, "text/javascript; charset=utf-8");
}

TEST(PageFiles, TheOperationListIsApps) {
  const PageFile* ops = FindPageFile("/ops.js");
  ASSERT_NE(ops, nullptr);
  std::string want = "window.HUSHGATE_OPS = Object.freeze([";
  for (std::size_t i = 0; i < App::Ops().size(); ++i) {
    want += (i ? ", '" : "'") + std::string(App::Ops()[i]) + "'";
  }
  want += "]);\n";
  EXPECT_EQ(ops->Bytes, want);
  // The table of bound operations, in its order.
  ASSERT_GE(App::Ops().size(), 21u);
  EXPECT_EQ(App::Ops().front(), "Status");
  EXPECT_EQ(App::Ops().back(), "DemoBypass");
  for (const std::string_view op : App::Ops()) {
    EXPECT_TRUE(App::Has(op)) << op;
  }
}

}  // namespace
}  // namespace hushgate::ui
