#include "fakewin/pc.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "fakewin/files.h"
#include "fakewin/firewall.h"
#include "fakewin/internal.h"
#include "os/errors.h"
#include "os/resolver.h"

namespace hushgate::fakewin {

namespace fs = std::filesystem;

namespace {

// The stock hosts file of a fresh Windows.
constexpr std::string_view kStockHosts =
    "# Copyright (c) 1993-2009 Microsoft Corp.\r\n"
    "#\r\n"
    "# This is a sample HOSTS file used by Microsoft TCP/IP for Windows.\r\n"
    "#\r\n"
    "# localhost name resolution is handled within DNS itself.\r\n"
    "#\t127.0.0.1       localhost\r\n"
    "#\t::1             localhost\r\n";

// The file name, lower case, without ".exe".
std::string toolName(std::string_view tool) {
  const auto slash = tool.find_last_of("/\\");
  std::string t =
      base::ToLowerASCII(slash == std::string_view::npos ? tool : tool.substr(slash + 1));
  if (t.ends_with(".exe")) {
    t.resize(t.size() - 4);
  }
  return t;
}

// Where a tool lies under the System folder; any other is "<name>.exe" right in it.
std::string toolPlace(std::string_view name) {
  if (name == "powershell") {
    return (fs::path("WindowsPowerShell") / "v1.0" / "powershell.exe").string();
  }
  return std::string(name) + ".exe";
}

enum class Grant { Ok, BadForm, NoSuchAccount };

// A "/grant" argument as icacls reads it: "<account>:<inheritance flags><rights>", the account
// a "*S-1-..." SID (or a well-known name), the flags any of (OI) (CI) (IO) (NP) (I), the
// rights one simple right (N F M RX R W D) or a parenthesised list of specific ones.
Grant checkGrant(std::string_view arg) {
  const auto colon = arg.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Grant::BadForm;
  }
  std::string_view account = arg.substr(0, colon);
  std::string_view perm = arg.substr(colon + 1);
  constexpr std::string_view flags[] = {"(OI)", "(CI)", "(IO)", "(NP)", "(I)"};
  for (bool more = true; more;) {
    more = false;
    for (std::string_view f : flags) {
      if (perm.starts_with(f)) {
        perm.remove_prefix(f.size());
        more = true;
      }
    }
  }
  constexpr std::string_view simple[] = {"N", "F", "M", "RX", "R", "W", "D"};
  constexpr std::string_view specific[] = {"DE",  "RC",  "WDAC", "WO", "S",  "AS", "MA",
                                           "GR",  "GW",  "GE",   "GA", "RD", "WD", "AD",
                                           "REA", "WEA", "X",    "DC", "RA", "WA"};
  bool rights = std::find(std::begin(simple), std::end(simple), perm) != std::end(simple);
  if (!rights && perm.size() > 2 && perm.front() == '(' && perm.back() == ')') {
    rights = true;
    for (const std::string& r : base::Split(perm.substr(1, perm.size() - 2), ',')) {
      rights =
          rights && std::find(std::begin(specific), std::end(specific), r) != std::end(specific);
    }
  }
  if (!rights) {
    return Grant::BadForm;
  }
  if (account.starts_with('*')) {
    account.remove_prefix(1);
    const auto parts = base::Split(account, '-');
    bool sid = parts.size() >= 3 && parts[0] == "S" && parts[1] == "1";
    for (std::size_t i = 1; sid && i < parts.size(); ++i) {
      sid = !parts[i].empty() && parts[i].size() <= 10 &&
            parts[i].find_first_not_of("0123456789") == std::string::npos;
    }
    return sid ? Grant::Ok : Grant::NoSuchAccount;
  }
  for (std::string_view known : {"SYSTEM", "Administrators", "Users"}) {
    if (base::ToLowerASCII(account) == base::ToLowerASCII(known)) {
      return Grant::Ok;
    }
  }
  return Grant::NoSuchAccount;
}

// A tool's output as the product reads it on Windows: written to the pipe in the OEM code page
// (437 here) and converted back, so a character outside that code page arrives as "?".
std::string throughOEM(std::string_view utf8) {
  iconv_t cd = iconv_open("CP437", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "simulated Windows: no CP437 converter";
    return std::string(utf8);
  }
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t len = lead < 0x80    ? 1
                            : lead >= 0xF0 ? 4
                            : lead >= 0xE0 ? 3
                            : lead >= 0xC0 ? 2
                                           : 1;
    std::string ch(utf8.substr(i, len));
    i += len;
    if (len == 1 && lead < 0x80) {
      out += ch;
      continue;
    }
    char buf[8];
    char* in = ch.data();
    std::size_t inLeft = ch.size();
    char* o = buf;
    std::size_t outLeft = sizeof buf;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const bool fits = iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<std::size_t>(-1);
    out += fits ? ch : std::string("?");
  }
  iconv_close(cd);
  return out;
}

}  // namespace

