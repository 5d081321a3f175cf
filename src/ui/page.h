// The page files embedded in the program (the folder frontend/, and ops.js with the names of
// App's operations), served to the web view.
//
// Constant data; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace hushgate::ui {

struct PageFile {
  std::string_view Path;  // "/index.html"
  std::string_view Type;  // Content-Type
  std::string_view Bytes;
};

// Every page file; the first is the page itself.
[[nodiscard]] const std::vector<PageFile>& PageFiles();
// The file at `path` ("/" is the page), or null.
[[nodiscard]] const PageFile* FindPageFile(std::string_view path);

}  // namespace hushgate::ui
