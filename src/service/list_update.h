// List updates: domains added to the block list between program releases. The service fetches
// the signed list document from the update site, keeps the newest accepted one in its data
// folder, and puts its domains into the block list's overlay, whose set is replaced whole. A
// document only adds blocks, and never blocks a protected everyday or system site.
//
// Thread safety: one list update at a time (the update loop, or the start before the loops).
// The overlay may be read by any number of lookups meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "blocklist/matcher.h"
#include "blocklist/overlay.h"
#include "os/files.h"
#include "os/http_client.h"
#include "release/release.h"
#include "state/settings.h"
#include "state/store.h"

namespace hushgate::service {

// The saved document in the data folder: the signed envelope as fetched.
inline constexpr std::string_view ListCacheName = "list-update.json";
// One whole check, and its request's time-out.
inline constexpr base::Duration ListCheckDeadline = std::chrono::minutes(5);
inline constexpr std::chrono::milliseconds ListTimeout{30'000};

// What a list update works with. The references must outlive it.
struct ListUpdater {
  os::Files& FS;
  std::string DataDir;
  // The built-in block list: domains it matches already are left out of the overlay.
  const blocklist::Matcher& Builtin;
  blocklist::Overlay& Overlay;
  // The critical and popular sites together.
  std::vector<std::string> Protected;
  // The PC clock.
  std::function<base::Time()> Now;
};

// The domains of a list document that the overlay gets, in order: those that would block a
// protected site (are one, or a parent of one) are left out, with a log line of their number,
// and so are those the built-in list already matches.
[[nodiscard]] std::vector<std::string> listDomains(const release::ListUpdate& list,
                                                   const blocklist::Matcher& builtin,
                                                   const std::vector<std::string>& protectedSites);

// At start, before the filter serves: the saved document's domains into the overlay. Its
// expiry date no longer counts (it was valid when fetched); a document that no longer
// verifies is ignored with a log line. Nothing happens without a saved document.
void loadListCache(const ListUpdater& u);

// One check of the update site: a newer valid document than the settings' ListSeq is saved,
// its domains replace the overlay's, ListSeq and ListDate are recorded, and `flushDNSCache`
// is called (it should start the flush and return). Every outcome but a failed fetch is
// logged. `client` is made with ListClientOptions.
void checkList(const ListUpdater& u, const state::Settings& s, state::Store& store,
               const os::HttpClient& client, const std::function<void()>& flushDNSCache,
               std::stop_token stop = {});

// The options of the list document's client: time-out, the update clients' redirect rule,
// room for one byte over the largest document.
[[nodiscard]] os::HttpOptions ListClientOptions();

}  // namespace hushgate::service