os::Exit Unknown(std::string_view what) {
  ADD_FAILURE() << "simulated Windows: unknown invocation: " << what;
  return os::Exit{1, fmt::format("fakewin: unknown invocation: {}\r\n", what)};
}

// No network in the simulated Windows: every request fails to connect.
class NoNetwork final : public os::HttpClient {
 public:
  base::Result<os::HttpResponse> Do(const os::HttpRequest& request,
                                    std::stop_token) const override {
    return base::Fail(base::WrapAs(
        base::Error(os::ErrHttpConnect),
        fmt::format("{} {}: no network in the simulated Windows", request.Method, request.URL)));
  }
};

struct PC::Impl {
  class Runner final : public os::Runner {
   public:
    explicit Runner(PC& pc) : pc_(pc) {}
    base::Result<os::Exit> Run(std::string_view tool, std::span<const std::string> args,
                               base::Duration limit) override {
      return pc_.dispatch(tool, args, limit);
    }
    base::Status Start(std::string_view tool, std::string_view commandLine) override {
      return pc_.startDetached(tool, commandLine);
    }
    std::string SystemDir() override { return pc_.SystemDir(); }

   private:
    PC& pc_;
  };

  class Process final : public os::Process {
   public:
    Process(PC& pc, Impl& impl) : pc_(pc), impl_(impl) {}
    bool Elevated() override {
      std::lock_guard lock(impl_.mu);
      return impl_.elevated;
    }
    std::string Env(std::string_view name) override {
      std::lock_guard lock(impl_.mu);
      for (const auto& [k, v] : impl_.env) {
        if (base::ToLowerASCII(k) == base::ToLowerASCII(name)) {
          return v;
        }
      }
      return {};
    }
    base::Result<std::string> ExePath() override {
      std::lock_guard lock(impl_.mu);
      return impl_.exePath;
    }
    base::Result<int> RunElevated(std::span<const std::string> args) override {
      std::function<base::Result<int>(std::span<const std::string>)> f;
      {
        std::lock_guard lock(impl_.mu);
        impl_.elevatedRuns.emplace_back(args.begin(), args.end());
        f = impl_.onElevated;
      }
      return f ? f(args) : base::Result<int>(0);
    }
    base::Status StartElevated(std::span<const std::string> args) override {
      auto code = RunElevated(args);
      if (!code) {
        return std::unexpected(std::move(code.error()));
      }
      return {};
    }
    base::Status End(std::uint32_t pid, std::uint32_t exitCode) override {
      return pc_.endProcess(pid, exitCode);
    }

   private:
    PC& pc_;
    Impl& impl_;
  };

  class Resolver final : public os::Resolver {
   public:
    explicit Resolver(Impl& impl) : impl_(impl) {}
    base::Result<std::vector<std::string>> Lookup(std::string_view name,
                                                  std::chrono::milliseconds) override {
      std::lock_guard lock(impl_.mu);
      const auto it = impl_.names.find(base::ToLowerASCII(name));
      if (it == impl_.names.end() || it->second.empty()) {
        return base::Fail(base::WrapAs(base::Error(os::ErrNameNotFound),
                                       fmt::format("look up {}: no such host", name)));
      }
      return it->second;
    }

   private:
    Impl& impl_;
  };

  explicit Impl(PC& owner)
      : pc(owner),
        runner(owner),
        process(owner, *this),
        resolver(*this),
        files(fakewin::NewFiles(fileTable)) {
    // A lock wait beyond a moment is modelled as a hanging tool is: the PC clock moves on.
    fileTable.OnLockWait([this](base::Duration rest) {
      std::lock_guard lock(mu);
      now = now.Add(rest);
      ++lockTimeOuts;
    });
    fileTable.OnChange([this](std::string_view op, const std::string& path) {
      pc.Step(fmt::format("{} {}", op, path));
    });
    fileTable.OnOpen([this](const std::string& folder) { return pc.MayOpen(folder); });
  }

