// The client commands `status` and `uninstall`: one request at a time to the control API of
// the running service on 127.0.0.1. They need no privileges; the service does the work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "os/system.h"
#include "service/status.h"

namespace hushgate::cmd {

inline constexpr base::Fixed ErrNotRunning{"the service is not running (is the app installed?)"};
// The whole exchange of one API call.
inline constexpr std::chrono::seconds APITimeout{15};

// The API port: service::APIPort. Test builds only (HUSHGATE_TEST_BUILD) read the environment
// variable HUSHGATE_TEST_API_PORT first, so that end-to-end tests can point the commands (and
// the service itself) at a test port; the shipped program has no such override.
[[nodiscard]] int apiPort();
// "http://127.0.0.1:<port><path>".
[[nodiscard]] std::string apiURL(std::string_view path);

struct APIResponse {
  int Status = 0;
  std::string Body;
};
// One request. The body is `body`'s JSON, or "{}" for a POST without one. Any failure to send
// or to get an answer within APITimeout is ErrNotRunning.
[[nodiscard]] base::Result<APIResponse> apiCall(os::System& sys, std::string_view method,
                                                std::string_view path,
                                                const std::optional<nlohmann::json>& body = {});
// GET "/api/status"; another status than 200 is the error "status: <body>".
[[nodiscard]] base::Result<service::StatusRecord> apiStatus(os::System& sys);
// The "error" member of a JSON error body when it is a non-empty string, else the body.
[[nodiscard]] std::string apiError(std::string_view body);

// A time as the commands show it: local "2026-12-14 09:30", or "later" for the zero time.
[[nodiscard]] std::string showTime(base::Time t);

}  // namespace hushgate::cmd
