#include "state/store.h"

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace hushgate::state {
namespace {

namespace fs = std::filesystem;

fs::path fsPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// What reading the settings file gave.
struct FileRead {
  enum class Kind { Parsed, Missing, ReadError, ParseError };
  Kind kind = Kind::Missing;
  Settings settings;
  std::string raw;  // the bytes after any byte-order mark
  std::optional<base::Error> err;
};

FileRead readFile(const std::string& path) {
  FileRead out;
  const fs::path p = fsPath(path);
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (fs::status(p, ec).type() == fs::file_type::not_found) {
      out.kind = FileRead::Kind::Missing;
      return out;
    }
    out.kind = FileRead::Kind::ReadError;
    out.err = base::Errorf("settings: cannot open {}", path);
    return out;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    out.kind = FileRead::Kind::ReadError;
    out.err = base::Errorf("settings: cannot read {}", path);
    return out;
  }
  // Decode skips a byte-order mark itself: it reads the bytes as found, or a file that Decode
  // refuses could load. The raw bytes, compared with the vault copy, go without the mark.
  auto s = Decode(bytes);
  if (std::string_view(bytes).starts_with("\xEF\xBB\xBF")) {
    bytes.erase(0, 3);
  }
  out.raw = std::move(bytes);
  if (!s) {
    out.kind = FileRead::Kind::ParseError;
    out.err = base::Wrap(std::move(s.error()), path);
    return out;
  }
  out.kind = FileRead::Kind::Parsed;
  out.settings = std::move(*s);
  return out;
}

// Equal length, then every byte compared whatever differs.
bool sameSig(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool signedWith(std::string_view key, const Settings& s) {
  return !s.LockSig.empty() && sameSig(s.LockSig, sign(key, s));
}

}  // namespace

Store::Store(std::string path, StoreOptions opts)
    : path_(std::move(path)), opts_([&] {
        if (!opts.Sleep) {
          opts.Sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
        }
        if (!opts.Now) {
          opts.Now = [] { return base::Now(); };
        }
        return std::move(opts);
      }()) {}

base::Result<Settings> Store::Load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

base::Status Store::Save(const Settings& s) {
  std::lock_guard lock(mu_);
  Settings copy = s;
  return saveLocked(copy);
}

base::Status Store::Update(const std::function<base::Status(Settings&)>& change) {
  std::lock_guard whole(umu_);
  auto s = Load();
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  base::Status changed = change(*s);
  if (auto saved = Save(*s); !saved) {
    return saved;
  }
  return changed;
}

base::Result<Settings> Store::loadLocked() {
  FileRead file = readFile(path_);
  std::optional<std::string> key;
  if (opts_.Vault != nullptr) {
    key = opts_.Vault->Key();
  }
  if (!key) {
    if (file.err) {
      return base::Fail(std::move(*file.err));
    }
    return std::move(file.settings);
  }

  const bool fileValid = file.kind == FileRead::Kind::Parsed && signedWith(*key, file.settings);
  const std::optional<std::string> copyBytes = opts_.Vault->Read();
  std::optional<Settings> copy;
  if (copyBytes) {
    if (auto c = Decode(*copyBytes); c && signedWith(*key, *c)) {
      copy = std::move(*c);
    }
  }

  if (fileValid) {
    // A validly signed file that differs in its critical part from the same or an earlier
    // installation is an old copy put back: the vault wins.
    if (copy && copy->Installed && !sameCritical(file.settings, *copy) &&
        !file.settings.InstalledAt.After(copy->InstalledAt)) {
      return restore(std::move(*copy), true);
    }
    if (!copyBytes || *copyBytes != file.raw) {
      (void)opts_.Vault->Write(file.raw);
    }
    return std::move(file.settings);
  }
  if (copy && copy->Installed) {
    return restore(std::move(*copy), file.kind != FileRead::Kind::Missing);
  }
  if (copy && file.kind != FileRead::Kind::Parsed) {
    return restore(std::move(*copy), false);
  }
  switch (file.kind) {
    case FileRead::Kind::Missing:
      return Settings{};
    case FileRead::Kind::Parsed:
      // Unsigned or signed with another key, and nothing better in the vault: take it and
      // sign it. Its save failing does not make the file unreadable.
      (void)saveLocked(file.settings);
      return std::move(file.settings);
    case FileRead::Kind::ReadError:
    case FileRead::Kind::ParseError:
    default:
      return base::Fail(std::move(*file.err));
  }
}

Settings Store::restore(Settings copy, bool count) {
  if (count) {
    ++copy.TamperCount;
    copy.LastTamperAt = opts_.Now();
    copy.LastTamperWhat = std::string(TamperedFile);
  }
  (void)saveLocked(copy);
  return copy;
}

base::Status Store::saveLocked(Settings& s) {
  if (opts_.Vault != nullptr) {
    if (auto key = opts_.Vault->Key()) {
      s.LockSig = sign(*key, s);
    }
  }
  const std::string bytes = Encode(s);
  if (opts_.Vault != nullptr && !s.LockSig.empty()) {
    (void)opts_.Vault->Write(bytes);
  }
  std::error_code ec;
  const fs::path parent = fsPath(path_).parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) {
      return base::Fail(base::Errorf("settings: create folder {}: {}",
                                     reinterpret_cast<const char*>(parent.u8string().c_str()),
                                     ec.message()));
    }
  }
  const std::string tmp = path_ + ".tmp";
  if (auto st = opts_.Disk.WriteSynced(tmp, bytes); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "settings: write"));
  }
  base::Status moved;
  for (int attempt = 1; attempt <= ReplaceAttempts; ++attempt) {
    moved = opts_.Disk.Replace(tmp, path_);
    if (moved) {
      return {};
    }
    if (attempt < ReplaceAttempts) {
      opts_.Sleep(ReplacePause);
    }
  }
  return base::Fail(base::Wrap(std::move(moved.error()), "settings: replace"));
}

}  // namespace hushgate::state
