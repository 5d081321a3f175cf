#include "cmd/hushgate/client.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "cmd/hushgate/commands.h"
#include "os/console.h"

namespace hushgate::cmd {

int apiPort() {
#ifdef HUSHGATE_TEST_BUILD
  if (const char* v = std::getenv("HUSHGATE_TEST_API_PORT"); v != nullptr && *v != '\0') {
    int port = 0;
    const std::string_view s(v);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec == std::errc() && end == s.data() + s.size() && port > 0 && port < 65536) {
      return port;
    }
  }
#endif
  return service::APIPort;
}

std::string apiURL(std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", apiPort(), path);
}

base::Result<APIResponse> apiCall(os::System& sys, std::string_view method, std::string_view path,
                                  const std::optional<nlohmann::json>& body) {
  os::HttpRequest req;
  req.Method = std::string(method);
  req.URL = apiURL(path);
  if (body) {
    req.Body = body->dump();
  } else if (method == "POST") {
    req.Body = "{}";
  }
  if (method == "POST") {
    req.Headers.push_back({"Content-Type", "application/json"});
  }
  os::HttpOptions opts;
  opts.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(APITimeout);
  opts.Redirect = os::Redirects::Keep;
  const auto client = sys.NewHttp(opts);
  auto res = client->Do(req);
  if (!res) {
    return base::Fail(ErrNotRunning);
  }
  return APIResponse{res->Status, std::move(res->Body)};
}

base::Result<service::StatusRecord> apiStatus(os::System& sys) {
  auto r = apiCall(sys, "GET", "/api/status");
  if (!r) {
    return std::unexpected(std::move(r.error()));
  }
  if (r->Status != 200) {
    return base::Fail(base::Errorf("status: {}", r->Body));
  }
  return service::ParseStatus(r->Body);
}

std::string apiError(std::string_view body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string() &&
      !j["error"].get<std::string>().empty()) {
    return j["error"].get<std::string>();
  }
  return std::string(body);
}

std::string showTime(base::Time t) {
  if (t.IsZero()) {
    return "later";
  }
  const base::Time local = t.Local();
  const auto secs =
      std::chrono::sys_seconds(std::chrono::seconds(local.UnixSeconds() + local.OffsetSeconds()));
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count());
}

base::Status CmdStatus(std::span<const std::string>) {
  os::Host host;
  auto st = apiStatus(host.Sys());
  if (!st) {
    return std::unexpected(std::move(st.error()));
  }
  const std::string text = base::DumpJSON(service::ToJSON(*st), 2) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

base::Status CmdUninstall(std::span<const std::string>) {
  os::Host host;
  os::System& sys = host.Sys();
  auto st = apiStatus(sys);
  if (!st) {
    return std::unexpected(std::move(st.error()));
  }
  if (st->HasLock && st->Phase != "open") {
    if (st->Phase == "cooldown") {
      std::printf(
          "An unlock was requested. Hushgate can be removed from %s, for %lld hours; run this "
          "command again then.\n",
          showTime(st->PhaseEndsAt).c_str(), static_cast<long long>(st->WindowMinutes / 60));
      return {};
    }
    if (!st->HasPartner) {
      return base::Fail(
          base::Errorf("locked: Hushgate can be removed from {}", showTime(st->TermEndsAt)));
    }
    std::fputs("Partner password (starts the unlock): ", stdout);
    std::fflush(stdout);
    auto password = os::NewConsole()->ReadSecret();
    std::fputs("\n", stdout);
    if (!password) {
      return std::unexpected(std::move(password.error()));
    }
    auto r = apiCall(sys, "POST", "/api/request-removal", nlohmann::json{{"password", *password}});
    if (!r) {
      return std::unexpected(std::move(r.error()));
    }
    if (r->Status != 200) {
      return base::Fail(base::Error(apiError(r->Body)));
    }
    st = apiStatus(sys);
    if (!st) {
      return std::unexpected(std::move(st.error()));
    }
    if (st->Phase != "open") {
      std::printf(
          "Unlock requested. Hushgate can be removed from %s; run this command again then.\n",
          showTime(st->PhaseEndsAt).c_str());
      return {};
    }
  }
  auto r = apiCall(sys, "POST", "/api/remove", nlohmann::json::object());
  if (!r) {
    return std::unexpected(std::move(r.error()));
  }
  if (r->Status != 200) {
    return base::Fail(base::Error(apiError(r->Body)));
  }
  std::puts(
      "Removing: DNS, firewall rules and policies are being restored. This takes a few seconds.");
  return {};
}

}  // namespace hushgate::cmd
