#include "os/registry.h"

#include <fmt/format.h>

namespace hushgate::os {
namespace {

std::unexpected<base::Error> unavailable(std::string_view op, std::string_view key) {
  return base::Fail(
      base::WrapAs(base::Error(ErrUnavailable),
                   fmt::format("{} HKLM\\{}: the registry runs on Windows only", op, key)));
}

class NoRegistry final : public Registry {
 public:
  base::Status CreateKey(std::string_view key) override { return unavailable("create key", key); }
  base::Status OpenKey(std::string_view key) override { return unavailable("open key", key); }
  base::Status DeleteKey(std::string_view key) override { return unavailable("delete key", key); }
  base::Result<std::string> GetBinary(std::string_view key, std::string_view) override {
    return unavailable("read value", key);
  }
  base::Status SetBinary(std::string_view key, std::string_view, std::string_view) override {
    return unavailable("write value", key);
  }
  base::Result<std::string> GetString(std::string_view key, std::string_view) override {
    return unavailable("read value", key);
  }
  base::Status SetString(std::string_view key, std::string_view, std::string_view) override {
    return unavailable("write value", key);
  }
  base::Result<std::uint32_t> GetDWord(std::string_view key, std::string_view) override {
    return unavailable("read value", key);
  }
  base::Status SetDWord(std::string_view key, std::string_view, std::uint32_t) override {
    return unavailable("write value", key);
  }
  base::Status DeleteValue(std::string_view key, std::string_view) override {
    return unavailable("delete value", key);
  }
  base::Result<std::vector<std::string>> ListSubkeys(std::string_view key) override {
    return unavailable("list subkeys of", key);
  }
  base::Result<std::vector<std::string>> ListValues(std::string_view key) override {
    return unavailable("list values of", key);
  }
  base::Status Flush(std::string_view key) override { return unavailable("flush key", key); }
  base::Status ApplySDDL(std::string_view key, std::string_view) override {
    return unavailable("set security of", key);
  }
};

}  // namespace

std::unique_ptr<Registry> NewRegistry() {
  return std::make_unique<NoRegistry>();
}

}  // namespace hushgate::os
