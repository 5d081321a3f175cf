#include "os/path.h"

#include <filesystem>

namespace hushgate::os {
namespace {

namespace fs = std::filesystem;

fs::path u8path(std::string_view s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string text(const fs::path& p) {
  const std::u8string out = p.u8string();
  return std::string(out.begin(), out.end());
}

fs::path cleaned(std::string_view s) {
  fs::path p = u8path(s).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) {
    p = p.parent_path();  // a trailing separator
  }
  return p;
}

}  // namespace

std::string JoinPath(std::string_view base, std::initializer_list<std::string_view> parts) {
  fs::path p = u8path(base);
  for (std::string_view part : parts) {
    p /= u8path(part);
  }
  return text(p.lexically_normal());
}

std::string ParentPath(std::string_view path) {
  return text(cleaned(path).parent_path());
}

std::string FileName(std::string_view path) {
  return text(cleaned(path).filename());
}

}  // namespace hushgate::os
