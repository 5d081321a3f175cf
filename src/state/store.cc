#include "state/store.h"

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "base/context.h"
#include "state/counters.h"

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

// The file's bytes as they are on disk; nothing when there is no file; or why it could not be
// read.
base::Result<std::optional<std::string>> readBytes(const Disk& disk, const std::string& path) {
  if (disk.Read) {
    return disk.Read(path);
  }
  const fs::path p = fsPath(path);
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (fs::status(p, ec).type() == fs::file_type::not_found) {
      return std::nullopt;
    }
    return base::Fail(base::Errorf("settings: cannot open {}", path));
  }
  // istream::read turns a failing read (a folder given as the file) into badbit; reading
  // through istreambuf_iterator would throw instead.
  std::string bytes;
  char buf[16 * 1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    return base::Fail(base::Errorf("settings: cannot read {}", path));
  }
  return bytes;
}

FileRead readFile(const Disk& disk, const std::string& path) {
  FileRead out;
  auto read = readBytes(disk, path);
  if (!read) {
    out.kind = FileRead::Kind::ReadError;
    out.err = std::move(read.error());
    return out;
  }
  if (!*read) {
    out.kind = FileRead::Kind::Missing;
    return out;
  }
  std::string bytes = std::move(**read);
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

// Stands for a file that could not be read: no load sees these bytes.
constexpr std::string_view kUnreadable{"\0unreadable", 11};

// The file's bytes as readFile keeps them (after a byte-order mark); nothing when there is no
// file. A file that cannot be read compares as a content no load can have seen.
std::optional<std::string> fileBytes(const Disk& disk, const std::string& path) {
  auto read = readBytes(disk, path);
  if (!read) {
    return std::string(kUnreadable);
  }
  if (*read && std::string_view(**read).starts_with("\xEF\xBB\xBF")) {
    (*read)->erase(0, 3);
  }
  return std::move(*read);
}

// Creates the folder of the file `path` when missing.
base::Status makeFolder(const std::string& path) {
  std::error_code ec;
  const fs::path parent = fsPath(path).parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) {
      return base::Fail(base::Errorf("settings: create folder {}: {}",
                                     reinterpret_cast<const char*>(parent.u8string().c_str()),
                                     ec.message()));
    }
  }
  return {};
}

// Equal length, then every byte compared whatever differs.
bool sameSig(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Which signature a record carries with `key`.
enum class Signed { No, First, Current };

Signed signedWith(std::string_view key, const Settings& s) {
  if (s.LockSig.empty()) {
    return Signed::No;
  }
  if (sameSig(s.LockSig, sign(key, s))) {
    return Signed::Current;
  }
  if (sameSig(s.LockSig, signV1(key, s))) {
    return Signed::First;
  }
  return Signed::No;
}

// The signed part without the identity, to compare records signed in different forms.
std::string content(Settings s) {
  s.InstallID.clear();
  s.SaveSeq = 0;
  return signedPart(s);
}

// The same installation: the identity drawn when it was first signed, and the moment it was
// installed, which every installation sets anew.
bool sameInstallation(const Settings& a, const Settings& b) {
  return a.InstallID == b.InstallID && a.InstalledAt == b.InstalledAt;
}

// How a validly signed file stands against the vault's copy of an installed record.
enum class Verdict {
  UseFile,     // the same state, or one the vault missed
  FinishSave,  // the vault holds the save after the file's: a save stopped between the two writes
  Tampered,    // an older file, or one of another installation, put in its place
};

Verdict judge(const Settings& file, Signed fileSig, const Settings& copy, Signed copySig) {
  if (copySig == Signed::Current) {
    if (fileSig == Signed::First) {
      // The save that first signed the record the current way reached the vault only.
      return copy.SaveSeq == 1 && content(file) == content(copy) ? Verdict::FinishSave
                                                                 : Verdict::Tampered;
    }
    if (!sameInstallation(file, copy)) {
      return Verdict::Tampered;
    }
    // A save writes the vault first, so the file is never more than one save behind it
    // unless someone put an old copy back. The vault misses a save only when writing it
    // failed; then the file is ahead.
    if (file.SaveSeq >= copy.SaveSeq) {
      return Verdict::UseFile;
    }
    return file.SaveSeq + 1 == copy.SaveSeq ? Verdict::FinishSave : Verdict::Tampered;
  }
  // The copy carries the first signature: no save of the current form has reached the vault.
  if (!sameCritical(file, copy)) {
    return Verdict::Tampered;
  }
  if (fileSig == Signed::First && content(file) != content(copy)) {
    return Verdict::FinishSave;
  }
  return Verdict::UseFile;
}

}  // namespace

Store::Store(std::string path, StoreOptions opts)
    : path_(std::move(path)), opts_([&] {
        if (!opts.Sleep) {
          opts.Sleep = base::Pause;
        }
        if (!opts.Now) {
          opts.Now = [] { return base::Now(); };
        }
        return std::move(opts);
      }()) {}

