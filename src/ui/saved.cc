#include "ui/saved.h"

#include <set>

#include "base/strings.h"
#include "os/errors.h"
#include "winsys/paths.h"

namespace hushgate::ui {
namespace {

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

}  // namespace

base::Result<std::string> SavedPath(os::Files& files, const std::string& appData, bool demo) {
  if (appData.empty()) {
    return base::Fail(ErrNoAppData);
  }
  const std::string_view name = demo ? "saved-sites-demo.txt" : "saved-sites.txt";
  const std::string folder = winsys::JoinPath(appData, {SavedFolder});
  const std::string path = winsys::JoinPath(folder, {name});
  const std::string old = winsys::JoinPath(appData, {OldSavedFolder, name});
  if (!files.Stat(path)) {
    if (auto o = files.Stat(old); o && !o->Folder) {
      (void)files.MakeFolders(folder);
      (void)files.Rename(old, path);
    }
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

std::vector<std::string> ReadSaved(os::Files& files, const std::string& path) {
  auto text = files.Read(path, MaxSavedBytes + 1);
  if (!text) {
    return {};
  }
  // A file cut at the limit loses its last, partial line.
  if (text->size() > MaxSavedBytes) {
    const std::size_t end = text->rfind('\n', MaxSavedBytes);
    text->resize(end == std::string::npos ? 0 : end);
  }
  return ParseSaved(*text);
}

base::Status WriteSaved(os::Files& files, const std::string& path,
                        std::span<const std::string> sites) {
  if (sites.empty()) {
    base::Status st = files.Remove(path);
    if (!st && !base::Is(st.error(), os::ErrNotFound)) {
      return st;
    }
    return {};
  }
  const std::size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos) {
    if (base::Status st = files.MakeFolders(path.substr(0, slash)); !st) {
      return st;
    }
  }
  std::string text;
  for (const std::string& s : sites) {
    text += s;
    text += '\n';
  }
  // Written beside it, then moved over it: a reader never sees half a file.
  const std::string tmp = path + ".new";
  if (base::Status st = files.WriteSynced(tmp, text); !st) {
    return st;
  }
  if (base::Status st = files.Replace(tmp, path); !st) {
    (void)files.Remove(tmp);
    return st;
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
