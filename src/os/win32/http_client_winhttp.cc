// HttpClient over WinHTTP in synchronous mode: one session per request. WinHTTP has only
// per-operation time-outs, so each blocking call gets the time left, and a timer thread per
// request closes the request handle at the deadline or on cancellation. Closing the handle ends a
// blocked call on Windows (Wine waits for the call's own time-out instead).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "os/internal/http.h"

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "os/http_client.h"
#include "os/win32/win32.h"

namespace hushgate::os {
namespace {

constexpr std::size_t maxHeaderBytes = 64 * 1024;

// Owns one WinHTTP handle.
using Handle = win32::Owned<HINTERNET, &WinHttpCloseHandle>;

const base::Fixed& kindOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // a socket time-out passed through as it is (seen under Wine)
      return ErrHttpTimeout;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return ErrHttpBadURL;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return ErrHttpConnect;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return ErrHttpTLS;
    default:
      return ErrHttpFailed;
  }
}

// How often the timer looks at the caller's stop. A std::stop_callback would need no polling,
// but its end can hang under MinGW's libstdc++ (see base/context.h).
inline constexpr std::chrono::milliseconds StopPoll{50};

// Closes the request handle when the deadline passes or the caller's stop is requested,
// whichever comes first, unless the request finished before.
class Guard {
 public:
  Guard(HINTERNET request, std::chrono::steady_clock::time_point deadline, std::stop_token stop)
      : request_(request), timer_([this, deadline, stop = std::move(stop)] {
          for (;;) {
            if (stop.stop_requested()) {
              fire(cancelled_);
              return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
              fire(timedOut_);
              return;
            }
            if (!done_.WaitUntil(std::min(deadline, now + StopPoll))) {
              return;  // the exchange ended
            }
          }
        }) {}
  ~Guard() {
    done_.Cancel();
    timer_.join();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  bool Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  bool TimedOut() {
    std::lock_guard lock(mu_);
    return timedOut_;
  }
  // Ends the watch. True when the handle was closed here already; the owner must then not
  // close it again.
  bool Finish() {
    std::lock_guard lock(mu_);
    return std::exchange(closed_, true);
  }

 private:
  // The lock is not held while closing: the close may wait for the blocked call to end.
  void fire(bool& why) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        return;
      }
      why = true;
      closed_ = true;
    }
    WinHttpCloseHandle(request_);
  }

  HINTERNET request_;
  base::Context done_;  // cancelled when the exchange ended
  std::mutex mu_;
  bool cancelled_ = false;  // guarded by mu_
  bool timedOut_ = false;   // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  std::thread timer_;
};

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpOptions options) : options_(std::move(options)) {}

  base::Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop) const override {
    if (!options_.CAFile.empty()) {
      // WinHTTP checks against the system's store only; other roots are not offered here.
      return base::Fail(
          base::WrapAs(base::Error(ErrHttpTLS),
                       fmt::format("{} {}: roots from a file are not supported on Windows",
                                   request.Method, request.URL)));
    }
    return internal::Follow(options_, request, std::move(stop),
                            std::bind_front(&WinHttpClient::exchange, this));
  }

 private:
  base::Result<HttpResponse> exchange(const HttpRequest& request, bool following,
                                      const std::stop_token& stop,
                                      const internal::ExchangeTime& budget) const {
    const auto fail = [&request](const base::Fixed& kind, std::string_view detail) {
      return internal::ExchangeFailure(request, kind, detail);
    };
    const auto deadline = budget.Deadline;

    std::wstring url = Widen(request.URL);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
      return fail(ErrHttpBadURL, "not an http or https address");
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) {
      path = L"/";
    }

    const auto lastError = [&fail](std::string_view op) {
      const DWORD code = GetLastError();
      return fail(kindOf(code), fmt::format("{} (error {})", op, code));
    };
    const DWORD access = IsLoopbackURL(request.URL) ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                                    : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    const Handle session(WinHttpOpen(Widen(options_.UserAgent).c_str(), access,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
      return lastError("WinHttpOpen");
    }
    const int ms = static_cast<int>(std::min<std::int64_t>(budget.Left.count(), 0x7fffffff));
    WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
    const Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) {
      return lastError("WinHttpConnect");
    }
    Handle req(
        WinHttpOpenRequest(connection.get(), Widen(request.Method).c_str(), path.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!req) {
      return lastError("WinHttpOpenRequest");
    }
    // Redirects are followed by internal::Follow, one exchange each.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

    std::wstring headers;
    for (const HttpHeader& h : request.Headers) {
      headers += Widen(h.Name) + L": " + Widen(h.Value) + L"\r\n";
    }

    HttpResponse response;
    std::string failure;
    DWORD failCode = 0;
    {
      Guard guard(req.get(), deadline, stop);
      // Each blocking call may take at most the time left.
      const auto limit = [&req, deadline] {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        DWORD msLeft =
            static_cast<DWORD>(std::clamp<std::int64_t>(remaining.count(), 1, 0x7fffffff));
        WinHttpSetOption(req.get(), WINHTTP_OPTION_SEND_TIMEOUT, &msLeft, sizeof msLeft);
        WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &msLeft, sizeof msLeft);
        WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &msLeft,
                         sizeof msLeft);
      };
      const auto step = [&](bool ok, std::string_view op) {
        if (!ok && failure.empty()) {
          failCode = GetLastError();
          failure = op;
        }
        return ok;
      };
      limit();
      bool sent = step(
          WinHttpSendRequest(
              req.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
              headers.empty() ? 0 : static_cast<DWORD>(-1),
              request.Body.empty() ? WINHTTP_NO_REQUEST_DATA
                                   : const_cast<char*>(request.Body.data()),
              static_cast<DWORD>(request.Body.size()), static_cast<DWORD>(request.Body.size()), 0),
          "WinHttpSendRequest");
      if (sent) {
        limit();
        sent = step(WinHttpReceiveResponse(req.get(), nullptr), "WinHttpReceiveResponse");
      }
      bool tooLarge = false;
      std::optional<base::Error> sinkError;
      std::size_t bodyBytes = 0;
      if (sent) {
        DWORD status = 0;
        DWORD size = sizeof status;
        step(WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX),
             "WinHttpQueryHeaders");
        response.Status = static_cast<int>(status);
        DWORD bytes = 0;
        WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
        if (bytes > maxHeaderBytes * sizeof(wchar_t)) {
          tooLarge = true;
        } else if (bytes > 0) {
          std::wstring raw(bytes / sizeof(wchar_t), L'\0');
          if (WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                  WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &bytes,
                                  WINHTTP_NO_HEADER_INDEX)) {
            raw.resize(bytes / sizeof(wchar_t));
            bool first = true;
            for (const std::string& line : base::Split(Narrow(raw), '\n')) {
              const std::string_view l = base::TrimSpace(line);
              const auto colon = l.find(':');
              if (first || l.empty() || colon == std::string_view::npos || colon == 0) {
                first = false;
                continue;
              }
              response.Headers.push_back({std::string(base::TrimSpace(l.substr(0, colon))),
                                          std::string(base::TrimSpace(l.substr(colon + 1)))});
            }
          }
        }
        // The body of a redirect that is followed is nobody's: it is not read.
        const bool skip = following && internal::IsRedirect(response.Status);
        std::string piece;
        while (!skip && !tooLarge && failure.empty() && request.Method != "HEAD") {
          DWORD avail = 0;
          limit();
          if (!step(WinHttpQueryDataAvailable(req.get(), &avail), "WinHttpQueryDataAvailable") ||
              avail == 0) {
            break;
          }
          // Never more than the cap: a streamed body stops exactly there.
          const std::size_t room = options_.MaxBody - bodyBytes;
          if (room == 0) {
            tooLarge = true;
            break;
          }
          const DWORD want = static_cast<DWORD>(std::min<std::size_t>(avail, room));
          piece.resize(want);
          DWORD read = 0;
          if (!step(WinHttpReadData(req.get(), piece.data(), want, &read), "WinHttpReadData")) {
            break;
          }
          piece.resize(read);
          bodyBytes += read;
          if (request.OnBody && response.Status >= 200 && response.Status < 300) {
            if (base::Status st = request.OnBody(piece); !st) {
              sinkError = std::move(st.error());
              break;
            }
          } else {
            response.Body += piece;
          }
        }
      }
      if (guard.Finish()) {
        req.release();
      }
      const bool cancelled = guard.Cancelled();
      const bool timedOut = guard.TimedOut();
      if (cancelled) {
        return fail(ErrHttpCancelled, "stopped");
      }
      if (timedOut) {
        return fail(ErrHttpTimeout, "deadline passed");
      }
      if (sinkError) {
        return base::Fail(
            base::Wrap(std::move(*sinkError), fmt::format("{} {}", request.Method, request.URL)));
      }
      if (tooLarge) {
        return fail(ErrHttpTooLarge, fmt::format("more than {} bytes", options_.MaxBody));
      }
    }
    if (!failure.empty()) {
      return fail(kindOf(failCode), fmt::format("{} (error {})", failure, failCode));
    }
    return response;
  }

  const HttpOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(HttpOptions options) {
  return std::make_unique<WinHttpClient>(std::move(options));
}

}  // namespace hushgate::os
