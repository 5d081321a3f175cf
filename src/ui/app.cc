#include "ui/app.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/version.h"
#include "msg/msg.h"
#include "service/status.h"
#include "ui/demo.h"
#include "ui/saved.h"
#include "ui/update.h"
#include "winsys/entries.h"
#include "winsys/run.h"

namespace hushgate::ui {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view jsonType = "application/json";


// The member of `obj` named `name` without regard to case, or null.
const json* member(const json& obj, std::string_view name) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), name)) {
      return &it.value();
    }
  }
  return nullptr;
}

// The i-th argument, or null when absent.
const json& arg(const json& args, std::size_t i) {
  static const json none;
  return args.is_array() && i < args.size() ? args[i] : none;
}

}  // namespace

base::Error answerError(std::string_view body) {
  std::string text;
  std::string code;
  base::Args args;
  const json j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (const json* e = member(j, "error"); e != nullptr && e->is_string()) {
      text = e->get<std::string>();
    }
    if (const json* c = member(j, "code"); c != nullptr && c->is_string()) {
      code = c->get<std::string>();
    }
    if (const json* a = member(j, "args"); a != nullptr && a->is_object()) {
      for (auto it = a->begin(); it != a->end(); ++it) {
        const json& v = it.value();
        if (v.is_number_integer()) {
          args[it.key()] = v.get<std::int64_t>();
        } else if (v.is_number()) {
          args[it.key()] = v.get<double>();
        } else if (v.is_string()) {
          args[it.key()] = v.get<std::string>();
        } else {
          args[it.key()] = v.dump();
        }
      }
    }
  }
  if (text.empty()) {
    text = std::string(base::TrimSpace(body));
  }
  if (!code.empty()) {
    return msg::wired(code, args, text);
  }
  return base::Error(text);
}

base::Result<InstallOpts> ParseInstallOpts(const json& j) {
  if (!j.is_object()) {
    return base::Fail(ErrBadArgs);
  }
  InstallOpts o;
  try {
    auto num = [&j](const char* name) -> std::int64_t {
      const json* v = member(j, name);
      return v != nullptr && v->is_number() ? v->get<std::int64_t>() : 0;
    };
    o.TermDays = num("termDays");
    o.TermMinutes = num("termMinutes");
    o.DelayHours = num("delayHours");
    if (const json* v = member(j, "partnerPassword"); v != nullptr && v->is_string()) {
      o.PartnerPassword = v->get<std::string>();
    }
    if (const json* v = member(j, "dev"); v != nullptr && v->is_boolean()) {
      o.Dev = v->get<bool>();
    }
    if (const json* v = member(j, "sites"); v != nullptr && v->is_array()) {
      for (const json& s : *v) {
        if (s.is_string()) {
          o.Sites.push_back(s.get<std::string>());
        }
      }
    }
  } catch (const json::exception&) {
    return base::Fail(ErrBadArgs);
  }
  return o;
}

App::App(AppOptions opts) : opts_(std::move(opts)), port_(opts_.Port) {
  if (!opts_.NewHttp) {
    opts_.NewHttp = [](os::HttpOptions o) { return os::NewHttpClient(std::move(o)); };
  }
}

App::~App() = default;

base::Result<std::unique_ptr<App>> NewApp(AppOptions opts) {
  std::unique_ptr<App> app(new App(std::move(opts)));
  if (app->opts_.Demo) {
    auto demo =
        demoBackend::New(app->opts_.DemoPort, app->opts_.DemoList, app->opts_.DemoInstallWait);
    if (!demo) {
      return base::Fail(demo.error());
    }
    app->demo_ = std::move(*demo);
    app->port_ = app->demo_->Port();
  }
  return app;
}

std::string App::DemoDir() const {
  return demo_ ? demo_->Dir() : std::string();
}

base::Time App::now() const {
  return demo_ ? demo_->Now() : base::Now();
}

