// The settings store: loads, signs and atomically saves the settings file, and with a vault
// (a second copy of the file in a place only the system account can open, and the signing
// key) detects and undoes edits, older copies and deletion of the file.
//
// Each record names its installation (InstallID with InstalledAt) and counts the saves that
// changed its signed part (SaveSeq). A save writes the vault before the file, so a file one
// save behind the vault is a save that stopped between the two writes: the next load finishes
// it from the vault without counting. A file further behind, or of another installation, is
// put back from the vault and counted, whatever its InstalledAt says. Files signed in the
// first form load as before and are signed again at once.
//
// The store keeps the last record it signed or found signed. When the vault's copy goes, stops
// verifying, or its stored key is no longer the one held (someone took the vault key from the
// system account), that record goes back to file and vault, counted as TamperedVault, unless
// the file is that record or a later one. A file that nothing verifies is adopted uncounted
// only on a first run: no vault copy and no file carrying a signature, and a key the vault made
// just now. Otherwise it is adopted (nothing better survives in a new process) but counted.
// What survives an administrator is only what they leave: a process holding the key restores
// everything; one started after the vault and the file were both replaced cannot.
//
// Thread safety: every Load and Save runs under one lock; Update and Save hold a second lock
// for their whole work so that they never interleave, while plain loads may run between an
// update's load and save. Between processes (the service and the installer) an update is a
// compare-and-replace: the change runs on the record as loaded, without any lock shared with
// another process; then, holding the disk's Lock (a lock file beside the settings file,
// "<file>.lock") for milliseconds only, the file is compared with the bytes that were loaded,
// and only when nobody saved in between is it replaced. Otherwise the update starts again on
// the newer record. So another process holding the lock file can delay a save by LockWait at
// most and never the change itself (an enforcement pass repairs what needs no settings change
// whatever happens to the lock). The file itself is replaced by a move, retried on short
// sharing conflicts, so loads need no lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "state/settings.h"

namespace hushgate::state {

// Where the signing key and the copy of the file live (the registry vault on Windows).
// Implementations are safe for concurrent calls.
class Vault {
 public:
  virtual ~Vault() = default;
  // The signing key, or nothing when none is available.
  virtual std::optional<std::string> Key() = 0;
  // The stored copy of the settings file, or nothing.
  virtual std::optional<std::string> Read() = 0;
  // Stores a new copy (and the key held, when the stored one went or changed).
  virtual base::Status Write(std::string_view bytes) = 0;
  // False when the key stored is no longer the one Key gave (deleted or replaced since).
  virtual bool Intact() { return true; }
  // True when no key was stored and Key made the one it gives: nothing was signed on this PC
  // before, as far as the vault knows.
  virtual bool MadeKey() { return false; }
};

// How a store reaches the disk. os::Files provides both on each platform; the owner of the
// store wires them in (state sits below os).
struct Disk {
  // Writes `bytes` to `path` (created or truncated) and flushes them to disk.
  std::function<base::Status(const std::string& path, std::string_view bytes)> WriteSynced;
  // Moves `from` over `to`, replacing it, complete only once the move is on disk.
  std::function<base::Status(const std::string& from, const std::string& to)> Replace;
  // Optional: reads the whole file; nothing when it does not exist (other failures are
  // errors). Without it the file is read directly.
  std::function<base::Result<std::optional<std::string>>(const std::string& path)> Read;
  // Optional: takes the exclusive lock of `path` shared between processes, waiting up to
  // `wait`; held until the returned handle is dropped.
  std::function<base::Result<std::shared_ptr<void>>(const std::string& path, base::Duration wait)>
      Lock;
};

struct StoreOptions {
  // Borrowed; must outlive the store. Without a vault the file is plain, unsigned JSON.
  state::Vault* Vault = nullptr;
  state::Disk Disk;
  // Waits between attempts to replace the file; default: base::Pause.
  std::function<void(base::Duration)> Sleep;
  // The PC clock, for the time of a detected tampering; default: base::Now.
  std::function<base::Time()> Now;
};

inline constexpr int ReplaceAttempts = 7;
inline constexpr base::Duration ReplacePause = std::chrono::milliseconds{150};
// How long a save waits for the lock file. Held by a store only around the compare and the
// replace (milliseconds), so a longer wait means someone holds it on purpose; well below the
// 15 s between two repair passes.
inline constexpr base::Duration LockWait = std::chrono::seconds{5};
// How often an update starts again when another process saved between its load and its save.
inline constexpr int UpdateAttempts = 3;
inline constexpr base::Fixed ErrChangedMeanwhile{
    "settings: saved by another process during each attempt of an update"};
// What LastTamperWhat says when the file was restored from the vault.
inline constexpr std::string_view TamperedFile = "lock file";
// What it says when the vault itself went or changed (see Store::Load).
inline constexpr std::string_view TamperedVault = "vault";

class Store {
 public:
  // `path`: the settings file, UTF-8. `opts.Disk` must be set.
  Store(std::string path, StoreOptions opts);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // The settings after the checks against the vault; an empty record when there is no file
  // (and no vault copy). Errors: the file's read error, or its base::ErrBadJSON /
  // base::ErrBadTime when it cannot be read as settings and the vault cannot replace it.
  [[nodiscard]] base::Result<Settings> Load();
  // Signs (with a vault key) and writes the vault copy, then the file. A record whose signed
  // part changed since it was signed gets the next SaveSeq, and an installed one without an
  // InstallID a fresh one (an installation saves a record without one, or with a fresh
  // NewInstallID, and its own InstalledAt). A vault failure is ignored; the error of the
  // random source, of writing the ".tmp" file or of the last of ReplaceAttempts moves is
  // returned, or the disk lock's.
  [[nodiscard]] base::Status Save(const Settings& s);
  // Load, `change`, then Save whatever `change` returned (nothing is written when the record
  // is unchanged and the file already holds it): the save's error if it failed, else the
  // change's. When another process saved the file after this load, `change` runs again on
  // the newer record (up to UpdateAttempts times in all, then ErrChangedMeanwhile), so
  // `change` must be safe to repeat. A load error is returned without
  // calling `change`; the disk lock's (not had within LockWait) after it, with nothing saved.
  [[nodiscard]] base::Status Update(const std::function<base::Status(Settings&)>& change);

 private:
  base::Result<std::shared_ptr<void>> lockDisk();
  // `onDisk`: the file holds exactly the record returned (an update that changes nothing
  // need not save it).
  // `seen`, when given: the file's bytes the record was read from or last written as (nothing:
  // no file), for the compare before a replace.
  base::Result<Settings> loadLocked(bool& onDisk, std::optional<std::string>* seen = nullptr);
  base::Status saveLocked(Settings& s, std::optional<std::string>* written = nullptr);
  base::Status numberSave(std::string_view key, Settings& s);
  // Saves `copy`, counted under `word` unless it is empty.
  Settings restore(Settings copy, std::string_view word, bool& onDisk,
                   std::optional<std::string>* seen);
  void countTamper(Settings& s, std::string_view word) const;

  const std::string path_;
  const StoreOptions opts_;
  std::mutex mu_;  // every single load or save
  // Guarded by mu_: the last record this store signed or found signed with the vault's key,
  // and whether the vault ever held a copy that verified or took one.
  std::optional<Settings> good_;
  bool vaultSeen_ = false;
  std::mutex umu_;  // whole updates and saves; taken before the disk lock and mu_
};

}  // namespace hushgate::state
