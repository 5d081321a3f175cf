#include "ui/saved.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "base/strings.h"
#include "ui/elevate.h"
#include "winsys/internal/files.h"
#include "winsys/paths.h"

namespace hushgate::ui {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

base::Result<std::string> SavedPath(const std::string& appData, bool demo) {
  if (appData.empty()) {
    return base::Fail(ErrNoAppData);
  }
  const std::string_view name = demo ? "saved-sites-demo.txt" : "saved-sites.txt";
  const std::string path = winsys::JoinPath(appData, {SavedFolder, name});
  const std::string old = winsys::JoinPath(appData, {OldSavedFolder, name});
  std::error_code ec;
  if (!fs::exists(winsys::u8path(path), ec) && fs::is_regular_file(winsys::u8path(old), ec)) {
    fs::create_directories(winsys::u8path(path).parent_path(), ec);
    fs::rename(winsys::u8path(old), winsys::u8path(path), ec);
  }
  return path;
}

std::vector<std::string> ParseSaved(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty() && out.size() < MaxSaved) {
    const std::size_t end = text.find('\n');
    std::string line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty()) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

std::vector<std::string> ReadSaved(const std::string& path) {
  auto text = ReadBounded(path, MaxSavedBytes);
  if (!text) {
    return {};
  }
  // A file cut at the limit loses its last, partial line.
  if (text->size() > MaxSavedBytes) {
    text->resize(text->rfind('\n', MaxSavedBytes) == std::string::npos
                     ? 0
                     : text->rfind('\n', MaxSavedBytes));
  }
  return ParseSaved(*text);
}

base::Status WriteSaved(const std::string& path, std::span<const std::string> sites) {
  std::error_code ec;
  const fs::path p = winsys::u8path(path);
  if (sites.empty()) {
    fs::remove(p, ec);
    if (ec) {
      return base::Fail(winsys::fsError("remove", path, ec));
    }
    return {};
  }
  fs::create_directories(p.parent_path(), ec);
  if (ec) {
    return base::Fail(winsys::fsError("create folder", p.parent_path().string(), ec));
  }
  std::string text;
  for (const std::string& s : sites) {
    text += s;
    text += '\n';
  }
  const fs::path tmp = winsys::u8path(path + ".new");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return base::Fail(base::Errorf("write {}: cannot write the file", path + ".new"));
    }
  }
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return base::Fail(winsys::fsError("rename", path, ec));
  }
  return {};
}

std::vector<std::string> MergeSaved(std::span<const std::string> saved,
                                    std::span<const std::string> current) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& raw) {
    std::string s = base::ToLowerASCII(trimmed(raw));
    if (s.empty() || out.size() >= MaxSaved || !seen.insert(s).second) {
      return;
    }
    out.push_back(std::move(s));
  };
  for (const std::string& s : saved) {
    add(s);
  }
  for (const std::string& s : current) {
    add(s);
  }
  return out;
}

}  // namespace hushgate::ui
