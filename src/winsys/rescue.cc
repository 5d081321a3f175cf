#include "winsys/internal/rescue.h"

#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "winsys/internal/files.h"

extern "C" const char hushgate_rescue_script_begin[];
extern "C" const char hushgate_rescue_script_end[];

namespace hushgate::winsys {
namespace {

// At most `limit` bytes of the file, or nothing when it cannot be opened or read. Reading one
// byte more than the expected content is enough to tell a file apart from it, whatever its size.
bool sameBytes(os::Files& files, const std::string& path, std::string_view want) {
  const auto have = files.Read(path, want.size() + 1);
  return have && *have == want;
}

base::Status makeParent(os::Files& files, const std::string& path) {
  if (base::Status made = files.MakeFolders(ParentPath(path)); !made) {
    return base::Fail(base::Wrap(std::move(made.error()), "create folder for " + path));
  }
  return {};
}

// Deletes the file so that it can be written anew. Its attributes are cleared first: Windows
// refuses to delete a read-only file, and to write over a read-only, hidden or system one.
void removeForRewrite(os::Files& files, const std::string& path) {
  if (auto attrs = files.Attributes(path); attrs && (*attrs & os::AttrBlockingWrite) != 0) {
    (void)files.SetAttributes(path, 0);
  }
  (void)files.Remove(path);
}

nlohmann::ordered_json stringList(const std::vector<std::string>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const std::string& s : items) {
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::string_view rescueScript() {
  return {hushgate_rescue_script_begin,
          static_cast<std::size_t>(hushgate_rescue_script_end - hushgate_rescue_script_begin)};
}

base::Time lockEndsAt(const state::Settings& st) {
  if (st.Dev) {
    // Without an install time there is no horizon to count from.
    return st.InstalledAt.IsZero() ? base::Time() : st.InstalledAt.Add(devLockHorizon);
  }
  base::Time end = st.Lock ? st.Lock->TermEndsAt : base::Time();
  if (!st.LeaseEndsAt.IsZero() && (end.IsZero() || st.LeaseEndsAt.Before(end))) {
    end = st.LeaseEndsAt;
  }
  return end;
}

rescueData buildRescueData(const state::Settings& st, RescueOptions opts, base::Time now) {
  rescueData d;
  if (opts.Grace) {
    d.GraceUntilUnix = now.Add(rescueGrace).UnixSeconds();
  }
  if (const base::Time end = lockEndsAt(st); !end.IsZero()) {
    d.LockEndsAtUnix = end.UnixSeconds();
  }
  // std::set of std::string orders by bytes, as the keys must be.
  std::set<std::string> guids;
  for (const auto& [guid, _] : st.OriginalDNS) {
    guids.insert(guid);
  }
  for (const auto& [guid, _] : st.LearnedDNS) {
    guids.insert(guid);
  }
  for (const std::string& guid : guids) {
    rescueAdapter a{.GUID = guid};
    if (const auto it = st.OriginalDNS.find(guid); it != st.OriginalDNS.end()) {
      a.V4DHCP = it->second.V4DHCP;
      a.V4 = it->second.V4;
      a.V6DHCP = it->second.V6DHCP;
      a.V6 = it->second.V6;
    }
    if (const auto it = st.LearnedDNS.find(guid); it != st.LearnedDNS.end()) {
      a.Learned = it->second;
    }
    d.Adapters.push_back(std::move(a));
  }
  return d;
}

std::string encodeRescueData(const rescueData& data) {
  nlohmann::ordered_json adapters = nlohmann::ordered_json::array();
  for (const rescueAdapter& a : data.Adapters) {
    nlohmann::ordered_json j;
    j["guid"] = a.GUID;
    j["v4dhcp"] = a.V4DHCP;
    j["v4"] = stringList(a.V4);
    j["v6dhcp"] = a.V6DHCP;
    j["v6"] = stringList(a.V6);
    j["learned"] = stringList(a.Learned);
    adapters.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["version"] = data.Version;
  j["graceUntilUnix"] = data.GraceUntilUnix;
  j["lockEndsAtUnix"] = data.LockEndsAtUnix;
  j["adapters"] = std::move(adapters);
  return base::DumpJSON(j, 2);
}

base::Status writeRescueFiles(os::System& sys, const Paths& paths, const state::Settings& st,
                              RescueOptions opts) {
  if (auto made = makeParent(sys.FS, paths.RescueScript); !made) {
    return made;
  }
  if (!sameBytes(sys.FS, paths.RescueScript, rescueScript())) {
    removeForRewrite(sys.FS, paths.RescueScript);
    if (auto written = sys.FS.WriteSynced(paths.RescueScript, rescueScript()); !written) {
      return base::Fail(base::Wrap(std::move(written.error()), "write rescue script"));
    }
  }
  const std::string bytes = encodeRescueData(buildRescueData(st, opts, sys.Now()));
  if (sameBytes(sys.FS, paths.RescueJSON, bytes)) {
    return {};
  }
  if (auto made = makeParent(sys.FS, paths.RescueJSON); !made) {
    return made;
  }
  const std::string tmp = paths.RescueJSON + ".tmp";
  if (auto written = sys.FS.WriteSynced(tmp, bytes); !written) {
    return written;
  }
  if (auto moved = sys.FS.Replace(tmp, paths.RescueJSON); !moved) {
    (void)sys.FS.Remove(tmp);
    return moved;
  }
  return {};
}

bool rescueFilesOK(os::Files& files, const Paths& paths) {
  return sameBytes(files, paths.RescueScript, rescueScript()) &&
         fileExists(files, paths.RescueJSON);
}

std::array<std::string, 2> rescueNotes(const Paths& paths) {
  return {JoinPath(paths.DataDir, {rescueActedNote}), JoinPath(paths.DataDir, {rescueMissesNote})};
}

bool TakeRescueNote(os::Files& files, const Paths& paths) {
  const auto notes = rescueNotes(paths);
  const bool acted = fileExists(files, notes[0]);
  for (const std::string& note : notes) {
    (void)files.Remove(note);  // a missing note is no error
  }
  return acted;
}

}  // namespace hushgate::winsys
