// The window program's back end: the one object, App, whose operations the page calls. App is
// a thin client of the service's control API (the service is the only authority on the lock);
// in demo mode it talks to an in-process copy of that API instead (demo.h).
//
// A window shell reaches App through one entry, Call: an operation name and its arguments as a
// JSON array in, the result as JSON or an error whose text the page's call is rejected with
// (a coded message in wire form, or plain text). Shells differ only in how that call travels
// (the browser bridge of web_bridge.h, a native web view's script messages).
//
// Thread safety: App has no mutable state after NewApp; every operation may run on any thread
// at the same time as the others (the page polls Status while Install runs). The demo
// backend guards its own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "os/http_client.h"
#include "os/system.h"
#include "service/status.h"
#include "ui/elevate.h"
#include "winsys/paths.h"

namespace hushgate::ui {

class demoBackend;

// The demo copy's API port (the service's is service::APIPort).
inline constexpr int DemoPort = 47654;
// Total time of one exchange with the control API.
inline constexpr std::chrono::seconds CallTimeout{20};

// How long a demo install takes, so the busy screen shows as with a real one.
inline constexpr base::Duration DemoInstallWait = std::chrono::milliseconds(1800);

inline constexpr base::Fixed ErrServiceDown{"app.service_down",
                                            "the Hushgate service is not running"};
inline constexpr base::Fixed ErrExeMissing{
    "app.exe_missing", "HushgateService.exe has to be in the same folder as this window"};
inline constexpr base::Fixed ErrInstallCancelled{"app.install_cancelled",
                                                 "The installation was cancelled"};
inline constexpr base::Fixed ErrRemovalCancelled{"The removal was cancelled"};
inline constexpr base::Fixed ErrSiteActive{
    "app.site_active",
    "this site is blocked right now, so it cannot be deleted from the history"};
inline constexpr base::Fixed ErrNoSystem{"this window has no access to the system"};
// The service program's file name, beside the window program's.
inline constexpr std::string_view ServiceExeName = "HushgateService.exe";
inline constexpr base::Fixed ErrDemoOnly{"demo mode only"};
inline constexpr base::Fixed ErrDemoMode{"demo mode"};
inline constexpr base::Fixed ErrUnknownOp{"no such operation"};
inline constexpr base::Fixed ErrBadArgs{"bad arguments"};

// The choices of the setup screen, the argument of Install.
struct InstallOpts {
  std::int64_t TermDays = 0;
  std::int64_t TermMinutes = 0;
  std::string PartnerPassword{};
  std::int64_t DelayHours = 0;
  bool Dev = false;
  std::vector<std::string> Sites{};
};
[[nodiscard]] base::Result<InstallOpts> ParseInstallOpts(const nlohmann::json& j);

// Facts of this PC the status needs; the Windows implementation asks the service manager.
struct Host {
  // Whether the named Windows service exists (only "does not exist" counts as absent).
  std::function<bool(std::string_view service)> ServiceExists;
  // Whether the program files are installed while the service is not registered.
  std::function<bool(const winsys::Paths&)> ProgramOnly;
};

struct AppOptions {
  bool Demo = false;
  bool Dev = false;
  bool Uninstall = false;
  // The control API's port outside demo mode, and the demo API's port.
  int Port = service::APIPort;
  int DemoPort = ui::DemoPort;
  winsys::Paths Paths;
  ui::Host Host;
  // The demo's block list text; empty for the embedded list.
  std::string DemoList;
  base::Duration DemoInstallWait = ui::DemoInstallWait;
  // Makes the HTTP client of one call; default: os::NewHttpClient.
  std::function<std::unique_ptr<os::HttpClient>(os::HttpOptions)> NewHttp;
  // The PC: its tools (PowerShell for the elevated runs, cmd.exe for the clean-up), the
  // process's environment and program file. Must outlive the App; without it the operations
  // that need it fail with ErrNoSystem.
  os::System* Sys = nullptr;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The operation `op` with `args` (a JSON array, or null for none). ErrUnknownOp, ErrBadArgs,
  // or the operation's own error.
  [[nodiscard]] base::Result<nlohmann::ordered_json> Call(std::string_view op,
                                                          const nlohmann::json& args);
  // Whether `op` names an operation.
  [[nodiscard]] static bool Has(std::string_view op);
  // The names of every operation, in the order of the table of bound operations.
  [[nodiscard]] static const std::vector<std::string_view>& Ops();