base::Result<std::string> App::call(std::string_view method, std::string_view path,
                                    const json* body) const {
  os::HttpRequest req;
  req.Method = std::string(method);
  req.URL = fmt::format("http://127.0.0.1:{}{}", port_, path);
  if (method == "POST") {
    req.Body = body != nullptr ? body->dump() : "{}";
    req.Headers.push_back(os::HttpHeader{"Content-Type", std::string(jsonType)});
  }
  os::HttpOptions ho;
  ho.Timeout = CallTimeout;
  ho.Redirect = os::Redirects::Keep;
  ho.MaxBody = std::size_t{4} << 20;
  const std::unique_ptr<os::HttpClient> client = opts_.NewHttp(std::move(ho));
  auto res = client->Do(req);
  if (!res) {
    return base::Fail(msg::Wire(ErrServiceDown));
  }
  if (res->Status == 200) {
    return std::move(res->Body);
  }
  return base::Fail(answerError(res->Body));
}

base::Status App::post(std::string_view path, const json& body) const {
  auto r = call("POST", path, body.is_null() ? nullptr : &body);
  if (!r) {
    return base::Fail(r.error());
  }
  return {};
}

ordered_json App::Status() {
  ordered_json out;
  out["reachable"] = false;
  bool exists = false;
  bool programOnly = false;
  if (!demo_) {
    exists = opts_.Host.ServiceExists && opts_.Host.ServiceExists(winsys::ServiceName);
    if (!exists) {
      programOnly = opts_.Host.ProgramOnly && opts_.Host.ProgramOnly(opts_.Paths);
    }
  }
  out["serviceExists"] = exists;
  out["serverNow"] = base::FormatRFC3339(now());
  out["demo"] = demo_ != nullptr;
  out["devAllowed"] = opts_.Dev || demo_ != nullptr;
  out["programInstalled"] = programOnly;
  out["uninstallMode"] = opts_.Uninstall;

  service::StatusRecord st;
  if (auto body = call("GET", "/api/status"); body) {
    if (auto parsed = service::ParseStatus(*body); parsed) {
      st = std::move(*parsed);
      out["reachable"] = true;
    }
  }
  const ordered_json members = service::ToJSON(st);
  for (auto it = members.begin(); it != members.end(); ++it) {
    out[it.key()] = it.value();
  }
  return out;
}

ordered_json App::About() const {
  ordered_json out;
  out["version"] = std::string(base::Version());
  out["buildDate"] = std::string(base::BuildDate());
  return out;
}

base::Status App::RequestRemoval(const std::string& password) {
  return post("/api/request-removal", json{{"password", password}});
}

base::Status App::CancelRemoval() {
  return post("/api/cancel-removal", json());
}

base::Status App::Extend(std::int64_t n) {
  // A negative n is a test term in minutes.
  return post("/api/extend", n >= 0 ? json{{"days", n}} : json{{"minutes", -n}});
}

base::Status App::Remove() {
  return post("/api/remove", json::object());
}

void App::NoteUninstall() {
  if (demo_) {
    return;
  }
  (void)post("/api/note-uninstall", json::object());
}

base::Result<ordered_json> App::postJSON(std::string_view path, const json& body) const {
  auto r = call("POST", path, &body);
  if (!r) {
    return base::Fail(r.error());
  }
  ordered_json j = ordered_json::parse(*r, nullptr, false);
  if (j.is_discarded()) {
    return base::Fail(base::Errorf("{}: the answer is not JSON", path));
  }
  return j;
}

base::Result<std::string> App::serviceExe() const {
  if (opts_.Sys == nullptr) {
    return base::Fail(ErrNoSystem);
  }
  auto self = opts_.Sys->Proc.ExePath();
  if (!self) {
    return base::Fail(self.error());
  }
  const std::size_t slash = self->find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? std::string(".") : self->substr(0, slash);
  const std::string exe = winsys::JoinPath(dir, {ServiceExeName});
  if (!opts_.Sys->FS.Stat(exe)) {
    return base::Fail(ErrExeMissing);
  }
  return exe;
}