  PC& pc;
  Runner runner;
  Process process;
  Resolver resolver;
  FileTable fileTable;
  std::unique_ptr<os::Files> files;

  std::mutex mu;
  std::map<std::string, std::string> env;                 // guarded by mu
  bool elevated = false;                                  // guarded by mu
  base::Time now = base::Time::Unix(1'790'000'000);       // guarded by mu
  std::map<std::string, std::vector<std::string>> names;  // guarded by mu
  std::vector<Adapter> adapters;                          // guarded by mu
  std::set<std::string, CaseLess> failDNS;                // guarded by mu
  std::map<std::string, Tool> tools;                      // guarded by mu
  std::vector<ScriptForm> forms;                          // guarded by mu
  std::vector<std::string> commands;                      // guarded by mu
  std::vector<std::vector<std::string>> argvs;            // guarded by mu
  std::vector<Launch> launches;                           // guarded by mu
  std::vector<Detached> detached;                         // guarded by mu
  std::set<std::string> hung;                             // guarded by mu
  int timedOut = 0;                                       // guarded by mu
  int lockTimeOuts = 0;                                   // guarded by mu
  // Folders whose access list was set (icacls), by normalised path.
  std::map<std::string, FolderACL> acls;  // guarded by mu
  int killAt = 0;                         // guarded by mu
  bool watchSystem = false;               // guarded by mu
  std::vector<std::string> steps;         // guarded by mu
  std::function<void()> afterListing;     // guarded by mu
  int flushes = 0;                        // guarded by mu
  std::string exePath;                    // guarded by mu
  // guarded by mu
  std::function<std::unique_ptr<os::HttpClient>(os::HttpOptions)> network;
  std::vector<std::vector<std::string>> elevatedRuns;  // guarded by mu
  // guarded by mu
  std::function<base::Result<int>(std::span<const std::string>)> onElevated;
};

PC::PC()
    : impl_(std::make_unique<Impl>(*this)),
      root_([] {
        static std::atomic<int> seq{0};
        fs::path p = fs::temp_directory_path() /
                     fmt::format("hushgate-fakewin-{}-{}", ::getpid(), seq.fetch_add(1));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
      }()),
      serviceManager_(newServiceManager()),
      sys_{.Run = impl_->runner,
           .Reg = machine_.Reg(),
           .Proc = impl_->process,
           .Resolve = impl_->resolver,
           .FS = *impl_->files,
           .NewHttp = [this](os::HttpOptions o) -> std::unique_ptr<os::HttpClient> {
             std::function<std::unique_ptr<os::HttpClient>(os::HttpOptions)> net;
             {
               std::lock_guard lock(impl_->mu);
               net = impl_->network;
             }
             if (net) {
               return net(std::move(o));
             }
             return std::make_unique<NoNetwork>();
           },
           .Now = [this] { return Now(); },
           .Services = *serviceManager_} {
  fs::create_directories(root_ / "Windows" / "System32" / "drivers" / "etc");
  fs::create_directories(root_ / "Program Files");
  fs::create_directories(root_ / "ProgramData");
  WriteFile(HostsFile(), kStockHosts);
  SetEnv("SystemRoot", (root_ / "Windows").string());
  SetEnv("ProgramFiles", (root_ / "Program Files").string());
  SetEnv("ProgramData", (root_ / "ProgramData").string());
  SetExePath((root_ / "Setup" / "HushgateService.exe").string());
  WriteFile(root_ / "Setup" / "HushgateService.exe", "MZ the service program of the tests");
  machine_.WithRegistry([](RegKey& hklm) {
    RegKey* k = &hklm;
    for (const std::string& part : keyParts(TcpipInterfaces)) {
      if (part == "Interfaces") {
        // Where Windows keeps the hosts file's folder (with this machine's separators).
        k->Values["DataBasePath"] = std::string("%SystemRoot%/System32/drivers/etc");
      }
      k = &k->Subkeys[part];
    }
    k = &hklm;
    for (const std::string& part : keyParts(Tcpip6Interfaces)) {
      k = &k->Subkeys[part];
    }
    return 0;
  });
  installTools();
  installDNSClient();
  installTaskScheduler();
  installServices();
  machine_.OnChange([this](std::string_view op, std::string_view object) {
    Step(fmt::format("{} {}", op, object));
  });
  installEntries();
}

PC::~PC() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path PC::HostsFile() const {
  return root_ / "Windows" / "System32" / "drivers" / "etc" / "hosts";
}

std::string PC::ReadFile(const fs::path& p) const {
  // istream::read, unlike istreambuf_iterator, does not throw when `p` is a folder.
  std::ifstream in(p, std::ios::binary);
  std::string out;
  char buf[16 * 1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return out;
}

void PC::WriteFile(const fs::path& p, std::string_view text) const {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void PC::SetEnv(std::string name, std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->env[std::move(name)] = std::move(value);
}

void PC::AddStockKeys() {
  for (std::string_view key :
       {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
        "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tree",
        "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tasks",
        "SOFTWARE\\Policies\\Microsoft\\Windows NT"}) {
    EXPECT_TRUE(System().Reg.CreateKey(key)) << key;
  }
}

void PC::SetElevated(bool elevated) {
  std::lock_guard lock(impl_->mu);
  impl_->elevated = elevated;
}

std::string PC::ExePath() {
  std::lock_guard lock(impl_->mu);
  return impl_->exePath;
}

void PC::SetExePath(std::string path) {
  std::lock_guard lock(impl_->mu);
  impl_->exePath = std::move(path);
}

void PC::OnRunElevated(std::function<base::Result<int>(std::span<const std::string>)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->onElevated = std::move(f);
}

std::vector<std::vector<std::string>> PC::ElevatedRuns() {
  std::lock_guard lock(impl_->mu);
  return impl_->elevatedRuns;
}

void PC::SetNow(base::Time t) {
  std::lock_guard lock(impl_->mu);
  impl_->now = t;
}

void PC::Advance(base::Duration d) {
  std::lock_guard lock(impl_->mu);
  impl_->now = impl_->now.Add(d);
}

base::Time PC::Now() {
  std::lock_guard lock(impl_->mu);
  return impl_->now;
}

void PC::FailWrites(const fs::path& path, int times, base::Error err) {
  impl_->fileTable.FailWrites(path.string(), times, std::move(err));
}

int PC::Writes(const fs::path& path) {
  return impl_->fileTable.Writes(path.string());
}

void PC::SetNetwork(std::function<std::unique_ptr<os::HttpClient>(os::HttpOptions)> clients) {
  std::lock_guard lock(impl_->mu);
  impl_->network = std::move(clients);
}

void PC::SetRunning(const fs::path& program, bool running) {
  impl_->fileTable.SetRunning(program.string(), running);
}

bool PC::Running(const fs::path& program) {
  return impl_->fileTable.Running(program.string());
}

void PC::HoldOpen(const fs::path& path, bool held) {
  impl_->fileTable.SetHeld(path.string(), held);
}

void PC::SetName(std::string name, std::vector<std::string> addresses) {
  std::lock_guard lock(impl_->mu);
  impl_->names[base::ToLowerASCII(name)] = std::move(addresses);
}

std::uint32_t PC::AddAdapter(Adapter a) {
  const std::string guid = a.InterfaceGuid;
  std::uint32_t index = 0;
  {
    std::lock_guard lock(impl_->mu);
    if (a.InterfaceIndex == 0) {
      for (const Adapter& other : impl_->adapters) {
        a.InterfaceIndex = std::max(a.InterfaceIndex, other.InterfaceIndex);
      }
      a.InterfaceIndex = std::max<std::uint32_t>(a.InterfaceIndex + 1, 3);
    }
    index = a.InterfaceIndex;
    impl_->adapters.push_back(std::move(a));
  }
  if (guid.empty()) {
    return index;
  }
  machine_.WithRegistry([&](RegKey& hklm) {
    findKey(hklm, TcpipInterfaces)->Subkeys[guid];
    findKey(hklm, Tcpip6Interfaces)->Subkeys[guid];
    return 0;
  });
  return index;
}

void PC::RemoveAdapter(std::string_view guid) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->adapters, [&](const Adapter& a) { return a.InterfaceGuid == guid; });
}

void PC::SetAdapterStatus(std::string_view guid, std::string status) {
  std::lock_guard lock(impl_->mu);
  for (Adapter& a : impl_->adapters) {
    if (a.InterfaceGuid == guid) {
      a.Status = status;
    }
  }
}

void PC::SetIPInterface(std::string_view guid, bool ip) {
  std::lock_guard lock(impl_->mu);
  for (Adapter& a : impl_->adapters) {
    if (a.InterfaceGuid == guid) {
      a.IPInterface = ip;
    }
  }
}

void PC::AfterListing(std::function<void()> f) {
  std::lock_guard lock(impl_->mu);
  impl_->afterListing = std::move(f);
}

void PC::listed() {
  std::function<void()> f;
  {
    std::lock_guard lock(impl_->mu);
    f = impl_->afterListing;
  }
  if (f) {
    f();
  }
}

std::vector<Adapter> PC::Adapters() {
  std::lock_guard lock(impl_->mu);
  return impl_->adapters;
}

namespace {

void setRegString(Machine& m, std::string_view base, std::string_view guid, std::string_view name,
                  std::string value) {
  m.WithRegistry([&](RegKey& hklm) {
    RegKey& k = findKey(hklm, base)->Subkeys[std::string(guid)];
    k.Values.insert_or_assign(std::string(name), std::move(value));
    return 0;
  });
}

std::string regString(Machine& m, std::string_view base, std::string_view guid,
                      std::string_view name) {
  auto v = m.Value(fmt::format("{}\\{}", base, guid), name);
  if (!v) {
    return {};
  }
  const auto* s = std::get_if<std::string>(&*v);
  return s != nullptr ? *s : std::string();
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || base::IsSpace(c)) {
      if (!cur.empty()) {
        out.push_back(std::move(cur));
      }
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) {
    out.push_back(std::move(cur));
  }
  return out;
}

}  // namespace

