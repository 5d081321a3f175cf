// The simulated Windows PC: the registry Machine plus network adapters, a file system under a
// temporary root (with the Windows folder and its hosts file), the process's environment and
// elevation, a name resolver, and a command interpreter for exactly the tool invocations the
// product makes. Its System() is what product code takes as `os::System&`.
//
// The command interpreter applies each known invocation to the machine and prints what the
// real tool prints where the product reads it. Any invocation it does not know fails the
// running test (a changed script is noticed) and exits with code 1. Tools live in the System
// folder (SystemDir) and are found only by their full path there: a bare name fails the test,
// as does a run without a time limit. A tool told to Hang runs until its limit: the PC clock
// moves on by the limit and the run ends with os::ErrTimedOut. It grows by tools
// (SetTool) and PowerShell script forms (AddScriptForm); later parts of the simulation
// (firewall, services, tasks) register theirs the same way.
//
// Adapters keep their DNS settings where Windows does: the values "NameServer",
// "DhcpNameServer" and "DhcpIPAddress" of the Tcpip interface key named by the adapter's GUID,
// and "NameServer" of the Tcpip6 one.
//
// A test builds the machine it needs and runs product code on pc.System():
//
//   fakewin::PC pc;                                   // fresh root, hosts file, empty registry
//   pc.AddAdapter({.Name = "Wi-Fi", .InterfaceGuid = "{...}", .InterfaceDescription = "NIC"});
//   pc.SetDHCPDNS("{...}", {"192.168.1.1"});
//   winsys::DNSPasses passes;
//   state::Settings s;
//   ASSERT_TRUE(winsys::pointDNSAtUs(pc.System(), passes, s));
//   EXPECT_EQ(pc.StaticDNS("{...}", false), (Strings{"127.0.0.1", "1.1.1.3", "1.0.0.3"}));
//   pc.Advance(std::chrono::minutes(6));              // the PC clock System().Now reads
//
// A PC is safe for concurrent use; its System and interfaces borrow it and must not outlive
// it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fakewin/machine.h"
#include "fakewin/services.h"
#include "fakewin/tasks.h"
#include "os/system.h"

namespace hushgate::fakewin {

inline constexpr std::string_view TcpipInterfaces =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
inline constexpr std::string_view Tcpip6Interfaces =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces";

struct Adapter {
  std::string Name;  // interface alias
  std::string InterfaceGuid;
  std::string InterfaceDescription;
  bool HardwareInterface = true;
  std::string Status = "Up";
  bool IPv6 = true;  // false: setting IPv6 servers fails, as with IPv6 unbound
  // The interface index; AddAdapter gives the next free one when 0.
  std::uint32_t InterfaceIndex = 0;
  // false: listed, but without an IP interface (disabled, or bound to a Hyper-V external
  // switch), so the DNS client cmdlets find no object for it.
  bool IPInterface = true;
};

// A firewall rule of the firewall's registry store (fakewin/firewall.h): its name and its
// other fields by key, a field that repeats (RA4, RPort) as its values joined by ",".
struct FirewallRule {
  std::string Name;
  std::map<std::string, std::string> Props;
};

// A folder's access list as icacls left it: protected (no inherited entries) or not, and the
// entries granted, by account ("*S-1-5-18") to rights ("(OI)(CI)F").
struct FolderACL {
  bool Protected = false;
  std::map<std::string, std::string> Grants;
  friend bool operator==(const FolderACL&, const FolderACL&) = default;
};

// One start of a tool: its path as given and its time limit.
struct Launch {
  std::string Path;
  base::Duration Limit{};
};

// One program started to run on by itself (os::Runner::Start).
struct Detached {
  std::string Path;
  std::string CommandLine;
};

// One tool: the arguments after the tool name in, what it printed and its exit code out.
using Tool = std::function<os::Exit(std::span<const std::string> args)>;
// One PowerShell script form: the result when `script` is of this form, else nothing.
using ScriptForm = std::function<std::optional<os::Exit>(std::string_view script)>;

class PC {
 public:
  // Makes the temporary root with "Windows\System32\drivers\etc\hosts" (the stock file),
  // "Program Files" and "ProgramData", and sets SystemRoot, ProgramFiles and ProgramData to
  // them. Not elevated until SetElevated.
  PC();
  ~PC();  // removes the root
  PC(const PC&) = delete;
  PC& operator=(const PC&) = delete;

  os::System& System() { return sys_; }
  Machine& M() { return machine_; }
  const std::filesystem::path& Root() const { return root_; }
  // Creates the registry keys an installed Windows always has that the product writes under
  // (uninstall entries, the task cache, the Windows NT policies).
  void AddStockKeys();

  // The hosts file's path and text.
  std::filesystem::path HostsFile() const;
  std::string ReadFile(const std::filesystem::path& p) const;
  void WriteFile(const std::filesystem::path& p, std::string_view text) const;

