// The simulated Windows: one in-memory machine that implements the platform boundary's
// interfaces for scenario tests on Linux. It starts with the registry (HKEY_LOCAL_MACHINE as a
// tree of keys and typed values); services, adapters, firewall rules, tasks and the command
// interpreter join it as the product needs them, all reading and writing the same machine.
//
// Every interface records what it was asked and can be told to fail on cue with a chosen
// error. A Machine is safe for concurrent use; its interfaces borrow it and must not outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "os/registry.h"

namespace hushgate::fakewin {

// Orders names as Windows compares them: without regard to ASCII case.
struct CaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct Binary {
  std::string Bytes;
  friend bool operator==(const Binary&, const Binary&) = default;
};
// A registry value: REG_BINARY, REG_SZ or REG_DWORD.
using RegValue = std::variant<Binary, std::string, std::uint32_t>;

struct RegKey {
  std::map<std::string, RegKey, CaseLess> Subkeys;
  std::map<std::string, RegValue, CaseLess> Values;
  std::string SDDL;  // as last applied; empty when never set
};

class Machine;

// os::Registry over the machine's registry tree.
class Registry final : public os::Registry {
 public:
  explicit Registry(Machine& m) : m_(m) {}

  base::Status CreateKey(std::string_view key) override;
  base::Status OpenKey(std::string_view key) override;
  base::Status DeleteKey(std::string_view key) override;
  base::Result<std::string> GetBinary(std::string_view key, std::string_view name) override;
  base::Status SetBinary(std::string_view key, std::string_view name,
                         std::string_view bytes) override;
  base::Result<std::string> GetString(std::string_view key, std::string_view name) override;
  base::Status SetString(std::string_view key, std::string_view name,
                         std::string_view value) override;
  base::Result<std::uint32_t> GetDWord(std::string_view key, std::string_view name) override;
  base::Status SetDWord(std::string_view key, std::string_view name, std::uint32_t value) override;
  base::Status DeleteValue(std::string_view key, std::string_view name) override;
  base::Result<std::vector<std::string>> ListSubkeys(std::string_view key) override;
  base::Result<std::vector<std::string>> ListValues(std::string_view key) override;
  base::Status Flush(std::string_view key) override;
  base::Status ApplySDDL(std::string_view key, std::string_view sddl) override;

 private:
  Machine& m_;
};

class Machine {
 public:
  Machine() : registry_(*this) {}
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The interfaces the product takes.
  os::Registry& Reg() { return registry_; }

  // Runs `f` on the registry tree under the machine's lock (set-up and inspection).
  template <typename F>
  auto WithRegistry(F&& f) {
    std::lock_guard lock(mu_);
    return f(hklm_);
  }
  // The value at `key`/`name`, or nothing.
  std::optional<RegValue> Value(std::string_view key, std::string_view name);
  bool HasKey(std::string_view key);

  // Every call made through the interfaces, in order, as "<Operation> <object>"
  // (e.g. "Flush SOFTWARE\Hushgate\Vault").
  std::vector<std::string> Calls();
  // How many calls of `operation` were made.
  int Count(std::string_view operation);
  // From now on, calls of `operation` whose object starts with `prefix` (ASCII case ignored)
  // fail with `err`, until ClearFailures.
  void FailOn(std::string operation, std::string prefix, base::Error err);
  void ClearFailures();
  // Called with each change made through the interfaces (create, set, delete, flush, apply a
  // descriptor) before it is made, under the machine's lock: it must not use the machine. It
  // may throw to stop the change.
  void OnChange(std::function<void(std::string_view operation, std::string_view object)> f);

 private:
  friend class Registry;
  struct Failure {
    std::string operation, prefix;
    base::Error err;
  };
  // Records the call; returns the injected error for it, if any. Requires mu_.
  std::optional<base::Error> calledLocked(std::string_view operation, std::string_view object);

  std::mutex mu_;
  RegKey hklm_;                                                       // guarded by mu_
  std::vector<std::string> calls_;                                    // guarded by mu_
  std::vector<Failure> failures_;                                     // guarded by mu_
  std::function<void(std::string_view, std::string_view)> onChange_;  // guarded by mu_
  Registry registry_;
};

}  // namespace hushgate::fakewin