base::Status App::elevated(
    const std::function<base::Result<std::vector<ElevatedArg>>(const std::string& dir)>& prepare,
    const base::Error& cancelled) {
  auto exe = serviceExe();
  if (!exe) {
    return base::Fail(exe.error());
  }
  std::string temp = opts_.Sys->Proc.Env("TEMP");
  if (temp.empty()) {
    temp = opts_.Sys->Proc.Env("TMP");
  }
  if (temp.empty()) {
    std::error_code ec;
    temp = std::filesystem::temp_directory_path(ec).string();
  }
  os::Files& files = opts_.Sys->FS;
  auto dir = MakeWorkFolder(files, temp);
  if (!dir) {
    return base::Fail(dir.error());
  }
  base::Status out = [&]() -> base::Status {
    auto args = prepare(*dir);
    if (!args) {
      return base::Fail(args.error());
    }
    const std::string result = winsys::JoinPath(*dir, {"result.txt"});
    args->push_back(ElevatedArg{"-result"});
    args->push_back(ElevatedArg{result, true});
    RunElevated(*opts_.Sys, *exe, *args);
    return ResultOutcome(ReadBounded(files, result, MaxResultFile), cancelled);
  }();
  RemoveFolder(files, *dir);
  return out;
}

base::Status App::Install(InstallOpts opts) {
  if (demo_) {
    return demo_->Install(opts);
  }
  // Test terms and the dev install only from a -dev window.
  if (!opts_.Dev) {
    opts.TermMinutes = 0;
    opts.Dev = false;
  }
  return elevated(
      [this, &opts](const std::string& dir) -> base::Result<std::vector<ElevatedArg>> {
        ordered_json j;
        j["termDays"] = opts.TermDays;
        j["termMinutes"] = opts.TermMinutes;
        j["partnerPassword"] = opts.PartnerPassword;
        j["delayHours"] = opts.DelayHours;
        j["dev"] = opts.Dev;
        j["sites"] = opts.Sites;
        const std::string file = winsys::JoinPath(dir, {"options.json"});
        if (base::Status st = writeOwnerOnly(opts_.Sys->FS, file, j.dump(-1, ' ', false,
                                                          ordered_json::error_handler_t::replace));
            !st) {
          return base::Fail(st.error());
        }
        return std::vector<ElevatedArg>{{"install"}, {"-config"}, {file, true}};
      },
      ErrInstallCancelled);
}

base::Status App::runAdmin(std::string_view command, const base::Error& cancelled) {
  return elevated(
      [command](const std::string&) -> base::Result<std::vector<ElevatedArg>> {
        return std::vector<ElevatedArg>{{std::string(command)}};
      },
      cancelled);
}

base::Status App::RemoveProgram() {
  if (demo_) {
    return base::Fail(ErrDemoMode);
  }
  if (opts_.Sys == nullptr) {
    return base::Fail(ErrNoSystem);
  }
  // Before the elevated removal, which ends every window program process, this one too.
  unpinTaskbar("");
  forgetAfterUninstall();
  return runAdmin("remove-files", ErrRemovalCancelled);
}

void App::unpinTaskbar(const std::string& folder) {
  if (opts_.Sys == nullptr) {
    return;
  }
  (void)winsys::powershell(opts_.Sys->Run, UnpinScript(opts_.Paths.UIExe, folder),
                           winsys::ScriptLimit);
}

void App::forgetAfterUninstall() {
  if (demo_ || opts_.Sys == nullptr) {
    return;
  }
  const auto line = ForgetCommand(opts_.Paths.UIExe, opts_.Sys->Proc.Env("APPDATA"),
                                  opts_.Sys->Proc.Env("LOCALAPPDATA"));
  if (!line) {
    return;
  }
  (void)opts_.Sys->Run.Start(winsys::systemTool(opts_.Sys->Run, "cmd.exe"), *line);
}

base::Result<ordered_json> App::CheckSite(const std::string& address) {
  return postJSON("/api/check-site", json{{"domain", address}});
}

base::Result<ordered_json> App::AddSite(const std::string& address, bool confirm) {
  return postJSON("/api/add-block", json{{"domain", address}, {"confirm", confirm}});
}

base::Status App::UndoSite(const std::string& domain) {
  return post("/api/undo-block", json{{"domain", domain}});
}

base::Result<ordered_json> App::MySites() {
  auto j = postJSON("/api/my-blocks", json::object());
  if (j && !j->is_array()) {
    return base::Fail(base::Error("/api/my-blocks: the answer is not a list"));
  }
  return j;
}

ordered_json App::UpdateNotice() {
  if (demo_ || opts_.Sys == nullptr) {
    return NoticeJSON({});
  }
  const std::unique_ptr<os::HttpClient> client = opts_.NewHttp(UpdateClientOptions());
  // The cache's age is bookkeeping: the PC clock.
  auto latest = latestManifest(opts_.Sys->FS, *client, LatestURL(),
                               updateCachePath(opts_.Sys->Proc), base::Now());
  return NoticeJSON(latest ? UpdateFor(*latest, base::Version()) : ui::UpdateNotice{});
}