  // The shell's context, kept at start-up and not otherwise used.
  void SetContext(void* ctx) { ctx_ = ctx; }

  // The bound operations.
  [[nodiscard]] nlohmann::ordered_json Status();
  [[nodiscard]] nlohmann::ordered_json About() const;
  [[nodiscard]] base::Status RequestRemoval(const std::string& password);
  [[nodiscard]] base::Status CancelRemoval();
  [[nodiscard]] base::Status Extend(std::int64_t n);
  [[nodiscard]] base::Status Remove();
  void NoteUninstall();
  [[nodiscard]] base::Status Install(InstallOpts opts);
  [[nodiscard]] base::Status RemoveProgram();
  [[nodiscard]] base::Result<nlohmann::ordered_json> CheckSite(const std::string& address);
  [[nodiscard]] base::Result<nlohmann::ordered_json> AddSite(const std::string& address,
                                                             bool confirm);
  [[nodiscard]] base::Status UndoSite(const std::string& domain);
  [[nodiscard]] base::Result<nlohmann::ordered_json> MySites();
  [[nodiscard]] std::vector<std::string> SavedSites();
  [[nodiscard]] base::Status SaveSites();
  [[nodiscard]] base::Status ForgetSite(const std::string& domain);
  // Whether the product web site publishes a newer version (update.h); never fails. Empty in
  // demo mode and without the system.
  [[nodiscard]] nlohmann::ordered_json UpdateNotice();
  [[nodiscard]] base::Status DemoSkip(std::int64_t hours);
  [[nodiscard]] base::Status DemoBlocked();
  [[nodiscard]] base::Status DemoPause();
  [[nodiscard]] base::Status DemoBypass();

  bool Demo() const { return demo_ != nullptr; }
  // The demo's settings folder; empty outside demo mode.
  [[nodiscard]] std::string DemoDir() const;
  int Port() const { return port_; }

  // The bridge to the control API: `method` on `path`, POST with `body` (or "{}" when null).
  // The body of a 200 answer; app.service_down when the exchange fails; otherwise the error
  // of the answer, coded (in wire form) when it carries a code.
  [[nodiscard]] base::Result<std::string> call(std::string_view method, std::string_view path,
                                               const nlohmann::json* body = nullptr) const;

  friend base::Result<std::unique_ptr<App>> NewApp(AppOptions opts);

  // The elevated run of the service program beside this window with `command` and a result
  // file; `cancelled` when no answer was written (plain text).
  [[nodiscard]] base::Status runAdmin(std::string_view command, const base::Error& cancelled);
  // Removes the window program's taskbar pins in `folder` (empty: the user's pinned-taskbar
  // folder); the outcome is ignored.
  void unpinTaskbar(const std::string& folder);
  // Starts the detached clean-up of the per-user data once the window program is gone.
  void forgetAfterUninstall();
  // The saved-sites file's path (with the move from the older folder).
  [[nodiscard]] base::Result<std::string> savedPath() const;

 private:
  explicit App(AppOptions opts);
  base::Time now() const;
  base::Status post(std::string_view path, const nlohmann::json& body) const;
  base::Result<nlohmann::ordered_json> postJSON(std::string_view path,
                                                const nlohmann::json& body) const;
  // The service program beside the running window program, or ErrExeMissing.
  base::Result<std::string> serviceExe() const;
  // The user's roaming application-data folder; empty when unknown.
  std::string roamingDir() const;
  // One elevated run in a fresh working folder, deleted on every path: `prepare` writes into
  // the folder and gives the arguments (its error is returned as it is); the result file
  // "result.txt" in the folder decides.
  base::Status elevated(
      const std::function<base::Result<std::vector<ElevatedArg>>(const std::string& dir)>& prepare,
      const base::Error& cancelled);

  AppOptions opts_;
  void* ctx_ = nullptr;
  int port_ = service::APIPort;
  std::unique_ptr<demoBackend> demo_;
};

// The App of this run; in demo mode with its backend on opts.DemoPort, whose error (the
// port is taken) is returned instead.
[[nodiscard]] base::Result<std::unique_ptr<App>> NewApp(AppOptions opts);

// The control API's error answer as the error the page gets (exposed for tests).
[[nodiscard]] base::Error answerError(std::string_view body);

}  // namespace hushgate::ui
