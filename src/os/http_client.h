// The HTTP and HTTPS client of the platform boundary: one request at a time per call, with an
// overall time-out, a deadline of the caller's, a redirect policy chosen by the caller (each
// redirect decided by the caller's rule before it is followed), a cap on the response body
// (kept in memory or streamed to the caller), and the system's trusted roots. Test builds may
// trust a PEM file of roots instead (libcurl only); release builds refuse one. libcurl on
// Linux, WinHTTP on Windows.
//
// A client is immutable after NewHttpClient; Do may be called from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hushgate::os {

inline constexpr base::Fixed ErrHttpBadURL{"http: unusable address"};
inline constexpr base::Fixed ErrHttpConnect{"http: cannot connect"};
inline constexpr base::Fixed ErrHttpTLS{"http: secure connection refused"};
inline constexpr base::Fixed ErrHttpTimeout{"http: timed out"};
inline constexpr base::Fixed ErrHttpCancelled{"http: cancelled"};
inline constexpr base::Fixed ErrHttpTooLarge{"http: response too large"};
inline constexpr base::Fixed ErrHttpFailed{"http: request failed"};

enum class Redirects {
  Follow,  // up to HttpOptions::MaxRedirects, then ErrHttpFailed
  Keep,    // a redirect response is itself the answer
};

// Decides one redirect before it is followed: the absolute target address and how many
// redirects this request followed before it. An error refuses the redirect, and the request
// fails with that error, wrapped with method and address.
using RedirectRule = std::function<base::Status(const std::string& target, int followed)>;

struct HttpOptions {
  // Whole request, connection to last byte, redirects included.
  std::chrono::milliseconds Timeout{30'000};
  Redirects Redirect = Redirects::Follow;
  int MaxRedirects = 5;
  // Follow only: asked before each redirect; unset, any http(s) target is followed. A redirect
  // from https to http is always refused.
  RedirectRule AllowRedirect;
  std::size_t MaxBody = std::size_t{16} << 20;  // larger bodies fail with ErrHttpTooLarge
  // Test builds only: PEM file of the roots to trust instead of the system's (libcurl). Empty
  // means the system's store; a release build refuses any other value (ErrHttpTLS).
  std::string CAFile;
  std::string UserAgent = "Hushgate";
};

struct HttpHeader {
  std::string Name;
  std::string Value;
};

struct HttpRequest {
  std::string Method = "GET";  // GET, HEAD, POST, ...
  std::string URL;             // http:// or https://
  std::vector<HttpHeader> Headers;
  std::string Body;
  // When set, the request also ends at this moment (the earlier of it and the time-out).
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  // When set, the body of a final response with a 2xx status goes here piece by piece instead
  // of into HttpResponse::Body (any other status's body is kept there, so that an error page
  // never reaches the caller's file). The cap still holds: the pieces stop exactly at MaxBody
  // bytes and the request then fails with ErrHttpTooLarge. An error returned here ends the
  // request with it.
  std::function<base::Status(std::string_view piece)> OnBody;
};

struct HttpResponse {
  int Status = 0;
  std::vector<HttpHeader> Headers;  // of the final response, in the order received
  std::string Body;

  // The first header of this name (ASCII case ignored), or nothing.
  [[nodiscard]] std::optional<std::string_view> Header(std::string_view name) const;
};

// Whether the URL's host is this PC's own loopback ("localhost", 127.0.0.0/8, "[::1]"). Such
// requests never go through a proxy: a proxy cannot reach the PC's own services, and the
// control API must answer whatever the proxy settings say.
[[nodiscard]] bool IsLoopbackURL(std::string_view url);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any status code is a response. Fails with ErrHttpBadURL, ErrHttpConnect, ErrHttpTLS
  // (certificate not trusted or handshake failed), ErrHttpTimeout, ErrHttpCancelled (`stop`
  // was requested), ErrHttpTooLarge or ErrHttpFailed, each wrapped with method and address.
  [[nodiscard]] virtual base::Result<HttpResponse> Do(const HttpRequest& request,
                                                      std::stop_token stop = {}) const = 0;
};

[[nodiscard]] std::unique_ptr<HttpClient> NewHttpClient(HttpOptions options);

}  // namespace hushgate::os
