#include "fakewin/snapshot.h"

#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "os/system.h"

namespace hushgate::fakewin {
namespace {

namespace fs = std::filesystem;

std::string valueText(const RegValue& v) {
  if (const auto* b = std::get_if<Binary>(&v)) {
    return fmt::format("REG_BINARY {} bytes {:08x}", b->Bytes.size(),
                       std::hash<std::string>{}(b->Bytes));
  }
  if (const auto* t = std::get_if<std::string>(&v)) {
    return "REG_SZ " + *t;
  }
  return fmt::format("REG_DWORD {}", std::get<std::uint32_t>(v));
}

void addKey(Snapshot& snap, const std::string& path, const RegKey& key) {
  snap.Objects["key " + path] = "sddl " + key.SDDL;
  for (const auto& [name, value] : key.Values) {
    snap.Objects[fmt::format("value {}\\{}", path, name)] = valueText(value);
  }
  for (const auto& [name, sub] : key.Subkeys) {
    addKey(snap, path.empty() ? name : path + "\\" + name, sub);
  }
}

std::string taskText(const ScheduledTask& t) {
  std::string out;
  for (const TaskAction& a : t.Actions) {
    out += fmt::format("action {} {} in {}; ", a.Execute, a.Argument, a.WorkingDirectory);
  }
  out += fmt::format("{} triggers; user {} {} {}; registered {}", t.Triggers.size(),
                     t.Principal.UserId, t.Principal.LogonType, t.Principal.RunLevel,
                     t.Registered.UnixSeconds());
  return out;
}

std::string serviceText(const FakeService& s) {
  return fmt::format("start {} cmd {} state {} sddl {} recovery {} deleting {}",
                     static_cast<int>(s.Config.Start), s.Config.CommandLine,
                     static_cast<int>(s.State), s.SDDL, s.Recovery.Actions.size(),
                     s.MarkedForDelete);
}

}  // namespace

Snapshot Snap(PC& pc) {
  Snapshot snap;
  pc.M().WithRegistry([&](RegKey& hklm) {
    addKey(snap, "", hklm);
    return 0;
  });
  for (const ScheduledTask& t : pc.Tasks()) {
    snap.Objects["task " + t.Name] = taskText(t);
  }
  for (const FakeService& s : pc.Services()) {
    snap.Objects["service " + s.Name] = serviceText(s);
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(pc.Root(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), pc.Root(), ec).generic_string();
    if (it->is_directory(ec)) {
      snap.Objects["folder " + rel] = "";
      continue;
    }
    const std::string content = pc.ReadFile(it->path());
    auto attrs = pc.System().FS.Attributes(it->path().string());
    snap.Objects["file " + rel] =
        fmt::format("{} bytes {:08x} attributes {}", content.size(),
                    std::hash<std::string>{}(content), attrs ? *attrs : 0xFFFFFFFFu);
  }
  return snap;
}

std::vector<std::string> Differences(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> out;
  auto b = before.Objects.begin();
  auto a = after.Objects.begin();
  while (b != before.Objects.end() || a != after.Objects.end()) {
    if (a == after.Objects.end() || (b != before.Objects.end() && b->first < a->first)) {
      out.push_back(fmt::format("- {}: {}", b->first, b->second));
      ++b;
    } else if (b == before.Objects.end() || a->first < b->first) {
      out.push_back(fmt::format("+ {}: {}", a->first, a->second));
      ++a;
    } else {
      if (a->second != b->second) {
        out.push_back(fmt::format("~ {}: {} -> {}", a->first, b->second, a->second));
      }
      ++a;
      ++b;
    }
  }
  return out;
}

}  // namespace hushgate::fakewin
