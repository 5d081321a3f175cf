/*
 * Runs registry operations on an in-memory tree of keys rooted at the machine's hklm_. An
 * operation takes the machine's lock, reports itself to calledLocked, which may answer with an
 * error to return instead, and only then walks the tree. The typed getters and setters share
 * getValue and setValue, which rely on the lock their caller holds. CreateKey is the one operation
 * here that adds keys; the others report a missing key as not found.
 */
#include <fmt/format.h>

#include "fakewin/internal.h"
#include "fakewin/machine.h"
#include "os/errors.h"

namespace hushgate::fakewin {
namespace {

// Value operations also pass this text to calledLocked as their object, as in "HKLM\a\b value c",
// while key operations pass the bare key without the HKLM prefix. An empty name leaves out the
// value part.
std::string where(std::string_view key, std::string_view name = {}) {
  std::string out = "HKLM\\";
  out.append(key);
  if (!name.empty()) {
    out.append(" value ").append(name);
  }
  return out;
}

std::unexpected<base::Error> notFound(std::string_view op, std::string_view key,
                                      std::string_view name = {}) {
  return base::Fail(base::WrapAs(base::Error(os::ErrNotFound),
                                 fmt::format("{} {}: not found", op, where(key, name))));
}

// Wraps ErrSystem, not ErrNotFound, so a caller can tell a value of another type from an absent
// one.
std::unexpected<base::Error> wrongType(std::string_view key, std::string_view name) {
  return base::Fail(
      base::WrapAs(base::Error(os::ErrSystem),
                   fmt::format("read registry value {}: unexpected type", where(key, name))));
}

}  // namespace

// Each operation: record the call under the machine's lock, fail if told to, then act.
#define FAKEWIN_CALL(op, object)                               \
  std::lock_guard lock(m_.mu_);                                \
  if (auto injected = m_.calledLocked(op, object); injected) { \
    return base::Fail(std::move(*injected));                   \
  }

base::Status Registry::CreateKey(std::string_view key) {
  FAKEWIN_CALL("CreateKey", key);
  RegKey* k = &m_.hklm_;
  for (const std::string& part : keyParts(key)) {
    // The index operator adds a missing level and returns an existing one untouched, so creating a
    // key again keeps its values and subkeys.
    k = &k->Subkeys[part];
  }
  return {};
}

base::Status Registry::OpenKey(std::string_view key) {
  FAKEWIN_CALL("OpenKey", key);
  if (findKey(m_.hklm_, key) == nullptr) {
    return notFound("open registry key", key);
  }
  return {};
}

base::Status Registry::DeleteKey(std::string_view key) {
  FAKEWIN_CALL("DeleteKey", key);
  auto parts = keyParts(key);
  if (parts.empty()) {
    return base::Fail(base::Errorf("delete registry key {}: the hive itself", where(key)));
  }
  // The last part is split off because a key is erased from its parent's map. The key's values and
  // whole subtree go with it.
  const std::string last = parts.back();
  parts.pop_back();
  RegKey* parent = &m_.hklm_;
  for (const std::string& part : parts) {
    auto it = parent->Subkeys.find(part);
    if (it == parent->Subkeys.end()) {
      return notFound("delete registry key", key);
    }
    parent = &it->second;
  }
  if (parent->Subkeys.erase(last) == 0) {
    return notFound("delete registry key", key);
  }
  return {};
}

namespace {

// T picks the stored type that is accepted. The result is a copy, so it stays valid after the
// caller releases the lock.
template <typename T>
base::Result<T> getValue(RegKey& root, std::string_view key, std::string_view name) {
  RegKey* k = findKey(root, key);
  if (k == nullptr) {
    return notFound("open registry key", key);
  }
  auto it = k->Values.find(name);
  if (it == k->Values.end()) {
    return notFound("read registry value", key, name);
  }
  // No conversion takes place: a number read as a string gives the wrong type error.
  if (const auto* v = std::get_if<T>(&it->second)) {
    return *v;
  }
  return wrongType(key, name);
}

base::Status setValue(RegKey& root, std::string_view key, std::string_view name, RegValue v) {
  RegKey* k = findKey(root, key);
  if (k == nullptr) {
    return notFound("open registry key", key);
  }
  // Replaces the old value together with its type, so a string may take the place of a number.
  k->Values.insert_or_assign(std::string(name), std::move(v));
  return {};
}

}  // namespace

base::Result<std::string> Registry::GetBinary(std::string_view key, std::string_view name) {
  FAKEWIN_CALL("GetBinary", where(key, name));
  // Binary wraps the bytes so that the variant keeps them apart from a plain string; GetString on
  // such a value fails with the wrong type error.
  auto v = getValue<Binary>(m_.hklm_, key, name);
  if (!v) {
    return std::unexpected(std::move(v.error()));
  }
  return v->Bytes;
}

base::Status Registry::SetBinary(std::string_view key, std::string_view name,
                                 std::string_view bytes) {
  FAKEWIN_CALL("SetBinary", where(key, name));
  return setValue(m_.hklm_, key, name, Binary{std::string(bytes)});
}

base::Result<std::string> Registry::GetString(std::string_view key, std::string_view name) {
  FAKEWIN_CALL("GetString", where(key, name));
  return getValue<std::string>(m_.hklm_, key, name);
}

base::Status Registry::SetString(std::string_view key, std::string_view name,
                                 std::string_view value) {
  FAKEWIN_CALL("SetString", where(key, name));
  return setValue(m_.hklm_, key, name, std::string(value));
}

base::Result<std::uint32_t> Registry::GetDWord(std::string_view key, std::string_view name) {
  FAKEWIN_CALL("GetDWord", where(key, name));
  return getValue<std::uint32_t>(m_.hklm_, key, name);
}

base::Status Registry::SetDWord(std::string_view key, std::string_view name, std::uint32_t value) {
  FAKEWIN_CALL("SetDWord", where(key, name));
  return setValue(m_.hklm_, key, name, value);
}

base::Status Registry::DeleteValue(std::string_view key, std::string_view name) {
  FAKEWIN_CALL("DeleteValue", where(key, name));
  RegKey* k = findKey(m_.hklm_, key);
  if (k == nullptr) {
    return notFound("open registry key", key);
  }
  auto it = k->Values.find(name);
  if (it == k->Values.end()) {
    return notFound("delete registry value", key, name);
  }
  k->Values.erase(it);
  return {};
}

base::Status Registry::Flush(std::string_view key) {
  FAKEWIN_CALL("Flush", key);
  // The tree lives in memory, so there is nothing to write out and only the key's existence is
  // checked.
  if (findKey(m_.hklm_, key) == nullptr) {
    return notFound("flush registry key", key);
  }
  return {};
}

base::Status Registry::ApplySDDL(std::string_view key, std::string_view sddl) {
  FAKEWIN_CALL("ApplySDDL", key);
  RegKey* k = findKey(m_.hklm_, key);
  if (k == nullptr) {
    return notFound("set security of", key);
  }
  // The text is stored as given, without parsing, and replaces the earlier one.
  k->SDDL = std::string(sddl);
  return {};
}

#undef FAKEWIN_CALL

}  // namespace hushgate::fakewin
