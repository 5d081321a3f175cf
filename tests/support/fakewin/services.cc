// The simulated service control manager (services.h) and sc.exe.
#include "fakewin/services.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "fakewin/internal.h"
#include "fakewin/pc.h"

namespace hushgate::fakewin {
namespace {

constexpr std::uint32_t kAllRights = 0xF01FF;
constexpr std::uint32_t kWriteDac = 0x40000;

bool same(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// Windows' text for the codes the service control manager gives here.
std::string_view codeText(std::uint32_t code) {
  switch (code) {
    case 2:
      return "The system cannot find the file specified.";
    case 5:
      return "Access is denied.";
    case 87:
      return "The parameter is incorrect.";
    case 123:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case 1053:
      return "The service did not respond to the start or control request in a timely "
             "fashion.";
    case 1056:
      return "An instance of the service is already running.";
    case 1058:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case 1060:
      return "The specified service does not exist as an installed service.";
    case 1062:
      return "The service has not been started.";
    case 1072:
      return "The specified service has been marked for deletion.";
    case 1073:
      return "The specified service already exists.";
    case 1078:
      return "The name is already in use as either a service name or a service display name.";
    case 1336:
      return "The access control list (ACL) structure is invalid.";
    case 1337:
      return "The security ID structure is invalid.";
    default:
      return "Unknown error.";
  }
}

const base::Fixed& kindOf(std::uint32_t code) {
  switch (code) {
    case 1073:
    case 1078:
      return os::ErrServiceExists;
    case 1062:
      return os::ErrServiceNotActive;
    case 1056:
      return os::ErrServiceRunning;
    case 1072:
      return os::ErrServiceMarkedForDelete;
    case 2:
    case 1060:
      return os::ErrNotFound;
    case 5:
      return os::ErrAccessDenied;
    default:
      return os::ErrSystem;
  }
}

// As the Win32 implementation words it (the system text without its closing period).
base::Error scmError(std::string_view op, std::string_view name, std::uint32_t code) {
  std::string_view text = codeText(code);
  text.remove_suffix(1);
  return base::WrapAs(base::Error(kindOf(code)),
                      fmt::format("{} service {}: {} (error {})", op, name, text, code));
}

std::uint32_t rightOf(std::string_view two) {
  constexpr std::pair<std::string_view, std::uint32_t> rights[] = {
      {"CC", 0x1},     {"DC", 0x2},     {"LC", 0x4},     {"SW", 0x8},       {"RP", 0x10},
      {"WP", 0x20},    {"DT", 0x40},    {"LO", 0x80},    {"CR", 0x100},     {"SD", 0x10000},
      {"RC", 0x20000}, {"WD", 0x40000}, {"WO", 0x80000}, {"GA", kAllRights}};
  for (const auto& [name, bit] : rights) {
    if (two == name) {
      return bit;
    }
  }
  return 0;
}

bool knownSid(std::string_view sid) {
  constexpr std::string_view sids[] = {"SY", "BA", "BU", "IU", "SU", "AU",
                                       "WD", "LS", "NS", "CO", "OW"};
  if (std::find(std::begin(sids), std::end(sids), sid) != std::end(sids)) {
    return true;
  }
  return sid.starts_with("S-1-") && sid.size() > 4;
}

// The program a command line starts: the quoted path, or the text up to the first blank.
std::string programOf(std::string_view cmd) {
  if (cmd.starts_with('"')) {
    const auto end = cmd.find('"', 1);
    return std::string(cmd.substr(1, end == std::string_view::npos ? cmd.npos : end - 1));
  }
  return std::string(cmd.substr(0, cmd.find(' ')));
}

// An unquoted program path with a blank lets CreateProcess start "C:\Program.exe" first.
void checkQuoting(std::string_view cmd) {
  if (cmd.starts_with('"')) {
    return;
  }
  const std::string_view lower = cmd;
  const auto exe = base::ToLowerASCII(lower).find(".exe");
  const std::string_view path = cmd.substr(0, exe == std::string::npos ? cmd.size() : exe);
  if (path.find(' ') != std::string_view::npos) {
    ADD_FAILURE() << "simulated Windows: service command line with an unquoted path that "
                     "holds a blank; CreateProcess would try each blank-ended prefix first: "
                  << cmd;
  }
}

void setValue(RegKey& k, std::string name, RegValue v) {
  k.Values.insert_or_assign(std::move(name), std::move(v));
}

void mirror(Machine& m, const FakeService& s) {
  m.WithRegistry([&](RegKey& hklm) {
    RegKey* k = &hklm;
    for (const std::string& part : keyParts(ServicesKey)) {
      k = &k->Subkeys[part];
    }
    k = &k->Subkeys[s.Name];
    setValue(*k, "Type", std::uint32_t{16});
    setValue(*k, "Start", static_cast<std::uint32_t>(s.Config.Start));
    setValue(*k, "ErrorControl", s.Config.ErrorControl);
    setValue(*k, "ImagePath", s.Config.CommandLine);
    setValue(*k, "DisplayName", s.Config.DisplayName);
    setValue(*k, "ObjectName", s.Config.Account.empty() ? "LocalSystem" : s.Config.Account);
    if (!s.Description.empty()) {
      setValue(*k, "Description", s.Description);
    }
    if (s.RecoveryOnNonCrash) {
      setValue(*k, "FailureActionsOnNonCrashFailures", std::uint32_t{1});
    }
    if (!s.Recovery.Actions.empty()) {
      std::string bytes;
      const auto put = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
          bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
      };
      put(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(s.Recovery.ResetPeriod).count()));
      put(0);
      put(0);
      put(static_cast<std::uint32_t>(s.Recovery.Actions.size()));
      put(0x14);
      for (const os::RecoveryAction& a : s.Recovery.Actions) {
        put(static_cast<std::uint32_t>(a.Kind));
        put(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(a.Delay).count()));
      }
      setValue(*k, "FailureActions", Binary{bytes});
    }
    return 0;
  });
}

