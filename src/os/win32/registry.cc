#include "os/registry.h"

#include "os/win32/win32.h"

// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <utility>
#include <vector>

namespace hushgate::os {
namespace {

// Added to the access rights in open and CreateKey and passed to RegDeleteKeyExW, so a 32-bit
// build reaches the same 64-bit keys instead of being redirected to its own view. Leaving it out
// of one call would split reads and writes across two trees.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Sole owner of a registry handle. Copying is barred because two owners would close the same
// handle twice; a move leaves the source null, which reset skips.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~Key() { reset(); }
  HKEY get() const { return h_; }

 private:
  void reset() {
    if (h_ != nullptr) {
      RegCloseKey(h_);
      h_ = nullptr;
    }
  }
  HKEY h_ = nullptr;
};

// Builds the place shown in error texts: key SOFTWARE\X with name Port gives "HKLM\SOFTWARE\X
// value Port". An empty name, as for the default value, leaves only the key.
std::string where(std::string_view key, std::string_view name = {}) {
  std::string out = "HKLM\\";
  out.append(key);
  if (!name.empty()) {
    out.append(" value ").append(name);
  }
  return out;
}

base::Result<Key> open(std::string_view key, REGSAM access) {
  HKEY h = nullptr;
  const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(key).c_str(), 0, access | kView, &h);
  if (rc != ERROR_SUCCESS) {
    return base::Fail(win32::SystemError("open registry key", where(key), rc));
  }
  return Key(h);
}

// The names that `enumerate` gives for index 0, 1, ... of `key` opened with `access`, until
// it says there are no more; `op` names the listing in an error. `size` is one more than the
// longest name.
template <typename Enumerate>
base::Result<std::vector<std::string>> listNames(std::string_view key, REGSAM access,
                                                 std::size_t size, std::string_view op,
                                                 Enumerate enumerate) {
  auto k = open(key, access);
  if (!k) {
    return std::unexpected(std::move(k.error()));
  }
  std::vector<std::string> names;
  std::vector<wchar_t> buf(size);
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(buf.size());
    const LSTATUS rc = enumerate(k->get(), i, buf.data(), &len);
    if (rc == ERROR_NO_MORE_ITEMS) {
      return names;
    }
    if (rc != ERROR_SUCCESS) {
      return base::Fail(win32::SystemError(op, where(key), rc));
    }
    names.push_back(Narrow(std::wstring_view(buf.data(), len)));
  }
}

// The raw data and type of a value.
base::Result<std::vector<BYTE>> query(std::string_view key, std::string_view name, DWORD& type) {
  auto k = open(key, KEY_QUERY_VALUE);
  if (!k) {
    return std::unexpected(std::move(k.error()));
  }
  const std::wstring wname = Widen(name);
  for (;;) {
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(k->get(), wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) {
      return base::Fail(win32::SystemError("read registry value", where(key, name), rc));
    }
    std::vector<BYTE> data(size);
    rc = RegQueryValueExW(k->get(), wname.c_str(), nullptr, &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      continue;  // grew in between
    }
    if (rc != ERROR_SUCCESS) {
      return base::Fail(win32::SystemError("read registry value", where(key, name), rc));
    }
    data.resize(size);
    return data;
  }
}

base::Status set(std::string_view key, std::string_view name, DWORD type, const void* data,
                 std::size_t size) {
  auto k = open(key, KEY_SET_VALUE);
  if (!k) {
    return std::unexpected(std::move(k.error()));
  }
  const LSTATUS rc = RegSetValueExW(k->get(), Widen(name).c_str(), 0, type,
                                    static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  if (rc != ERROR_SUCCESS) {
    return base::Fail(win32::SystemError("write registry value", where(key, name), rc));
  }
  return {};
}

base::Error wrongType(std::string_view key, std::string_view name) {
  return base::WrapAs(base::Error(ErrSystem),
                      fmt::format("read registry value {}: unexpected type", where(key, name)));
}

// RegFlushKey, looked up by name when first needed.
using FlushKeyFn = LSTATUS(WINAPI*)(HKEY);
FlushKeyFn flushKeyFn() {
  // The static runs the lookup once, even with several threads arriving together, and a failed
  // lookup is remembered as null too.
  static const FlushKeyFn fn = []() -> FlushKeyFn {
    HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    if (advapi == nullptr) {
      advapi = LoadLibraryW(L"advapi32.dll");
    }
    if (advapi == nullptr) {
      return nullptr;
    }
    // Through a generic function pointer type, which converts to any other.
    return reinterpret_cast<FlushKeyFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(advapi, "RegFlushKey")));
  }();
  return fn;
}

