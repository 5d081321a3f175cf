// The control API of the HTTP fuzz targets: a plain settings file in a temporary folder, a
// one-domain list, an empty user set, a removal that does nothing and no pause after a wrong
// partner password.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "blocklist/list.h"
#include "disk.h"
#include "os/files.h"
#include "rules/chain.h"
#include "rules/user_set.h"
#include "service/api.h"
#include "state/store.h"

struct apiFixture {
  explicit apiFixture(std::string_view folder)
      : dir(std::filesystem::temp_directory_path() / folder) {
    using namespace hushgate;
    std::filesystem::create_directories(dir);
    store = std::make_unique<state::Store>(
        (dir / "state.json").string(),
        state::StoreOptions{
            .Vault = nullptr,
            .Disk = testsupport::DiskThrough(*files),
            .Sleep = {},
            .Now = {}});
  }

  // The API whose Host check names `port`.
  std::unique_ptr<hushgate::service::API> NewAPI(int port) {
    using namespace hushgate;
    return std::make_unique<service::API>(service::APIOptions{
        .Store = store.get(),
        .Now = {},
        .TimeOK = {},
        .Remove = [] { return base::Status{}; },
        .Blocked = {},
        .Today = {},
        .FailDelay = std::chrono::milliseconds(0),
        .Port = port,
        .Matcher = &combined,
        .User = &user,
        .Critical = {"critical.example"},
        .Popular = {"popular.example"},
        .OnChange = {},
        .RemoveOnce = true,
    });
  }

  std::filesystem::path dir;
  std::unique_ptr<hushgate::os::Files> files = hushgate::os::NewFiles();
  std::unique_ptr<hushgate::state::Store> store;
  hushgate::blocklist::List list = hushgate::blocklist::List::Parse("listed.example\n");
  hushgate::rules::UserSet user;
  hushgate::rules::Combined combined{list, user};
};
