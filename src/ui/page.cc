#include "ui/page.h"

#include <string>

#include "ui/app.h"

namespace hushgate::ui {
namespace {

struct rawFile {
  std::string_view path;
  std::string_view type;
  const char* begin;
  const char* end;
};

#include "page_files.inc"

// The page's list of App's operations, so that the page never repeats it.
std::string opsScript() {
  std::string s = "window.HUSHGATE_OPS = Object.freeze([";
  bool first = true;
  for (const std::string_view op : App::Ops()) {
    s += first ? "'" : ", '";
    s += op;
    s += "'";
    first = false;
  }
  s += "]);\n";
  return s;
}

}  // namespace

const std::vector<PageFile>& PageFiles() {
  static const std::vector<PageFile> files = [] {
    static const std::string ops = opsScript();
    std::vector<PageFile> v;
    for (const rawFile& f : rawFiles) {
      v.push_back(PageFile{f.path, f.type,
                           std::string_view(f.begin, static_cast<std::size_t>(f.end - f.begin))});
    }
    v.push_back(PageFile{"/ops.js", "text/javascript; charset=utf-8", ops});
    return v;
  }();
  return files;
}

const PageFile* FindPageFile(std::string_view path) {
  if (path == "/") {
    path = "/index.html";
  }
  for (const PageFile& f : PageFiles()) {
    if (f.Path == path) {
      return &f;
    }
  }
  return nullptr;
}

}  // namespace hushgate::ui
