// The Windows registry under HKEY_LOCAL_MACHINE, as the platform boundary offers it. Keys are
// paths with backslashes below the hive ("SOFTWARE\Hushgate\Vault"); key and value names
// compare without regard to ASCII case, as on Windows. Each call opens and closes its key.
// Only Windows has a registry; tests use the simulated Windows.
// Implementations are safe for concurrent calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/errors.h"

namespace hushgate::os {

// Errors: ErrNotFound (key or value missing), ErrAccessDenied, or ErrSystem (also for a value
// of another type), wrapped with the operation and the key.
class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key and any missing parents, or opens an existing one, for reading and writing.
  [[nodiscard]] virtual base::Status CreateKey(std::string_view key) = 0;
  // Succeeds when the key exists and can be opened for reading.
  [[nodiscard]] virtual base::Status OpenKey(std::string_view key) = 0;
  // Deletes the key with all its subkeys and values.
  [[nodiscard]] virtual base::Status DeleteKey(std::string_view key) = 0;

  [[nodiscard]] virtual base::Result<std::string> GetBinary(std::string_view key,
                                                            std::string_view name) = 0;
  [[nodiscard]] virtual base::Status SetBinary(std::string_view key, std::string_view name,
                                               std::string_view bytes) = 0;
  [[nodiscard]] virtual base::Result<std::string> GetString(std::string_view key,
                                                            std::string_view name) = 0;
  [[nodiscard]] virtual base::Status SetString(std::string_view key, std::string_view name,
                                               std::string_view value) = 0;
  [[nodiscard]] virtual base::Result<std::uint32_t> GetDWord(std::string_view key,
                                                             std::string_view name) = 0;
  [[nodiscard]] virtual base::Status SetDWord(std::string_view key, std::string_view name,
                                              std::uint32_t value) = 0;
  [[nodiscard]] virtual base::Status DeleteValue(std::string_view key, std::string_view name) = 0;

  // The names of the key's direct subkeys, and of its values, in the order the system lists
  // them (no particular order; sort when order matters).
  [[nodiscard]] virtual base::Result<std::vector<std::string>> ListSubkeys(
      std::string_view key) = 0;
  [[nodiscard]] virtual base::Result<std::vector<std::string>> ListValues(std::string_view key) = 0;

  // Writes the key's data to disk now (RegFlushKey).
  [[nodiscard]] virtual base::Status Flush(std::string_view key) = 0;
  // Sets owner and access list of the key from an SDDL text; the access list is protected
  // against inheritance.
  [[nodiscard]] virtual base::Status ApplySDDL(std::string_view key, std::string_view sddl) = 0;
};

// The system registry. Elsewhere a registry whose every call fails with ErrUnavailable.
[[nodiscard]] std::unique_ptr<Registry> NewRegistry();

}  // namespace hushgate::os