void unmirror(Machine& m, std::string_view name) {
  m.WithRegistry([&](RegKey& hklm) {
    if (RegKey* k = findKey(hklm, ServicesKey)) {
      k->Subkeys.erase(std::string(name));
    }
    return 0;
  });
}

class FakeServiceHandle final : public os::Service {
 public:
  FakeServiceHandle(PC& pc, ServiceTable& table, std::string name, std::uint32_t access)
      : pc_(pc), table_(table), name_(std::move(name)), access_(access) {}

  base::Result<os::ServiceConfig> Config() override {
    std::lock_guard lock(table_.mu);
    FakeService* s = nullptr;
    if (auto err = check(s, "query configuration of", 0x1, false)) {
      return base::Fail(std::move(*err));
    }
    return s->Config;
  }

  base::Status SetConfig(const os::ServiceConfig& c) override {
    pc_.Step("service config " + name_);
    std::lock_guard lock(table_.mu);
    FakeService* s = nullptr;
    if (auto err = check(s, "change configuration of", 0x2, true)) {
      return base::Fail(std::move(*err));
    }
    if (static_cast<std::uint32_t>(c.Start) > 4 || c.ErrorControl > 3 || c.CommandLine.empty()) {
      return base::Fail(scmError("change configuration of", name_, 87));
    }
    checkQuoting(c.CommandLine);
    s->Config = c;
    mirror(pc_.M(), *s);
    return {};
  }

  base::Result<os::Recovery> RecoveryActions() override {
    std::lock_guard lock(table_.mu);
    FakeService* s = nullptr;
    if (auto err = check(s, "query recovery actions of", 0x1, false)) {
      return base::Fail(std::move(*err));
    }
    return s->Recovery;
  }

  base::Status SetRecoveryActions(const os::Recovery& r) override {
    pc_.Step("service recovery " + name_);
    std::lock_guard lock(table_.mu);
    FakeService* s = nullptr;
    const bool restarts = std::any_of(r.Actions.begin(), r.Actions.end(), [](const auto& a) {
      return a.Kind == os::RecoveryKind::Restart;
    });
    // A restart action needs the right to start the service as well.
    if (auto err = check(s, "set recovery actions of", restarts ? 0x12 : 0x2, true)) {
      return base::Fail(std::move(*err));
    }
    s->Recovery = r;
    mirror(pc_.M(), *s);
    return {};
  }

  base::Status SetRecoveryOnNonCrash(bool on) override {
    std::lock_guard lock(table_.mu);
    FakeService* s = nullptr;
    if (auto err = check(s, "set the failure actions flag of", 0x2, true)) {
      return base::Fail(std::move(*err));
    }
    s->RecoveryOnNonCrash = on;
    mirror(pc_.M(), *s);
    return {};
  }

  base::Result<bool> RecoveryOnNonCrash() override {
    std::lock_guard lock(table_.mu);
    FakeService* s = nullptr;
    if (auto err = check(s, "query the failure actions flag of", 0x1, false)) {
      return base::Fail(std::move(*err));
    }
    return s->RecoveryOnNonCrash;
  }