std::string App::roamingDir() const {
  // Windows always sets APPDATA; elsewhere (the demo on Linux) the user's configuration
  // folder stands in for it.
  os::Process& proc = opts_.Sys->Proc;
  if (std::string d = proc.Env("APPDATA"); !d.empty()) {
    return d;
  }
  if (std::string d = proc.Env("XDG_CONFIG_HOME"); !d.empty()) {
    return d;
  }
  if (std::string d = proc.Env("HOME"); !d.empty()) {
    return winsys::JoinPath(d, {".config"});
  }
  return {};
}

base::Result<std::string> App::savedPath() const {
  if (opts_.Sys == nullptr) {
    return base::Fail(ErrNoSystem);
  }
  return SavedPath(opts_.Sys->FS, roamingDir(), demo_ != nullptr);
}

std::vector<std::string> App::SavedSites() {
  auto p = savedPath();
  return p ? ReadSaved(opts_.Sys->FS, *p) : std::vector<std::string>{};
}

namespace {

// The domains of the service's user-block entries.
std::vector<std::string> domainsOf(const ordered_json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (e.is_object() && e.contains("domain") && e["domain"].is_string()) {
      out.push_back(e["domain"].get<std::string>());
    }
  }
  return out;
}

}  // namespace

base::Status App::SaveSites() {
  auto mine = MySites();
  if (!mine) {
    return base::Fail(mine.error());
  }
  auto p = savedPath();
  if (!p) {
    return base::Fail(p.error());
  }
  os::Files& files = opts_.Sys->FS;
  return WriteSaved(files, *p, MergeSaved(ReadSaved(files, *p), domainsOf(*mine)));
}

base::Status App::ForgetSite(const std::string& domain) {
  const std::string d = base::ToLowerASCII(base::TrimSpace(domain));
  if (auto mine = MySites(); mine) {
    for (const std::string& m : domainsOf(*mine)) {
      if (base::EqualFoldASCII(m, d)) {
        return base::Fail(ErrSiteActive);
      }
    }
  }
  auto p = savedPath();
  if (!p) {
    return base::Fail(p.error());
  }
  std::vector<std::string> kept;
  for (std::string& s : ReadSaved(opts_.Sys->FS, *p)) {
    if (!base::EqualFoldASCII(s, d)) {
      kept.push_back(std::move(s));
    }
  }
  return WriteSaved(opts_.Sys->FS, *p, kept);
}

base::Status App::DemoSkip(std::int64_t hours) {
  if (!demo_) {
    return base::Fail(ErrDemoOnly);
  }
  demo_->Skip(hours);
  return {};
}

base::Status App::DemoBlocked() {
  if (!demo_) {
    return base::Fail(ErrDemoOnly);
  }
  demo_->Blocked();
  return {};
}

base::Status App::DemoPause() {
  if (!demo_) {
    return base::Fail(ErrDemoOnly);
  }
  return demo_->Pause();
}

base::Status App::DemoBypass() {
  if (!demo_) {
    return base::Fail(ErrDemoOnly);
  }
  return demo_->Bypass();
}

