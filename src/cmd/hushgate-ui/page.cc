#include "cmd/hushgate-ui/page.h"

extern "C" {
extern const char hushgate_index_begin[];
extern const char hushgate_index_end[];
extern const char hushgate_i18n_begin[];
extern const char hushgate_i18n_end[];
}

namespace hushgate::ui {

const std::vector<PageFile>& PageFiles() {
  static const std::vector<PageFile> files = {
      {"/index.html", "text/html; charset=utf-8",
       std::string_view(hushgate_index_begin,
                        static_cast<std::size_t>(hushgate_index_end - hushgate_index_begin))},
      {"/i18n.js", "text/javascript; charset=utf-8",
       std::string_view(hushgate_i18n_begin,
                        static_cast<std::size_t>(hushgate_i18n_end - hushgate_i18n_begin))},
  };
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