class Win32Registry final : public Registry {
 public:
  base::Status CreateKey(std::string_view key) override {
    HKEY h = nullptr;
    const LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Widen(key).c_str(), 0, nullptr, 0,
                                       KEY_READ | KEY_WRITE | kView, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) {
      return base::Fail(win32::SystemError("create registry key", where(key), rc));
    }
    Key closer(h);
    return {};
  }

  base::Status OpenKey(std::string_view key) override {
    auto k = open(key, KEY_READ);
    if (!k) {
      return std::unexpected(std::move(k.error()));
    }
    return {};
  }

  base::Status DeleteKey(std::string_view key) override {
    auto k = open(key, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (!k) {
      return std::unexpected(std::move(k.error()));
    }
    LSTATUS rc = RegDeleteTreeW(k->get(), nullptr);
    if (rc == ERROR_SUCCESS) {
      rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, Widen(key).c_str(), kView, 0);
    }
    if (rc != ERROR_SUCCESS) {
      return base::Fail(win32::SystemError("delete registry key", where(key), rc));
    }
    return {};
  }

  base::Result<std::string> GetBinary(std::string_view key, std::string_view name) override {
    DWORD type = 0;
    auto data = query(key, name, type);
    if (!data) {
      return std::unexpected(std::move(data.error()));
    }
    if (type != REG_BINARY) {
      return base::Fail(wrongType(key, name));
    }
    return std::string(data->begin(), data->end());
  }

  base::Status SetBinary(std::string_view key, std::string_view name,
                         std::string_view bytes) override {
    return set(key, name, REG_BINARY, bytes.data(), bytes.size());
  }

  base::Result<std::string> GetString(std::string_view key, std::string_view name) override {
    DWORD type = 0;
    auto data = query(key, name, type);
    if (!data) {
      return std::unexpected(std::move(data.error()));
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return base::Fail(wrongType(key, name));
    }
    std::wstring text(data->size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data->data(), text.size() * sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') {
      text.pop_back();
    }
    return Narrow(text);
  }

  base::Status SetString(std::string_view key, std::string_view name,
                         std::string_view value) override {
    const std::wstring text = Widen(value);
    return set(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }

  base::Result<std::uint32_t> GetDWord(std::string_view key, std::string_view name) override {
    DWORD type = 0;
    auto data = query(key, name, type);
    if (!data) {
      return std::unexpected(std::move(data.error()));
    }
    // The type does not guarantee the length, and a shorter value would make the memcpy read past
    // the data.
    if (type != REG_DWORD || data->size() != sizeof(DWORD)) {
      return base::Fail(wrongType(key, name));
    }
    DWORD v = 0;
    std::memcpy(&v, data->data(), sizeof v);
    return v;
  }

  base::Status SetDWord(std::string_view key, std::string_view name, std::uint32_t value) override {
    const DWORD v = value;
    return set(key, name, REG_DWORD, &v, sizeof v);
  }

  base::Status DeleteValue(std::string_view key, std::string_view name) override {
    auto k = open(key, KEY_SET_VALUE);
    if (!k) {
      return std::unexpected(std::move(k.error()));
    }
    const LSTATUS rc = RegDeleteValueW(k->get(), Widen(name).c_str());
    if (rc != ERROR_SUCCESS) {
      return base::Fail(win32::SystemError("delete registry value", where(key, name), rc));
    }
    return {};
  }

  base::Result<std::vector<std::string>> ListSubkeys(std::string_view key) override {
    // A key name has at most 255 characters.
    return listNames(key, KEY_ENUMERATE_SUB_KEYS, 256, "list registry key",
                     [](HKEY k, DWORD i, wchar_t* buf, DWORD* len) {
                       return RegEnumKeyExW(k, i, buf, len, nullptr, nullptr, nullptr, nullptr);
                     });
  }

  base::Result<std::vector<std::string>> ListValues(std::string_view key) override {
    // A value name has at most 16383 characters.
    return listNames(key, KEY_QUERY_VALUE, 16384, "list registry values of",
                     [](HKEY k, DWORD i, wchar_t* buf, DWORD* len) {
                       return RegEnumValueW(k, i, buf, len, nullptr, nullptr, nullptr, nullptr);
                     });
  }

  // Forces the key's pending changes to disk, which the system otherwise does lazily, some time
  // after a write has returned.
  base::Status Flush(std::string_view key) override {
    const FlushKeyFn flush = flushKeyFn();
    if (flush == nullptr) {
      return base::Fail(win32::SystemError("flush registry key", where(key), ERROR_PROC_NOT_FOUND));
    }
    auto k = open(key, KEY_READ);
    if (!k) {
      return std::unexpected(std::move(k.error()));
    }
    const LSTATUS rc = flush(k->get());
    if (rc != ERROR_SUCCESS) {
      return base::Fail(win32::SystemError("flush registry key", where(key), rc));
    }
    return {};
  }

  base::Status ApplySDDL(std::string_view key, std::string_view sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1,
                                                              &sd, nullptr)) {
      return base::Fail(win32::SystemError("read security descriptor", sddl, GetLastError()));
    }
    struct Freer {
      PSECURITY_DESCRIPTOR sd;
      ~Freer() { LocalFree(sd); }
    } freer{sd};
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
      return base::Fail(win32::SystemError("read security descriptor", sddl, GetLastError()));
    }
    // Without an access list SetNamedSecurityInfo would leave the key open to everyone.
    if (!present || dacl == nullptr) {
      return base::Fail(
          win32::SystemError("read security descriptor", sddl, ERROR_OBJECT_NOT_FOUND));
    }
    std::wstring object = L"MACHINE\\" + Widen(key);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (owner != nullptr) {
      what |= OWNER_SECURITY_INFORMATION;
    }
    const DWORD rc =
        SetNamedSecurityInfoW(object.data(), SE_REGISTRY_KEY, what, owner, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) {
      return base::Fail(win32::SystemError("set security of", where(key), rc));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Registry> NewRegistry() {
  return std::make_unique<Win32Registry>();
}

}  // namespace hushgate::os