base::Result<Settings> Store::Load() {
  std::lock_guard lock(mu_);
  bool onDisk = false;
  return loadLocked(onDisk);
}

base::Status Store::Save(const Settings& s) {
  std::lock_guard whole(umu_);
  auto disk = lockDisk();
  if (!disk) {
    return std::unexpected(std::move(disk.error()));
  }
  std::lock_guard lock(mu_);
  Settings copy = s;
  return saveLocked(copy);
}

base::Status Store::Update(const std::function<base::Status(Settings&)>& change) {
  std::lock_guard whole(umu_);
  for (int attempt = 1;; ++attempt) {
    bool onDisk = false;
    std::optional<std::string> seen;
    base::Result<Settings> s;
    {
      std::lock_guard lock(mu_);
      s = loadLocked(onDisk, &seen);
    }
    if (!s) {
      return std::unexpected(std::move(s.error()));
    }
    const Settings before = *s;
    base::Status changed = change(*s);
    // The enforcement passes update every few seconds and mostly change nothing: no write then.
    if (onDisk && *s == before) {
      return changed;
    }
    // Only the compare and the replace hold the lock shared with the other processes.
    auto disk = lockDisk();
    if (!disk) {
      return std::unexpected(std::move(disk.error()));
    }
    std::lock_guard lock(mu_);
    if (fileBytes(opts_.Disk, path_) != seen) {
      if (attempt < UpdateAttempts) {
        continue;  // another process saved after this load: again, on its record
      }
      return base::Fail(ErrChangedMeanwhile);
    }
    if (auto saved = saveLocked(*s); !saved) {
      return saved;
    }
    return changed;
  }
}