void PC::SetStaticDNS(std::string_view guid, bool v6, const std::vector<std::string>& servers) {
  setRegString(machine_, v6 ? Tcpip6Interfaces : TcpipInterfaces, guid, "NameServer",
               fmt::format("{}", fmt::join(servers, ",")));
}

std::vector<std::string> PC::StaticDNS(std::string_view guid, bool v6) {
  return splitList(
      regString(machine_, v6 ? Tcpip6Interfaces : TcpipInterfaces, guid, "NameServer"));
}

void PC::SetDHCPDNS(std::string_view guid, const std::vector<std::string>& servers,
                    std::string ip) {
  setRegString(machine_, TcpipInterfaces, guid, "DhcpNameServer",
               fmt::format("{}", fmt::join(servers, " ")));
  setRegString(machine_, TcpipInterfaces, guid, "DhcpIPAddress", std::move(ip));
}

void PC::FailDNSFor(std::string alias) {
  std::lock_guard lock(impl_->mu);
  impl_->failDNS.insert(std::move(alias));
}

bool PC::dnsFails(std::string_view alias) {
  std::lock_guard lock(impl_->mu);
  return impl_->failDNS.contains(alias);
}

void PC::SetTool(std::string name, Tool tool) {
  std::lock_guard lock(impl_->mu);
  impl_->tools[std::move(name)] = std::move(tool);
}