  // Process.
  void SetEnv(std::string name, std::string value);
  void SetElevated(bool elevated);
  // The running program's file that System().Proc.ExePath reports: by default
  // "<root>\Setup\HushgateService.exe", which the PC writes at its start.
  std::string ExePath();
  void SetExePath(std::string path);
  // What RunElevated answers (its arguments in; StartElevated succeeds when it gives a code);
  // by default exit code 0. Each run's arguments are recorded.
  void OnRunElevated(std::function<base::Result<int>(std::span<const std::string>)> f);
  std::vector<std::vector<std::string>> ElevatedRuns();

  // The PC clock that System().Now reads.
  void SetNow(base::Time t);
  void Advance(base::Duration d);
  base::Time Now();

  // Folders' access lists, as icacls sets them: a folder whose list is protected and grants
  // administrators nothing is closed to every process but the local system account
  // (RunAsLocalSystem): what lies inside cannot be opened, listed, written or locked
  // ("Access is denied.", error 5). The owner may still change the list with icacls.
  bool MayOpen(const std::string& folder);
  std::optional<FolderACL> ACL(const std::filesystem::path& folder);
  // Files: locks (os::Files::Lock) are real; a wait longer than 100 ms that runs out is not
  // waited for but moves the PC clock on by the rest of it. How many waits ran out so.
  int LockTimeOuts();
  // Files: the next `times` writes (WriteSynced) of `path` fail with `err`.
  void FailWrites(const std::filesystem::path& path, int times, base::Error err);
  int Writes(const std::filesystem::path& path);
  // The file is (or no longer is) the program file of a running process: it can be renamed,
  // and stays running under its new name, but not deleted, written or replaced (files.h).
  void SetRunning(const std::filesystem::path& program, bool running);
  bool Running(const std::filesystem::path& program);
  // Another process holds the file open with read sharing only (or closes it): it cannot be
  // renamed, deleted, written or replaced.
  void HoldOpen(const std::filesystem::path& path, bool held);

  // From now on System().NewHttp makes its clients so (a test's loopback server); by default
  // every request fails to connect.
  void SetNetwork(std::function<std::unique_ptr<os::HttpClient>(os::HttpOptions)> clients);

  // Names the resolver knows; any other name is os::ErrNameNotFound.
  void SetName(std::string name, std::vector<std::string> addresses);

  // Adapters. AddAdapter creates its interface keys (with no servers: DHCP without servers) and
  // returns the interface index.
  std::uint32_t AddAdapter(Adapter a);
  // Off the listing; its registry keys stay, as Windows leaves them.
  void RemoveAdapter(std::string_view guid);
  void SetAdapterStatus(std::string_view guid, std::string status);
  // Gives the adapter an IP interface, or takes it away (as disabling it does).
  void SetIPInterface(std::string_view guid, bool ip);
  // Runs `f` after each adapter listing has been printed (a change that races the product).
  void AfterListing(std::function<void()> f);
  std::vector<Adapter> Adapters();
  // Static servers (the "NameServer" value, comma-separated) of one family; none: DHCP.
  void SetStaticDNS(std::string_view guid, bool v6, const std::vector<std::string>& servers);
  std::vector<std::string> StaticDNS(std::string_view guid, bool v6);
  // What DHCP gave the adapter (the "DhcpNameServer" value, blank-separated).
  void SetDHCPDNS(std::string_view guid, const std::vector<std::string>& servers,
                  std::string ip = "192.168.1.50");
  // From now on, setting DNS servers of the adapter of this name fails (access denied).
  void FailDNSFor(std::string alias);

  // Firewall rules, read from and written to the firewall's registry store.
  void AddFirewallRule(FirewallRule r);
  std::vector<FirewallRule> FirewallRules();

  // Steps of one process: by default the one that is not the local system account (the
  // installer, the remover), with `system` the local system account's (the service): every
  // tool run, file write or replace, registry change and service manager change. With
  // KillAt(n) the n-th step from now throws Killed instead of happening (0: never). Steps
  // names each step of that process since KillAt, in order.
  void KillAt(int n, bool system = false);
  std::vector<std::string> Steps();
  // Counts one step named `what`, and throws Killed when it is the one to kill at. For the
  // simulation's own parts.
  void Step(std::string what);