base::Result<std::shared_ptr<void>> Store::lockDisk() {
  if (!opts_.Disk.Lock) {
    return nullptr;
  }
  // The lock file lies beside the settings file, whose folder a save creates anyway.
  if (base::Status made = makeFolder(path_); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return opts_.Disk.Lock(path_ + ".lock", LockWait);
}

base::Result<Settings> Store::loadLocked(bool& onDisk, std::optional<std::string>* seen) {
  onDisk = false;
  FileRead file = readFile(opts_.Disk, path_);
  std::optional<std::string> ignored;
  if (seen == nullptr) {
    seen = &ignored;
  }
  // What is on disk unless a save below replaces it.
  if (file.kind == FileRead::Kind::Missing) {
    *seen = std::nullopt;
  } else {
    *seen = file.kind == FileRead::Kind::ReadError ? std::string(kUnreadable) : file.raw;
  }
  std::optional<std::string> key;
  if (opts_.Vault != nullptr) {
    key = opts_.Vault->Key();
  }
  if (!key) {
    if (file.err) {
      return base::Fail(std::move(*file.err));
    }
    onDisk = file.kind == FileRead::Kind::Parsed;
    return std::move(file.settings);
  }

  const Signed fileSig =
      file.kind == FileRead::Kind::Parsed ? signedWith(*key, file.settings) : Signed::No;
  const std::optional<std::string> copyBytes = opts_.Vault->Read();
  std::optional<Settings> copy;
  Signed copySig = Signed::No;
  bool copySigned = false;  // the copy carries a signature, valid or not
  if (copyBytes) {
    if (auto c = Decode(*copyBytes); c) {
      copySigned = !c->LockSig.empty();
      copySig = signedWith(*key, *c);
      if (copySig != Signed::No) {
        copy = std::move(*c);
      }
    }
  }

  if (copy) {
    vaultSeen_ = true;
  }
  // The vault's copy went, no longer verifies, or the key stored beside it is not the one held:
  // only someone who took the vault key from the system account does that. What this store
  // last signed or checked goes back, unless the file is that record or a later one.
  if (good_ && good_->Installed && vaultSeen_ && (!copy || !opts_.Vault->Intact())) {
    if (fileSig == Signed::Current &&
        judge(file.settings, fileSig, *good_, Signed::Current) == Verdict::UseFile) {
      countTamper(file.settings, TamperedVault);
      onDisk = saveLocked(file.settings, seen).has_value();
      return std::move(file.settings);
    }
    return restore(*good_, TamperedVault, onDisk, seen);
  }

  if (fileSig != Signed::No) {
    if (copy && copy->Installed) {
      switch (judge(file.settings, fileSig, *copy, copySig)) {
        case Verdict::Tampered:
          return restore(std::move(*copy), TamperedFile, onDisk, seen);
        case Verdict::FinishSave:
          return restore(std::move(*copy), {}, onDisk, seen);
        case Verdict::UseFile:
          break;
      }
    }
    if (fileSig == Signed::First) {
      // Sign it the current way at once, so that the members the first form left out are
      // covered from now on. Its save failing does not make the file unreadable.
      onDisk = saveLocked(file.settings, seen).has_value();
      return std::move(file.settings);
    }
    if (!copyBytes || *copyBytes != file.raw) {
      vaultSeen_ = opts_.Vault->Write(file.raw).has_value() || vaultSeen_;
    }
    if (fileSig == Signed::Current) {
      good_ = file.settings;
    }
    onDisk = true;
    return std::move(file.settings);
  }
  if (copy && copy->Installed) {
    return restore(std::move(*copy),
                   file.kind != FileRead::Kind::Missing ? TamperedFile : std::string_view(), onDisk,
                   seen);
  }
  if (copy && file.kind != FileRead::Kind::Parsed) {
    return restore(std::move(*copy), {}, onDisk, seen);
  }
  // Nothing verifies, or the vault holds only a record that protects nothing: the file is
  // adopted and signed. Without any vault copy, a sign that a record was signed here before
  // (a copy or a file carrying a signature, a key this vault did not make) means the vault
  // was taken away between two processes: the file is still adopted, as nothing better
  // survives, but counted. Only a PC that never signed a record adopts it uncounted.
  if (good_ && good_->Installed) {
    return restore(*good_, TamperedFile, onDisk, seen);
  }
  switch (file.kind) {
    case FileRead::Kind::Missing:
      return Settings{};
    case FileRead::Kind::Parsed: {
      const bool signedBefore =
          copySigned || !file.settings.LockSig.empty() || !opts_.Vault->MadeKey();
      if (!copy && signedBefore && file.settings.Installed) {
        countTamper(file.settings, TamperedVault);
      }
      // Its save failing does not make the file unreadable.
      onDisk = saveLocked(file.settings, seen).has_value();
      return std::move(file.settings);
    }
    case FileRead::Kind::ReadError:
    case FileRead::Kind::ParseError:
    default:
      return base::Fail(std::move(*file.err));
  }
}

// The record changed since it was signed, was never signed the current way, or comes from a
// caller that built it without its identity. A record of the installation the vault holds
// continues that installation's count, and a record equal to the vault's copy in its signed
// part keeps the copy's place (so the vault is flushed only when the signed part changes). An
// installed record of no known installation starts a new one.
base::Status Store::numberSave(std::string_view key, Settings& s) {
  std::optional<Settings> copy;
  if (auto bytes = opts_.Vault->Read()) {
    if (auto c = Decode(*bytes); c && signedWith(key, *c) == Signed::Current) {
      copy = std::move(*c);
    }
  }
  const bool continues = copy && copy->Installed && s.Installed &&
                         s.InstalledAt == copy->InstalledAt &&
                         (s.InstallID.empty() || s.InstallID == copy->InstallID);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (continues) {
    s.InstallID = copy->InstallID;
    if (content(s) == content(*copy)) {
      s.SaveSeq = copy->SaveSeq;
    } else {
      s.SaveSeq = std::max(s.SaveSeq, copy->SaveSeq);
      s.SaveSeq += s.SaveSeq < kMax ? 1 : 0;
    }
  } else {
    if (s.Installed && s.InstallID.empty()) {
      auto id = NewInstallID();
      if (!id) {
        return base::Fail(base::Wrap(std::move(id.error()), "settings: install identity"));
      }
      s.InstallID = std::move(*id);
    }
    s.SaveSeq += s.SaveSeq < kMax ? 1 : 0;
  }
  s.LockSig = sign(key, s);
  return {};
}

Settings Store::restore(Settings copy, std::string_view word, bool& onDisk,
                        std::optional<std::string>* seen) {
  if (!word.empty()) {
    countTamper(copy, word);
  }
  onDisk = saveLocked(copy, seen).has_value();
  return copy;
}

void Store::countTamper(Settings& s, std::string_view word) const {
  CountTamper(s, word, opts_.Now());
}

base::Status Store::saveLocked(Settings& s, std::optional<std::string>* written) {
  if (opts_.Vault != nullptr) {
    if (auto key = opts_.Vault->Key()) {
      if (s.LockSig.empty() || !sameSig(s.LockSig, sign(*key, s))) {
        if (auto st = numberSave(*key, s); !st) {
          return st;
        }
      }
    }
  }
  const std::string bytes = Encode(s);
  if (opts_.Vault != nullptr && !s.LockSig.empty()) {
    vaultSeen_ = opts_.Vault->Write(bytes).has_value() || vaultSeen_;
  }
  if (base::Status made = makeFolder(path_); !made) {
    return made;
  }
  const std::string tmp = path_ + ".tmp";
  if (auto st = opts_.Disk.WriteSynced(tmp, bytes); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "settings: write"));
  }
  base::Status moved;
  for (int attempt = 1; attempt <= ReplaceAttempts; ++attempt) {
    moved = opts_.Disk.Replace(tmp, path_);
    if (moved) {
      if (written != nullptr) {
        *written = bytes;
      }
      if (!s.LockSig.empty()) {
        good_ = s;
      }
      return {};
    }
    if (attempt < ReplaceAttempts) {
      opts_.Sleep(ReplacePause);
    }
  }
  return base::Fail(base::Wrap(std::move(moved.error()), "settings: replace"));
}

}  // namespace hushgate::state