  // Windows gives the access list alone when only it is asked for.
  base::Result<std::string> Permissions() override {
    std::lock_guard lock(table_.mu);
    FakeService* s = nullptr;
    if (auto err = check(s, "query the security of", 0x20000, false)) {
      return base::Fail(std::move(*err));
    }
    const auto at = s->SDDL.find("D:");
    if (at == std::string::npos) {
      return std::string();
    }
    const auto sacl = s->SDDL.find("S:", at);
    return s->SDDL.substr(at, sacl == std::string::npos ? std::string::npos : sacl - at);
  }

  base::Status Start() override {
    pc_.Step("service start " + name_);
    std::function<void(std::string_view)> after;
    {
      std::lock_guard lock(table_.mu);
      if (base::Status st = startLocked(); !st) {
        return st;
      }
      after = table_.afterStart;
    }
    if (after) {
      after(name_);
    }
    return {};
  }

  base::Status startLocked() {
    FakeService* s = nullptr;
    if (auto err = check(s, "start", 0x10, true)) {
      return base::Fail(std::move(*err));
    }
    if (s->Config.Start == os::StartType::Disabled) {
      return base::Fail(scmError("start", name_, 1058));
    }
    if (s->State != os::ServiceState::Stopped) {
      return base::Fail(scmError("start", name_, 1056));
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(programOf(s->Config.CommandLine), ec)) {
      return base::Fail(scmError("start", name_, 2));
    }
    s->State = os::ServiceState::Running;
    s->ExitCode = 0;
    s->ProcessId = table_.nextPid;
    table_.nextPid += 4;
    return {};
  }

  base::Status Stop() override {
    pc_.Step("service stop " + name_);
    std::lock_guard lock(table_.mu);
    FakeService* s = nullptr;
    if (auto err = check(s, "stop", 0x20, false)) {
      return base::Fail(std::move(*err));
    }
    if (s->State == os::ServiceState::Stopped) {
      return base::Fail(scmError("stop", name_, 1062));
    }
    s->State = os::ServiceState::Stopped;
    s->ProcessId = 0;
    s->ExitCode = 0;
    if (s->MarkedForDelete) {
      table_.services.erase(name_);
      unmirror(pc_.M(), name_);
    }
    return {};
  }

  base::Result<os::ServiceStatus> Query() override {
    std::lock_guard lock(table_.mu);
    FakeService* s = nullptr;
    if (auto err = check(s, "query status of", 0x4, false)) {
      return base::Fail(std::move(*err));
    }
    return os::ServiceStatus{s->State, s->ProcessId, s->ExitCode};
  }

  base::Status Delete() override {
    pc_.Step("service delete " + name_);
    std::lock_guard lock(table_.mu);
    FakeService* s = nullptr;
    if (auto err = check(s, "delete", 0x10000, true)) {
      return base::Fail(std::move(*err));
    }
    s->MarkedForDelete = true;
    if (s->State == os::ServiceState::Stopped) {
      table_.services.erase(name_);
      unmirror(pc_.M(), name_);
    }
    return {};
  }

 private:
  // The service, after the handle's rights and (for changes) a pending deletion were
  // checked. Requires table_.mu.
  std::optional<base::Error> check(FakeService*& s, std::string_view op, std::uint32_t need,
                                   bool change) {
    if ((access_ & need) != need) {
      return scmError(op, name_, 5);
    }
    const auto it = table_.services.find(name_);
    if (it == table_.services.end()) {
      return scmError(op, name_, 1060);  // gone since it was opened
    }
    s = &it->second;
    if (change && s->MarkedForDelete) {
      return scmError(op, name_, 1072);
    }
    if (const auto f = table_.failures.find(op); f != table_.failures.end()) {
      return scmError(op, name_, f->second);
    }
    return std::nullopt;
  }

  PC& pc_;
  ServiceTable& table_;
  const std::string name_;
  const std::uint32_t access_;
};

class FakeConnection final : public os::ServiceConnection {
 public:
  FakeConnection(PC& pc, ServiceTable& table, bool create)
      : pc_(pc), table_(table), create_(create) {}

