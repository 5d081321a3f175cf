// The settings file as found on disk, which anyone with access to the folder may have edited:
// state::Decode and Encode, and Store::Load over a real file in a temporary folder, without
// and with a signing vault. Checks: a record that decodes encodes to bytes that decode to the
// same record and encode to the same bytes; a plain store loads exactly what Decode reads; a
// signing store accepts any readable file, signs it (file and vault copy), and then loads the
// same record again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "check.h"
#include "disk.h"
#include "os/files.h"
#include "state/counters.h"
#include "state/settings.h"
#include "state/store.h"

namespace {

using namespace hushgate;
namespace fs = std::filesystem;

const base::Time fuzzNow = base::Time::Unix(1'767'225'600);

class memVault final : public state::Vault {
 public:
  std::optional<std::string> Key() override { return std::string(32, 'k'); }
  std::optional<std::string> Read() override { return copy; }
  base::Status Write(std::string_view bytes) override {
    copy = std::string(bytes);
    return {};
  }
  std::optional<std::string> copy;
};

struct folder {
  folder() {
    dir = fs::temp_directory_path() / ("hushgate-settings-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = (dir / "state.json").string();
  }
  ~folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  state::StoreOptions options(state::Vault* vault) {
    return {.Vault = vault,
            .Disk = testsupport::DiskThrough(*files),
            .Sleep = [](base::Duration) {},
            .Now = [] { return fuzzNow; }};
  }
  void put(std::string_view bytes) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  fs::path dir;
  std::string path;
  std::unique_ptr<os::Files> files = os::NewFiles();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static folder f;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto decoded = state::Decode(bytes);
  if (decoded) {
    const std::string encoded = state::Encode(*decoded);
    const auto again = state::Decode(encoded);
    check(again.has_value() && *again == *decoded);
    check(state::Encode(*again) == encoded);
    check(state::sameCritical(*again, *decoded));
    check(state::sign("key", *again) == state::sign("key", *decoded));
  }

  // Without a vault the store reads the file as Decode does.
  f.put(bytes);
  {
    state::Store plain(f.path, f.options(nullptr));
    const auto loaded = plain.Load();
    check(loaded.has_value() == decoded.has_value());
    if (loaded) {
      check(*loaded == *decoded);
    }
  }

  // With a vault, a readable file is taken, signed and saved; loading again gives the same.
  memVault vault;
  state::Store signing(f.path, f.options(&vault));
  const auto first = signing.Load();
  check(first.has_value() == decoded.has_value());
  if (first) {
    const auto second = signing.Load();
    check(second.has_value());
    check(*second == *first);
    check(second->LockSig == state::sign(std::string(32, 'k'), *second));
    check(vault.copy.has_value() && state::Decode(*vault.copy).value() == *second);
    // What was taken is the file's record, only signed (and, when installed, named), and
    // counted once as vault tampering where it cannot be a first run (this vault's key was not
    // made just now).
    state::Settings a = *first;
    state::Settings b = *decoded;
    for (state::Settings* s : {&a, &b}) {
      s->LockSig.clear();
      s->InstallID.clear();
      s->SaveSeq = 0;
    }
    if (!(a == b)) {
      state::CountTamper(b, state::TamperedVault, fuzzNow);
    }
    check(a == b);
  }
  return 0;
}