Tool PC::ToolOf(std::string_view name) {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->tools.find(std::string(name));
  return it == impl_->tools.end() ? Tool() : it->second;
}

void PC::AddScriptForm(ScriptForm form) {
  std::lock_guard lock(impl_->mu);
  impl_->forms.push_back(std::move(form));
}

std::vector<std::string> PC::Commands() {
  std::lock_guard lock(impl_->mu);
  return impl_->commands;
}

std::vector<std::vector<std::string>> PC::CommandsOf(std::string_view tool) {
  std::lock_guard lock(impl_->mu);
  std::vector<std::vector<std::string>> out;
  for (const auto& argv : impl_->argvs) {
    if (toolName(argv.front()) == toolName(tool)) {
      out.emplace_back(argv.begin() + 1, argv.end());
    }
  }
  return out;
}

void PC::ClearCommands() {
  std::lock_guard lock(impl_->mu);
  impl_->commands.clear();
  impl_->argvs.clear();
}

int PC::Flushes() {
  std::lock_guard lock(impl_->mu);
  return impl_->flushes;
}

std::string PC::SystemDir() const {
  return (root_ / "Windows" / "System32").string();
}

void PC::Hang(std::string name) {
  std::lock_guard lock(impl_->mu);
  impl_->hung.insert(std::move(name));
}