  base::Result<std::unique_ptr<os::Service>> Create(const os::ServiceDefinition& def) override {
    pc_.Step("service create " + def.Name);
    if (!create_) {
      return base::Fail(scmError("create", def.Name, 5));
    }
    if (def.Name.empty() || def.Name.find_first_of("/\\") != std::string::npos) {
      return base::Fail(scmError("create", def.Name, 123));
    }
    const os::ServiceConfig& c = def.Config;
    if (static_cast<std::uint32_t>(c.Start) > 4 || c.ErrorControl > 3 || c.CommandLine.empty()) {
      return base::Fail(scmError("create", def.Name, 87));
    }
    std::lock_guard lock(table_.mu);
    if (const auto it = table_.services.find(def.Name); it != table_.services.end()) {
      return base::Fail(scmError("create", def.Name, it->second.MarkedForDelete ? 1072 : 1073));
    }
    for (const auto& [name, other] : table_.services) {
      if (!c.DisplayName.empty() && same(other.Config.DisplayName, c.DisplayName)) {
        return base::Fail(scmError("create", def.Name, 1078));
      }
    }
    checkQuoting(c.CommandLine);
    FakeService s;
    s.Name = def.Name;
    s.Config = c;
    s.Description = def.Description;
    mirror(pc_.M(), s);
    table_.services.emplace(def.Name, std::move(s));
    return std::make_unique<FakeServiceHandle>(pc_, table_, def.Name, kAllRights);
  }

  base::Result<std::unique_ptr<os::Service>> Open(std::string_view name,
                                                  os::ServiceAccess access) override {
    const bool elevated = pc_.System().Proc.Elevated();
    std::lock_guard lock(table_.mu);
    const auto it = table_.services.find(name);
    if (it == table_.services.end()) {
      return base::Fail(scmError("open", name, 1060));
    }
    // The local system account's token carries the Administrators group as well.
    const Granted g = table_.localSystem ? GrantedBy(it->second.SDDL, {"SY", "BA"})
                      : elevated         ? GrantedBy(it->second.SDDL, {"BA", "IU"})
                                         : GrantedBy(it->second.SDDL, {"IU"});
    const auto want = static_cast<std::uint32_t>(access);
    if ((g.Rights & want) != want) {
      return base::Fail(scmError("open", name, 5));
    }
    return std::make_unique<FakeServiceHandle>(pc_, table_, it->first, want);
  }

 private:
  PC& pc_;
  ServiceTable& table_;
  const bool create_;
};

class FakeServiceManager final : public os::ServiceManager {
 public:
  FakeServiceManager(PC& pc, ServiceTable& table) : pc_(pc), table_(table) {}
  base::Result<std::unique_ptr<os::ServiceConnection>> Connect(os::ConnectOptions opts) override {
    const bool create = opts.Create;
    bool system = false;
    {
      std::lock_guard lock(table_.mu);
      system = table_.localSystem;
    }
    if (create && !system && !pc_.System().Proc.Elevated()) {
      return base::Fail(
          base::WrapAs(base::Error(os::ErrAccessDenied),
                       "connect to the service control manager: Access is denied (error 5)"));
    }
    return std::make_unique<FakeConnection>(pc_, table_, create);
  }

 private:
  PC& pc_;
  ServiceTable& table_;
};

}  // namespace

Granted GrantedBy(std::string_view sddl, std::initializer_list<std::string_view> sids) {
  Granted g;
  if (!sddl.starts_with("D:")) {
    return Granted{0, 1336};
  }
  sddl.remove_prefix(2);
  while (!sddl.empty() && sddl.front() != '(') {
    if (!sddl.starts_with("P") && !sddl.starts_with("AI") && !sddl.starts_with("AR")) {
      return Granted{0, 1336};
    }
    sddl.remove_prefix(sddl.starts_with("P") ? 1 : 2);
  }
  std::uint32_t denied = 0;
  while (sddl.starts_with('(')) {
    const auto end = sddl.find(')');
    if (end == std::string_view::npos) {
      return Granted{0, 1336};
    }
    const auto fields = base::Split(sddl.substr(1, end - 1), ';');
    sddl.remove_prefix(end + 1);
    if (fields.size() != 6 || (fields[0] != "A" && fields[0] != "D") || fields[2].empty() ||
        fields[2].size() % 2 != 0) {
      return Granted{0, 1336};
    }
    std::uint32_t rights = 0;
    for (std::size_t i = 0; i < fields[2].size(); i += 2) {
      const std::uint32_t r = rightOf(std::string_view(fields[2]).substr(i, 2));
      if (r == 0) {
        return Granted{0, 1336};
      }
      rights |= r;
    }
    if (!knownSid(fields[5])) {
      return Granted{0, 1337};
    }
    if (std::find(sids.begin(), sids.end(), fields[5]) == sids.end()) {
      continue;
    }
    (fields[0] == "A" ? g.Rights : denied) |= rights;
  }
  if (!sddl.empty() && !sddl.starts_with("S:")) {
    return Granted{0, 1336};
  }
  g.Rights &= ~denied;
  return g;
}

std::unique_ptr<os::ServiceManager> PC::newServiceManager() {
  return std::make_unique<FakeServiceManager>(*this, services_);
}

