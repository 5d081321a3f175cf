#include "fakewin/files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "os/errors.h"

namespace hushgate::fakewin {
namespace {

namespace fs = std::filesystem;

std::string key(const std::string& path) {
  return fs::path(path).lexically_normal().string();
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The real operation's failure as Windows words it, where the kind tells the code.
base::Error asWindows(base::Error err, std::string_view op, std::string_view object,
                      unsigned notFoundCode = 2) {
  if (base::Is(err, os::ErrNotFound)) {
    return WindowsFileError(op, object, notFoundCode);
  }
  if (base::Is(err, os::ErrExists)) {
    return WindowsFileError(op, object, 183);
  }
  return err;
}

class Files final : public os::Files {
 public:
  explicit Files(FileTable& t) : t_(t), real_(os::NewFiles()) {}

  base::Result<std::string> Read(const std::string& path, std::size_t limit) override {
    if (auto err = t_.refuseOpen("open", path, true)) {
      return base::Fail(std::move(*err));
    }
    auto r = real_->Read(path, limit);
    if (!r) {
      return base::Fail(asWindows(std::move(r.error()), "open", path));
    }
    return r;
  }

  base::Result<std::unique_ptr<os::FileWriter>> Create(const std::string& path) override {
    if (auto err = t_.refuseOpen("create", path, true)) {
      return base::Fail(std::move(*err));
    }
    if (auto err = t_.refuseWrite("create", path)) {
      return base::Fail(std::move(*err));
    }
    auto w = real_->Create(path);
    if (!w) {
      return base::Fail(asWindows(std::move(w.error()), "create", path, 3));
    }
    return w;
  }

  base::Result<os::FileInfo> Stat(const std::string& path) override {
    if (auto err = t_.refuseOpen("read information of", path, true)) {
      return base::Fail(std::move(*err));
    }
    auto r = real_->Stat(path);
    if (!r) {
      return base::Fail(asWindows(std::move(r.error()), "read information of", path));
    }
    return r;
  }

  base::Status Remove(const std::string& path) override {
    if (auto err = t_.refuseOpen("delete", path, true)) {
      return base::Fail(std::move(*err));
    }
    if (auto err = t_.refuseDelete(path)) {
      return base::Fail(std::move(*err));
    }
    base::Status st = real_->Remove(path);
    if (!st) {
      return base::Fail(asWindows(std::move(st.error()), "delete", path));
    }
    return st;
  }

  // As a recursive delete on Windows: entry by entry, stopping at the first refusal.
  base::Status RemoveAll(const std::string& path) override {
    std::error_code ec;
    const fs::file_status s = fs::symlink_status(path, ec);
    if (ec || !fs::exists(s)) {
      return {};
    }
    if (fs::is_directory(s)) {
      auto names = real_->List(path);
      if (!names) {
        return std::unexpected(std::move(names.error()));
      }
      for (const std::string& name : *names) {
        if (base::Status st = RemoveAll((fs::path(path) / name).string()); !st) {
          return st;
        }
      }
    }
    return Remove(path);
  }

  base::Status MakeFolders(const std::string& path) override { return real_->MakeFolders(path); }

  base::Result<std::vector<std::string>> List(const std::string& folder) override {
    if (auto err = t_.refuseOpen("list", folder, false)) {
      return base::Fail(std::move(*err));
    }
    auto r = real_->List(folder);
    if (!r) {
      return base::Fail(asWindows(std::move(r.error()), "list", folder, 3));
    }
    return r;
  }

  base::Status Rename(const std::string& from, const std::string& to) override {
    if (auto err = t_.refuseOpen("rename", from, true)) {
      return base::Fail(std::move(*err));
    }
    if (auto err = t_.refuseRename(from, to)) {
      return base::Fail(std::move(*err));
    }
    base::Status st = real_->Rename(from, to);
    if (!st) {
      return base::Fail(asWindows(std::move(st.error()), "rename", from + " to " + to));
    }
    t_.moved(from, to);
    return st;
  }

  base::Status WriteSynced(const std::string& path, std::string_view bytes) override {
    if (auto err = t_.refuseOpen("create", path, true)) {
      return base::Fail(std::move(*err));
    }
    if (auto err = t_.takeWriteFailure(path)) {
      return base::Fail(std::move(*err));
    }
    if (auto err = t_.refuseWrite("create", path)) {
      return base::Fail(std::move(*err));
    }
    return real_->WriteSynced(path, bytes);
  }

  base::Status Replace(const std::string& from, const std::string& to) override {
    if (auto err = t_.refuseOpen("move", to, true)) {
      return base::Fail(std::move(*err));
    }
    if (auto err = t_.refuseReplace(from, to)) {
      return base::Fail(std::move(*err));
    }
    base::Status st = real_->Replace(from, to);
    if (st) {
      t_.moved(from, to);
    }
    return st;
  }

  base::Result<std::uint32_t> Attributes(const std::string& path) override {
    if (!exists(path)) {
      return base::Fail(WindowsFileError("read attributes of", path, 2));
    }
    return t_.attrs(path);
  }

  base::Status SetAttributes(const std::string& path, std::uint32_t attrs) override {
    if (!exists(path)) {
      return base::Fail(WindowsFileError("set attributes of", path, 2));
    }
    t_.setAttrs(path, attrs & os::AttrBlockingWrite);
    return {};
  }

  base::Result<std::unique_ptr<os::FileLock>> Lock(const std::string& path,
                                                   base::Duration wait) override {
    if (auto err = t_.refuseOpen("open", path, true)) {
      return base::Fail(std::move(*err));
    }
    const base::Duration real = std::min<base::Duration>(wait, std::chrono::milliseconds{100});
    auto held = real_->Lock(path, real);
    if (held || wait <= real || !base::Is(held.error(), os::ErrInUse)) {
      return held;
    }
    t_.lockWaited(wait - real);
    held = real_->Lock(path, base::Duration::zero());
    if (held || !base::Is(held.error(), os::ErrInUse)) {
      return held;
    }
    return base::Fail(base::WrapAs(
        base::Error(os::ErrInUse),
        fmt::format("lock {}: held by another process for {}", path, base::FormatDuration(wait))));
  }

 private:
  FileTable& t_;
  std::unique_ptr<os::Files> real_;
};

}  // namespace

base::Error WindowsFileError(std::string_view op, std::string_view object, unsigned code) {
  const base::Fixed* kind = &os::ErrSystem;
  std::string_view text = "The parameter is incorrect.";
  switch (code) {
    case 2:
      kind = &os::ErrNotFound;
      text = "The system cannot find the file specified.";
      break;
    case 3:
      kind = &os::ErrNotFound;
      text = "The system cannot find the path specified.";
      break;
    case 5:
      kind = &os::ErrAccessDenied;
      text = "Access is denied.";
      break;
    case 32:
      kind = &os::ErrInUse;
      text = "The process cannot access the file because it is being used by another process.";
      break;
    case 183:
      kind = &os::ErrExists;
      text = "Cannot create a file when that file already exists.";
      break;
    default:
      break;
  }
  return base::WrapAs(base::Error(*kind),
                      fmt::format("{} {}: {} (error {})", op, object, text, code));
}

void FileTable::FailWrites(const std::string& path, int times, base::Error err) {
  std::lock_guard lock(mu_);
  writeFailures_.insert_or_assign(key(path), WriteFailure{times, std::move(err)});
}

int FileTable::Writes(const std::string& path) {
  std::lock_guard lock(mu_);
  const auto it = writes_.find(key(path));
  return it == writes_.end() ? 0 : it->second;
}

void FileTable::SetRunning(const std::string& path, bool running) {
  std::lock_guard lock(mu_);
  if (running) {
    running_.insert(key(path));
  } else {
    running_.erase(key(path));
  }
}

bool FileTable::Running(const std::string& path) {
  std::lock_guard lock(mu_);
  return running_.contains(key(path));
}

void FileTable::SetHeld(const std::string& path, bool held) {
  std::lock_guard lock(mu_);
  if (held) {
    held_.insert(key(path));
  } else {
    held_.erase(key(path));
  }
}

void FileTable::OnOpen(std::function<bool(const std::string&)> mayOpen) {
  std::lock_guard lock(mu_);
  mayOpen_ = std::move(mayOpen);
}

std::optional<base::Error> FileTable::refuseOpen(std::string_view op, const std::string& path,
                                                 bool inside) {
  std::function<bool(const std::string&)> f;
  {
    std::lock_guard lock(mu_);
    f = mayOpen_;
  }
  if (!f) {
    return std::nullopt;
  }
  // The folders above the object (and, to list it, the folder itself) must let the caller in.
  fs::path at = fs::path(path).lexically_normal();
  if (inside) {
    at = at.parent_path();
  }
  for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    if (!f(at.string())) {
      return WindowsFileError(op, path, 5);
    }
  }
  return std::nullopt;
}

void FileTable::OnChange(std::function<void(std::string_view, const std::string&)> f) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(f);
}

