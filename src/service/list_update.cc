#include "service/list_update.h"

#include <unordered_set>

#include "base/log.h"
#include "selfupdate/selfupdate.h"

namespace hushgate::service {
namespace {

std::string cachePath(const ListUpdater& u) {
  std::string p = u.DataDir;
  if (!p.empty() && p.back() != '/' && p.back() != '\\') {
    p += '/';
  }
  p += ListCacheName;
  return p;
}

}  // namespace

os::HttpOptions ListClientOptions() {
  return selfupdate::ClientOptions(ListTimeout, release::MaxDocument + 1);
}

std::vector<std::string> listDomains(const release::ListUpdate& list,
                                     const blocklist::Matcher& builtin,
                                     const std::vector<std::string>& protectedSites) {
  // Every protected site with each of its parents: a domain among them would block one.
  std::unordered_set<std::string_view> blocking;
  for (const std::string& p : protectedSites) {
    for (std::string_view s = p; !s.empty();) {
      blocking.insert(s);
      const auto dot = s.find('.');
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    }
  }
  std::vector<std::string> out;
  std::size_t protectedOut = 0;
  for (const std::string& d : list.Add) {
    if (blocking.contains(d)) {
      ++protectedOut;
      continue;
    }
    if (builtin.Match(d).Blocked()) {
      continue;
    }
    out.push_back(d);
  }
  if (protectedOut > 0) {
    base::Logf("list update: {} entries left out because they would block a protected site",
               protectedOut);
  }
  return out;
}

void loadListCache(const ListUpdater& u) {
  // One byte over the largest document is enough for Open to refuse a larger file.
  auto bytes = u.FS.Read(cachePath(u), release::MaxDocument + 1);
  if (!bytes) {
    return;  // none saved, or unreadable: the overlay stays empty
  }
  // Checked again, except the expiry: it was valid when it was fetched.
  auto list = release::ParseList(*bytes, release::PublicKeys(), base::Time::Unix(0));
  if (!list) {
    base::Logf("list update: the saved list is not valid any more and is ignored: {}",
               list.error().Text());
    return;
  }
  u.Overlay.Set(listDomains(*list, u.Builtin, u.Protected));
}

void checkList(const ListUpdater& u, const state::Settings& s, state::Store& store,
               const os::HttpClient& client, const std::function<void()>& flushDNSCache,
               std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + ListCheckDeadline;
  auto bytes = selfupdate::Get(client, release::ListURL(), release::MaxDocument, deadline, stop);
  if (!bytes) {
    return;  // the site is down or refused us: the next period tries again
  }
  auto list = release::ParseList(*bytes, release::PublicKeys(), u.Now());
  if (!list) {
    base::Logf("list update: file refused: {}", list.error().Text());
    return;
  }
  if (list->Seq <= s.ListSeq) {
    return;  // applied already
  }
  std::vector<std::string> domains = listDomains(*list, u.Builtin, u.Protected);

  const std::string path = cachePath(u);
  const std::string tmp = path + ".tmp";
  base::Status saved = u.FS.WriteSynced(tmp, *bytes);
  if (saved) {
    saved = u.FS.Replace(tmp, path);
  }
  if (!saved) {
    (void)u.FS.Remove(tmp);
    base::Logf("list update: cannot save: {}", saved.error().Text());
    return;
  }

  u.Overlay.Set(domains);
  const std::int64_t seq = list->Seq;
  const std::string date = list->Date;
  if (base::Status st = store.Update([seq, &date](state::Settings& cur) -> base::Status {
        if (cur.ListSeq < seq) {
          cur.ListSeq = seq;
          cur.ListDate = date;
        }
        return {};
      });
      !st) {
    // The next check applies the same document again, which changes nothing.
    base::Logf("list update: number {} not recorded: {}", seq, st.error().Text());
  }
  if (flushDNSCache) {
    flushDNSCache();
  }
  base::Logf("list update: number {} ({}) applied: {} more sites blocked", seq, date,
             domains.size());
}

}  // namespace hushgate::service