std::optional<FakeService> PC::Service(std::string_view name) {
  std::lock_guard lock(services_.mu);
  const auto it = services_.services.find(name);
  if (it == services_.services.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<FakeService> PC::Services() {
  std::lock_guard lock(services_.mu);
  std::vector<FakeService> out;
  for (const auto& [name, s] : services_.services) {
    out.push_back(s);
  }
  return out;
}

bool PC::EditService(std::string_view name, const std::function<void(FakeService&)>& f) {
  std::lock_guard lock(services_.mu);
  const auto it = services_.services.find(name);
  if (it == services_.services.end()) {
    return false;
  }
  f(it->second);
  mirror(machine_, it->second);
  return true;
}

void PC::ForgetService(std::string_view name) {
  std::lock_guard lock(services_.mu);
  services_.services.erase(std::string(name));
}

void PC::FailServiceCalls(std::string operation, std::uint32_t code) {
  std::lock_guard lock(services_.mu);
  if (code == 0) {
    services_.failures.erase(operation);
  } else {
    services_.failures.insert_or_assign(std::move(operation), code);
  }
}

void PC::AfterServiceStart(std::function<void(std::string_view name)> f) {
  std::lock_guard lock(services_.mu);
  services_.afterStart = std::move(f);
}

base::Status PC::endProcess(std::uint32_t pid, std::uint32_t exitCode) {
  const auto refused = [pid](std::uint32_t code) {
    std::string_view text = codeText(code);
    text.remove_suffix(1);
    return base::Fail(base::WrapAs(base::Error(code == 5 ? os::ErrAccessDenied : os::ErrNotFound),
                                   fmt::format("open process {}: {} (error {})", pid, text, code)));
  };
  constexpr std::uint32_t kSystemProcess = 4;
  std::lock_guard lock(services_.mu);
  if (pid == kSystemProcess) {
    return refused(5);
  }
  const auto it =
      std::find_if(services_.services.begin(), services_.services.end(),
                   [pid](const auto& e) { return pid != 0 && e.second.ProcessId == pid; });
  if (it == services_.services.end()) {
    return refused(87);
  }
  // A service runs as the local system account; without the debug privilege (which
  // OpenProcess does not turn on by itself) administrators may not end it.
  if (!services_.localSystem) {
    return refused(5);
  }
  FakeService& s = it->second;
  s.State = os::ServiceState::Stopped;
  s.ProcessId = 0;
  s.ExitCode = 1067;  // ERROR_PROCESS_ABORTED: the process ended without telling the manager
  services_.ended.emplace_back(pid, exitCode, s.Name);
  if (s.MarkedForDelete) {
    const std::string name = s.Name;
    services_.services.erase(it);
    unmirror(machine_, name);
  }
  return {};
}

std::vector<PC::Ended> PC::EndedProcesses() {
  std::lock_guard lock(services_.mu);
  std::vector<Ended> out;
  for (const auto& [pid, code, name] : services_.ended) {
    out.push_back(Ended{pid, code, name});
  }
  return out;
}

void PC::RunAsLocalSystem(bool on) {
  asSystem_ = on;
  std::lock_guard lock(services_.mu);
  services_.localSystem = on;
}

void PC::installServices() {
  SetTool("sc", [this](std::span<const std::string> args) {
    if (args.size() != 3 || !same(args[0], "sdset")) {
      return Unknown(fmt::format("sc.exe {}", fmt::join(args, " ")));
    }
    const auto failed = [](std::string_view call, std::uint32_t code) {
      return os::Exit{static_cast<int>(code), fmt::format("[SC] {} FAILED {}:\r\n\r\n{}\r\n\r\n",
                                                          call, code, codeText(code))};
    };
    const Granted parsed = GrantedBy(args[2], {});
    if (parsed.Error != 0) {
      return failed("ConvertStringSecurityDescriptorToSecurityDescriptor", parsed.Error);
    }
    const bool elevated = System().Proc.Elevated();
    std::lock_guard lock(services_.mu);
    const auto it = services_.services.find(args[1]);
    if (it == services_.services.end()) {
      return failed("OpenService", 1060);
    }
    const Granted g = services_.localSystem ? GrantedBy(it->second.SDDL, {"SY", "BA"})
                      : elevated            ? GrantedBy(it->second.SDDL, {"BA", "IU"})
                                            : GrantedBy(it->second.SDDL, {"IU"});
    if ((g.Rights & kWriteDac) == 0) {
      return failed("OpenService", 5);
    }
    it->second.SDDL = args[2];
    return os::Exit{0, "[SC] SetServiceObjectSecurity SUCCESS\r\n"};
  });
}

}  // namespace hushgate::fakewin