void FileTable::changing(std::string_view op, const std::string& path) {
  std::function<void(std::string_view, const std::string&)> f;
  {
    std::lock_guard lock(mu_);
    f = onChange_;
  }
  if (f) {
    f(op, path);
  }
}

std::optional<base::Error> FileTable::refuseWrite(std::string_view op, const std::string& path) {
  changing(op, path);
  const bool blocked = (attrs(path) & os::AttrBlockingWrite) != 0;
  std::lock_guard lock(mu_);
  if (blocked) {
    return WindowsFileError(op, path, 5);
  }
  if (running_.contains(key(path)) || held_.contains(key(path))) {
    return WindowsFileError(op, path, 32);
  }
  return std::nullopt;
}

std::optional<base::Error> FileTable::refuseReplace(const std::string& from,
                                                    const std::string& to) {
  changing("replace", to);
  const bool readOnly = (attrs(to) & os::AttrReadOnly) != 0;
  const std::string what = from + " to " + to;
  std::lock_guard lock(mu_);
  if (readOnly || running_.contains(key(to))) {
    return WindowsFileError("move", what, 5);
  }
  if (held_.contains(key(to)) || held_.contains(key(from))) {
    return WindowsFileError("move", what, 32);
  }
  return std::nullopt;
}

std::optional<base::Error> FileTable::refuseRename(const std::string& from, const std::string& to) {
  changing("rename", from);
  std::lock_guard lock(mu_);
  if (held_.contains(key(from))) {
    return WindowsFileError("rename", from + " to " + to, 32);
  }
  return std::nullopt;
}