namespace {

using Op = base::Result<ordered_json> (*)(App&, const json&);

base::Result<ordered_json> done(const base::Status& st) {
  if (!st) {
    return base::Fail(st.error());
  }
  return ordered_json(nullptr);
}

base::Result<std::int64_t> intArg(const json& args, std::size_t i) {
  const json& v = arg(args, i);
  if (!v.is_number()) {
    return base::Fail(ErrBadArgs);
  }
  return v.get<std::int64_t>();
}

base::Result<std::string> textArg(const json& args, std::size_t i) {
  const json& v = arg(args, i);
  if (!v.is_string()) {
    return base::Fail(ErrBadArgs);
  }
  return v.get<std::string>();
}

struct entry {
  std::string_view name;
  Op run;
};

const entry ops[] = {
    {"Status", [](App& a, const json&) -> base::Result<ordered_json> { return a.Status(); }},
    {"About", [](App& a, const json&) -> base::Result<ordered_json> { return a.About(); }},
    {"RequestRemoval",
     [](App& a, const json& args) -> base::Result<ordered_json> {
       auto pw = textArg(args, 0);
       return pw ? done(a.RequestRemoval(*pw)) : base::Result<ordered_json>(base::Fail(pw.error()));
     }},
    {"CancelRemoval", [](App& a, const json&) { return done(a.CancelRemoval()); }},
    {"Extend",
     [](App& a, const json& args) -> base::Result<ordered_json> {
       auto n = intArg(args, 0);
       return n ? done(a.Extend(*n)) : base::Result<ordered_json>(base::Fail(n.error()));
     }},
    {"Remove", [](App& a, const json&) { return done(a.Remove()); }},
    {"NoteUninstall",
     [](App& a, const json&) -> base::Result<ordered_json> {
       a.NoteUninstall();
       return ordered_json(nullptr);
     }},
    {"Install",
     [](App& a, const json& args) -> base::Result<ordered_json> {
       auto o = ParseInstallOpts(arg(args, 0));
       return o ? done(a.Install(*o)) : base::Result<ordered_json>(base::Fail(o.error()));
     }},
    {"RemoveProgram", [](App& a, const json&) { return done(a.RemoveProgram()); }},
    {"CheckSite",
     [](App& a, const json& args) -> base::Result<ordered_json> {
       auto s = textArg(args, 0);
       return s ? a.CheckSite(*s) : base::Result<ordered_json>(base::Fail(s.error()));
     }},
    {"AddSite",
     [](App& a, const json& args) -> base::Result<ordered_json> {
       auto s = textArg(args, 0);
       if (!s) {
         return base::Fail(s.error());
       }
       const json& c = arg(args, 1);
       if (!c.is_null() && !c.is_boolean()) {
         return base::Fail(ErrBadArgs);
       }
       return a.AddSite(*s, c.is_boolean() && c.get<bool>());
     }},
    {"UndoSite",
     [](App& a, const json& args) -> base::Result<ordered_json> {
       auto s = textArg(args, 0);
       return s ? done(a.UndoSite(*s)) : base::Result<ordered_json>(base::Fail(s.error()));
     }},
    {"MySites", [](App& a, const json&) { return a.MySites(); }},
    // No error result: an empty list when the file cannot be read.
    {"SavedSites",
     [](App& a, const json&) -> base::Result<ordered_json> { return ordered_json(a.SavedSites()); }},
    {"SaveSites", [](App& a, const json&) { return done(a.SaveSites()); }},
    {"ForgetSite",
     [](App& a, const json& args) -> base::Result<ordered_json> {
       auto s = textArg(args, 0);
       return s ? done(a.ForgetSite(*s)) : base::Result<ordered_json>(base::Fail(s.error()));
     }},
    // No error result: every failure is the empty notice.
    {"UpdateNotice",
     [](App& a, const json&) -> base::Result<ordered_json> { return a.UpdateNotice(); }},
    {"DemoSkip",
     [](App& a, const json& args) -> base::Result<ordered_json> {
       auto h = intArg(args, 0);
       return h ? done(a.DemoSkip(*h)) : base::Result<ordered_json>(base::Fail(h.error()));
     }},
    {"DemoBlocked", [](App& a, const json&) { return done(a.DemoBlocked()); }},
    {"DemoPause", [](App& a, const json&) { return done(a.DemoPause()); }},
    {"DemoBypass", [](App& a, const json&) { return done(a.DemoBypass()); }},
};

}  // namespace

const std::vector<std::string_view>& App::Ops() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const entry& e : ops) {
      v.push_back(e.name);
    }
    return v;
  }();
  return names;
}

bool App::Has(std::string_view op) {
  return std::any_of(std::begin(ops), std::end(ops), [op](const entry& e) { return e.name == op; });
}

base::Result<ordered_json> App::Call(std::string_view op, const json& args) {
  for (const entry& e : ops) {
    if (e.name == op) {
      try {
        auto r = e.run(*this, args);
        if (!r) {
          // The page gets coded errors in their wire form, to show them in its language.
          return base::Fail(msg::Wire(r.error()));
        }
        return r;
      } catch (const json::exception&) {
        return base::Fail(ErrBadArgs);
      }
    }
  }
  return base::Fail(ErrUnknownOp);
}

}  // namespace hushgate::ui