  // The command interpreter.
  // "<root>\Windows\System32" (joined with the host's separator).
  std::string SystemDir() const;
  // name: lower case, without ".exe". A tool outside the System folder (such as the Defender
  // scanner) is started by the full path of a file that exists under the root.
  void SetTool(std::string name, Tool tool);
  // The tool's current handler (to wrap it), or an empty one.
  Tool ToolOf(std::string_view name);
  // From now on the tool (name as for SetTool) never ends by itself.
  void Hang(std::string name);
  // How many runs were ended at their time limit.
  int TimedOut();
  // Every start, in order.
  std::vector<Launch> Launches();
  void AddScriptForm(ScriptForm form);
  // Programs started to run on by themselves, in order, not yet finished.
  std::vector<Detached> DetachedStarts();
  // Lets them run to their end, as far as modelled: cmd.exe's "rmdir /s /q" of folders
  // inside the simulated PC (anything else fails the test).
  void FinishDetached();
  // Every invocation, as "<tool's file name> <args joined by blanks>", in order.
  std::vector<std::string> Commands();
  // The arguments of each invocation of `tool` (ASCII case and ".exe" ignored).
  std::vector<std::vector<std::string>> CommandsOf(std::string_view tool);
  void ClearCommands();
  // How often the DNS cache was flushed.
  int Flushes();

  // Scheduled tasks (tasks.h). Registers `t` as Register-ScheduledTask does, replacing a task
  // of that name only with `force`, and writes its TaskCache entry; the refusal Task Scheduler
  // would give, if any. A service account, the highest run level or a start-up trigger needs
  // the process elevated. For script forms of other shapes than the one tasks.cc reads.
  std::optional<TaskError> RegisterTask(ScheduledTask t, bool force);
  std::optional<ScheduledTask> Task(std::string_view name);
  std::vector<ScheduledTask> Tasks();
  // Deletes the task and its TaskCache entry (as someone in Task Scheduler would); false when
  // there was none.
  bool DeleteTask(std::string_view name);
  // Changes the task in place (as someone in Task Scheduler would: disabling it, another
  // action or trigger); false when there is none.
  bool EditTask(std::string_view name, const std::function<void(ScheduledTask&)>& f);

  // Services (services.h), behind System().Services and sc.exe.
  std::optional<FakeService> Service(std::string_view name);
  std::vector<FakeService> Services();
  // Changes the service in place (as sc.exe config, a crash or someone with the rights
  // would) and its registry key with it; false when there is none.
  bool EditService(std::string_view name, const std::function<void(FakeService&)>& f);
  // The service manager no longer knows the service; its registry key stays.
  void ForgetService(std::string_view name);
  // From now on every call of `operation` on an open service (as its error words it: "set
  // recovery actions of", "start") fails with the Windows error `code` (e.g. 5: access denied); 0
  // ends that.
  void FailServiceCalls(std::string operation, std::uint32_t code);
  // From now on the process asks as the local system account (as the service and the
  // watchdog run).
  void RunAsLocalSystem(bool on);
  // Runs `f` with the service's name after each successful start, outside the service table's
  // lock: what the started program does first (the simulation runs no program by itself).
  void AfterServiceStart(std::function<void(std::string_view name)> f);

  // Processes (behind System().Proc.End). The running processes are the services' (each
  // running as the local system account) and the system's own: the idle process 0 and the
  // System process 4. Ending a service's process as someone allowed to (the local system
  // account) stops the service as a crash does: Stopped, process id 0, its exit code
  // ERROR_PROCESS_ABORTED (1067). The refusals are Windows': an id no process has (or 0) is
  // "The parameter is incorrect." (87), the System process and a local system process for
  // anyone else "Access is denied." (5).
  struct Ended {
    std::uint32_t Pid = 0;
    std::uint32_t ExitCode = 0;
    std::string Service;  // the service whose process it was
  };
  // Every process ended through System().Proc.End, in order.
  std::vector<Ended> EndedProcesses();

 private:
  struct Impl;
  base::Status startDetached(std::string_view tool, std::string_view commandLine);
  base::Result<os::Exit> dispatch(std::string_view tool, std::span<const std::string> args,
                                  base::Duration limit);
  os::Exit powershell(std::span<const std::string> args);
  void installDNSClient();
  void listed();
  bool dnsFails(std::string_view alias);
  void installTools();
  void installTaskScheduler();
  void installServices();
  void installEntries();  // entries.h: shortcuts
  std::unique_ptr<os::ServiceManager> newServiceManager();
  base::Status endProcess(std::uint32_t pid, std::uint32_t exitCode);  // services.cc

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> asSystem_{false};  // RunAsLocalSystem, for Step without the tables' locks
  std::filesystem::path root_;
  Machine machine_;
  TaskTable tasks_;
  ServiceTable services_;
  std::unique_ptr<os::ServiceManager> serviceManager_;
  os::System sys_;
};

// What a step of a killed process throws: the process ends there, without returning to its
// caller (the stack unwinds, which releases its handles as the system does for a process that
// was killed). Tests catch it where the process's entry was called.
struct Killed {
  std::string At;  // the step, as Step names it
};

// Prints what an unknown invocation was, fails the running test, and returns exit code 1.
os::Exit Unknown(std::string_view what);

}  // namespace hushgate::fakewin