std::optional<base::Error> FileTable::refuseDelete(const std::string& path) {
  changing("delete", path);
  const bool readOnly = (attrs(path) & os::AttrReadOnly) != 0;
  std::lock_guard lock(mu_);
  if (readOnly || running_.contains(key(path))) {
    return WindowsFileError("delete", path, 5);
  }
  if (held_.contains(key(path))) {
    return WindowsFileError("delete", path, 32);
  }
  return std::nullopt;
}

std::uint32_t FileTable::attrs(const std::string& path) {
  const bool there = exists(path);
  std::lock_guard lock(mu_);
  const auto it = attrs_.find(key(path));
  if (it == attrs_.end()) {
    return 0;
  }
  if (!there) {
    attrs_.erase(it);
    return 0;
  }
  return it->second;
}

void FileTable::setAttrs(const std::string& path, std::uint32_t attrs) {
  std::lock_guard lock(mu_);
  attrs_[key(path)] = attrs;
}

void FileTable::moved(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  auto a = attrs_.extract(key(from));
  attrs_.erase(key(to));
  if (a) {
    attrs_.insert_or_assign(key(to), a.mapped());
  }
  running_.erase(key(to));
  if (running_.erase(key(from)) > 0) {
    running_.insert(key(to));
  }
  held_.erase(key(to));
  if (held_.erase(key(from)) > 0) {
    held_.insert(key(to));
  }
}

std::optional<base::Error> FileTable::takeWriteFailure(const std::string& path) {
  std::lock_guard lock(mu_);
  const std::string k = key(path);
  ++writes_[k];
  auto it = writeFailures_.find(k);
  if (it == writeFailures_.end() || it->second.times == 0) {
    return std::nullopt;
  }
  --it->second.times;
  return it->second.err;
}

void FileTable::OnLockWait(std::function<void(base::Duration)> f) {
  std::lock_guard lock(mu_);
  onLockWait_ = std::move(f);
}

void FileTable::lockWaited(base::Duration rest) {
  std::function<void(base::Duration)> f;
  {
    std::lock_guard lock(mu_);
    f = onLockWait_;
  }
  if (f) {
    f(rest);
  }
}

std::unique_ptr<os::Files> NewFiles(FileTable& table) {
  return std::make_unique<Files>(table);
}

}  // namespace hushgate::fakewin
