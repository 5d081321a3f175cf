#include "fakewin/machine.h"

#include <algorithm>

#include "base/strings.h"
#include "fakewin/internal.h"

namespace hushgate::fakewin {

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  return base::ToLowerASCII(a) < base::ToLowerASCII(b);
}

std::vector<std::string> keyParts(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string& p : base::Split(path, '\\')) {
    if (!p.empty()) {
      parts.push_back(std::move(p));
    }
  }
  return parts;
}

RegKey* findKey(RegKey& root, std::string_view path) {
  RegKey* k = &root;
  for (const std::string& part : keyParts(path)) {
    auto it = k->Subkeys.find(part);
    if (it == k->Subkeys.end()) {
      return nullptr;
    }
    k = &it->second;
  }
  return k;
}

std::optional<RegValue> Machine::Value(std::string_view key, std::string_view name) {
  std::lock_guard lock(mu_);
  RegKey* k = findKey(hklm_, key);
  if (k == nullptr) {
    return std::nullopt;
  }
  auto it = k->Values.find(name);
  if (it == k->Values.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool Machine::HasKey(std::string_view key) {
  std::lock_guard lock(mu_);
  return findKey(hklm_, key) != nullptr;
}

std::vector<std::string> Machine::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

int Machine::Count(std::string_view operation) {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
    return c.size() > operation.size() && c.starts_with(operation) && c[operation.size()] == ' ';
  }));
}

void Machine::FailOn(std::string operation, std::string prefix, base::Error err) {
  std::lock_guard lock(mu_);
  failures_.push_back({std::move(operation), std::move(prefix), std::move(err)});
}

void Machine::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void Machine::OnChange(std::function<void(std::string_view, std::string_view)> f) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(f);
}

std::optional<base::Error> Machine::calledLocked(std::string_view operation,
                                                 std::string_view object) {
  if (onChange_ && !operation.starts_with("Get") && !operation.starts_with("List") &&
      operation != "OpenKey") {
    onChange_(operation, object);
  }
  calls_.push_back(std::string(operation) + " " + std::string(object));
  const std::string lower = base::ToLowerASCII(object);
  for (const Failure& f : failures_) {
    if (f.operation == operation && lower.starts_with(base::ToLowerASCII(f.prefix))) {
      return f.err;
    }
  }
  return std::nullopt;
}

}  // namespace hushgate::fakewin
