// What the two HttpClient implementations share: the redirect loop with the caller's rule and
// one deadline for the whole request, the start and the errors of one exchange, and the
// resolution of a Location header.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/http_client.h"

namespace hushgate::os::internal {

// The time one exchange may take: until the whole request's deadline.
struct ExchangeTime {
  std::chrono::steady_clock::time_point Deadline;
  std::chrono::milliseconds Left;
};

// One exchange of a request without following redirects, started by Follow: `request.Deadline`
// is set and is the whole request's end, `time` what is left of it (some), `stop` the caller's
// (not requested at the start). With `following`, the body of a redirect response is dropped
// (never kept, never given to OnBody).
using Exchange = std::function<base::Result<HttpResponse>(
    const HttpRequest& request, bool following, const std::stop_token& stop,
    const ExchangeTime& time)>;

// Runs `exchange` for the request and then for each redirect that the options follow. Before
// each it fails, as ExchangeFailure, with ErrHttpTimeout when no time is left and
// ErrHttpCancelled when `stop` is requested. Fails like an exchange, and with ErrHttpFailed (too many redirects, https to http, a redirect
// without a usable Location) or the rule's error, each wrapped with method and address.
[[nodiscard]] base::Result<HttpResponse> Follow(const HttpOptions& options,
                                                const HttpRequest& request, std::stop_token stop,
                                                const Exchange& exchange);

// An exchange's failure: `kind`, with the request's method and address, the kind's text and
// `detail`.
[[nodiscard]] std::unexpected<base::Error> ExchangeFailure(const HttpRequest& request,
                                                           const base::Fixed& kind,
                                                           std::string_view detail);

// The absolute address that `location` names, read against `base` (absolute, scheme-relative,
// absolute-path or relative reference; the fragment dropped). Empty when it is none.
[[nodiscard]] std::string ResolveURL(std::string_view base, std::string_view location);

// Whether the status is a redirect that carries a Location to follow.
[[nodiscard]] bool IsRedirect(int status);

}  // namespace hushgate::os::internal