int PC::TimedOut() {
  std::lock_guard lock(impl_->mu);
  return impl_->timedOut;
}

bool PC::MayOpen(const std::string& folder) {
  if (asSystem_) {
    return true;  // every access list the product writes keeps the local system account
  }
  std::error_code ec;
  const bool exists = fs::is_directory(folder, ec);
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->acls.find(fs::path(folder).lexically_normal().string());
  if (it != impl_->acls.end() && !exists) {
    impl_->acls.erase(it);  // a folder deleted takes its access list with it
    return true;
  }
  if (it == impl_->acls.end() || !it->second.Protected) {
    return true;  // inherited: administrators have full control under Program Files and ProgramData
  }
  const auto admins = it->second.Grants.find("*S-1-5-32-544");
  return admins != it->second.Grants.end() && !admins->second.ends_with("N");
}

std::optional<FolderACL> PC::ACL(const std::filesystem::path& folder) {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->acls.find(folder.lexically_normal().string());
  if (it == impl_->acls.end()) {
    return std::nullopt;
  }
  return it->second;
}

void PC::KillAt(int n, bool system) {
  std::lock_guard lock(impl_->mu);
  impl_->steps.clear();
  impl_->watchSystem = system;
  impl_->killAt = n;
}

std::vector<std::string> PC::Steps() {
  std::lock_guard lock(impl_->mu);
  return impl_->steps;
}

void PC::Step(std::string what) {
  std::lock_guard lock(impl_->mu);
  if (asSystem_ != impl_->watchSystem) {
    return;  // another process's
  }
  impl_->steps.push_back(what);
  if (impl_->killAt != 0 && static_cast<int>(impl_->steps.size()) == impl_->killAt) {
    impl_->killAt = 0;
    throw Killed{std::move(what)};
  }
}

int PC::LockTimeOuts() {
  std::lock_guard lock(impl_->mu);
  return impl_->lockTimeOuts;
}

std::vector<Launch> PC::Launches() {
  std::lock_guard lock(impl_->mu);
  return impl_->launches;
}

base::Status PC::startDetached(std::string_view tool, std::string_view commandLine) {
  const std::string name = toolName(tool);
  const std::string place = (fs::path(SystemDir()) / toolPlace(name)).string();
  if (base::ToLowerASCII(tool) != base::ToLowerASCII(place)) {
    if (tool.find_first_of("/\\") == std::string_view::npos) {
      ADD_FAILURE() << "simulated Windows: " << tool << " started by bare name";
    }
    return base::Fail(base::WrapAs(
        base::Error(os::ErrNotFound),
        fmt::format("start {}: The system cannot find the file specified. (error 2)", tool)));
  }
  std::lock_guard lock(impl_->mu);
  impl_->detached.push_back({std::string(tool), std::string(commandLine)});
  return {};
}

std::vector<Detached> PC::DetachedStarts() {
  std::lock_guard lock(impl_->mu);
  return impl_->detached;
}

