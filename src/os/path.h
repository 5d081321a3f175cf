// Paths as text: the platform's join and its parts, lexically (no file is looked at). UTF-8 in
// and out. Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace hushgate::os {

// `base` joined with `parts` by this platform's path join, cleaned.
[[nodiscard]] std::string JoinPath(std::string_view base,
                                   std::initializer_list<std::string_view> parts);
// The cleaned path's folder and its last part ("" when there is none); a trailing separator
// is dropped first. By the same platform rules as JoinPath.
[[nodiscard]] std::string ParentPath(std::string_view path);
[[nodiscard]] std::string FileName(std::string_view path);

}  // namespace hushgate::os