void PC::FinishDetached() {
  std::vector<Detached> started;
  {
    std::lock_guard lock(impl_->mu);
    started.swap(impl_->detached);
  }
  constexpr std::string_view rmdir = "rmdir /s /q \"";
  for (const Detached& d : started) {
    if (toolName(d.Path) != "cmd") {
      ADD_FAILURE() << "simulated Windows: no model for the detached start of " << d.Path;
      continue;
    }
    for (std::size_t at = d.CommandLine.find(rmdir); at != std::string::npos;
         at = d.CommandLine.find(rmdir, at + 1)) {
      const std::size_t from = at + rmdir.size();
      const std::size_t to = d.CommandLine.find('"', from);
      if (to == std::string::npos) {
        ADD_FAILURE() << "simulated Windows: unclosed quote in " << d.CommandLine;
        break;
      }
      const fs::path dir = fs::path(d.CommandLine.substr(from, to - from)).lexically_normal();
      const auto rel = dir.lexically_relative(root_);
      if (rel.empty() || *rel.begin() == "..") {
        ADD_FAILURE() << "simulated Windows: rmdir outside the simulated PC: " << dir;
        continue;
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
}

base::Result<os::Exit> PC::dispatch(std::string_view tool, std::span<const std::string> args,
                                    base::Duration limit) {
  const std::string name = toolName(tool);
  Step(fmt::format("{}.exe {}", name, args.empty() ? std::string() : args.front()));
  Tool handler;
  bool hangs = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->launches.push_back({std::string(tool), limit});
    impl_->commands.push_back(fmt::format("{}.exe {}", name, fmt::join(args, " ")));
    std::vector<std::string> argv = {std::string(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    impl_->argvs.push_back(std::move(argv));
    const auto it = impl_->tools.find(name);
    if (it != impl_->tools.end()) {
      handler = it->second;
    }
    hangs = impl_->hung.contains(name);
  }
  if (tool.find_first_of("/\\") == std::string_view::npos) {
    ADD_FAILURE() << "simulated Windows: " << tool
                  << " started by bare name; CreateProcess would look in the program's folder "
                     "and the current folder before the System folder";
  }
  if (limit <= base::Duration::zero()) {
    ADD_FAILURE() << "simulated Windows: " << tool << " started without a time limit";
  }
  const std::string place = (fs::path(SystemDir()) / toolPlace(name)).string();
  // A program installed outside the System folder (the Defender scanner) is found where its
  // file lies under the root.
  std::error_code ec;
  const bool outside = fs::path(tool).is_absolute() &&
                       !base::ToLowerASCII(tool).starts_with(base::ToLowerASCII(SystemDir())) &&
                       fs::is_regular_file(fs::path(tool), ec);
  if (base::ToLowerASCII(tool) != base::ToLowerASCII(place) && !outside) {
    return base::Fail(base::WrapAs(
        base::Error(os::ErrNotFound),
        fmt::format("start {}: The system cannot find the file specified. (error 2)", tool)));
  }
  if (hangs) {
    Advance(limit);
    std::lock_guard lock(impl_->mu);
    ++impl_->timedOut;
    return base::Fail(
        base::WrapAs(base::Error(os::ErrTimedOut),
                     fmt::format("run {}: ended after {}, with every process it started", tool,
                                 base::FormatDuration(limit))));
  }
  if (!handler) {
    return Unknown(fmt::format("tool {} {}", tool, fmt::join(args, " ")));
  }
  os::Exit exit = handler(args);  // without the lock: handlers use the PC's own accessors
  exit.Output = throughOEM(exit.Output);
  return exit;
}

os::Exit PC::powershell(std::span<const std::string> args) {
  const std::vector<std::string> fixed = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                          "Bypass", "-Command"};
  if (args.size() != fixed.size() + 1 || !std::equal(fixed.begin(), fixed.end(), args.begin())) {
    return Unknown(fmt::format("powershell.exe {}", fmt::join(args, " ")));
  }
  std::vector<ScriptForm> forms;
  {
    std::lock_guard lock(impl_->mu);
    forms = impl_->forms;
  }
  for (const ScriptForm& form : forms) {
    if (auto exit = form(args.back())) {
      return *exit;
    }
  }
  return Unknown(fmt::format("powershell script: {}", args.back()));
}

void PC::installTools() {
  SetTool("powershell", [this](std::span<const std::string> args) { return powershell(args); });
  SetTool("ipconfig", [this](std::span<const std::string> args) {
    if (args.size() != 1 || args[0] != "/flushdns") {
      return Unknown(fmt::format("ipconfig.exe {}", fmt::join(args, " ")));
    }
    {
      std::lock_guard lock(impl_->mu);
      ++impl_->flushes;
    }
    return os::Exit{0,
                    "\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver "
                    "Cache.\r\n"};
  });
  InstallFirewall(*this);
  // No window program runs in the simulation: there is never anything to end.
  SetTool("taskkill", [](std::span<const std::string> args) {
    if (args.size() != 3 || args[0] != "/F" || args[1] != "/IM") {
      return Unknown(fmt::format("taskkill.exe {}", fmt::join(args, " ")));
    }
    return os::Exit{128, fmt::format("ERROR: The process \"{}\" not found.\r\n", args[2])};
  });
  // A folder's access list as Get-Acl's Sddl gives it, from what icacls set.
  AddScriptForm([this](std::string_view script) -> std::optional<os::Exit> {
    constexpr std::string_view head = "(Get-Acl -LiteralPath '";
    constexpr std::string_view tail = "').Sddl";
    if (!script.starts_with(head) || !script.ends_with(tail)) {
      return std::nullopt;
    }
    std::string dir(script.substr(head.size(), script.size() - head.size() - tail.size()));
    for (std::size_t at = dir.find("''"); at != std::string::npos; at = dir.find("''", at + 1)) {
      dir.erase(at, 1);
    }
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      return os::Exit{1, fmt::format("Get-Acl : Cannot find path '{}' because it does not "
                                     "exist.\r\n",
                                     dir)};
    }
    const std::optional<FolderACL> acl = ACL(dir);
    if (!acl || !acl->Protected) {
      // Inherited from Program Files or ProgramData.
      return os::Exit{0,
                      "O:BAG:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)"
                      "\r\n"};
    }
    std::string out = "O:BAG:SYD:PAI";
    for (const auto& [account, perm] : acl->Grants) {
      const std::string sid = account.starts_with('*') ? account.substr(1) : account;
      const std::string trustee = sid == "S-1-5-18"       ? "SY"
                                  : sid == "S-1-5-32-544" ? "BA"
                                  : sid == "S-1-5-32-545" ? "BU"
                                                          : sid;
      std::string rights = perm;
      std::string flags;
      for (std::string_view f : {"(OI)", "(CI)"}) {
        if (rights.starts_with(f)) {
          flags += f.substr(1, 2);
          rights.erase(0, f.size());
        }
      }
      rights = rights == "F"    ? "FA"
               : rights == "RX" ? "0x1200a9"
               : rights == "M"  ? "0x1301bf"
                                : rights;
      if (rights != "N") {
        out += fmt::format("(A;{};{};;;{})", flags, rights, trustee);
      }
    }
    return os::Exit{0, out + "\r\n"};
  });
  SetTool("icacls", [this](std::span<const std::string> args) {
    if (args.empty()) {
      return Unknown("icacls.exe");
    }
    const bool reset = args.size() == 5 && args[1] == "/reset" && args[2] == "/t" &&
                       args[3] == "/c" && args[4] == "/q";
    // Grants, with or without removing the inherited entries first.
    const std::size_t first = args.size() > 1 && args[1] == "/inheritance:r" ? 2 : 1;
    const bool grants = args.size() >= first + 2 && (args.size() - first) % 2 == 0 && [&] {
      for (std::size_t i = first; i < args.size(); i += 2) {
        if (args[i] != "/grant:r") {
          return false;
        }
      }
      return true;
    }();
    if (!reset && !grants) {
      return Unknown(fmt::format("icacls.exe {}", fmt::join(args, " ")));
    }
    for (std::size_t i = first + 1; grants && i < args.size(); i += 2) {
      switch (checkGrant(args[i])) {
        case Grant::Ok:
          break;
        case Grant::BadForm:
          return os::Exit{87, fmt::format("Invalid parameter \"{}\"\r\n", args[i])};
        case Grant::NoSuchAccount:
          return os::Exit{
              1332, fmt::format("{}: No mapping between account names and security IDs was "
                                "done.\r\nSuccessfully processed 0 files; Failed processing 1 "
                                "files\r\n",
                                args[i].substr(0, args[i].rfind(':')))};
      }
    }
    std::error_code ec;
    if (!fs::exists(args[0], ec)) {
      return os::Exit{2, fmt::format("{}: The system cannot find the file specified.\r\n"
                                     "Successfully processed 0 files; Failed processing 1 "
                                     "files\r\n",
                                     args[0])};
    }
    // What the folder's access list becomes (the caller, as the folder's owner, may always
    // change it).
    std::lock_guard lock(impl_->mu);
    const std::string dir = fs::path(args[0]).lexically_normal().string();
    if (reset) {
      std::erase_if(impl_->acls, [&dir](const auto& e) {
        return e.first == dir ||
               e.first.starts_with(dir + std::string(1, fs::path::preferred_separator));
      });
    } else {
      FolderACL& acl = impl_->acls[dir];
      acl.Protected = acl.Protected || first == 2;
      for (std::size_t i = first + 1; i < args.size(); i += 2) {
        const std::string& g = args[i];
        acl.Grants[g.substr(0, g.rfind(':'))] = g.substr(g.rfind(':') + 1);
      }
    }
    return os::Exit{0, "Successfully processed 1 files; Failed processing 0 files\r\n"};
  });
}

}  // namespace hushgate::fakewin
