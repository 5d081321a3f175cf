#include "os/http_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "os/internal/http.h"

namespace hushgate::os {

std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (const HttpHeader& h : Headers) {
    if (std::ranges::equal(h.Name, name, {}, lower, lower)) {
      return std::string_view(h.Value);
    }
  }
  return std::nullopt;
}

bool IsLoopbackURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return false;
  }
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) {
    return false;  // user information: not a form the programs use
  }
  std::string_view host;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = rest.substr(1, close - 1);
    return host == "::1";
  }
  host = rest.substr(0, rest.find(':'));
  std::string lower(host);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  });
  if (lower == "localhost") {
    return true;
  }
  // 127.a.b.c written as four decimal parts.
  if (!lower.starts_with("127.")) {
    return false;
  }
  int parts = 0;
  std::size_t digits = 0;
  for (const char c : lower) {
    if (c == '.') {
      if (digits == 0) {
        return false;
      }
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

namespace internal {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string ResolveURL(std::string_view base, std::string_view location) {
  location = location.substr(0, location.find('#'));
  if (location.empty()) {
    return {};
  }
  const auto scheme = base.find("://");
  if (scheme == std::string_view::npos) {
    return {};
  }
  const auto colon = location.find(':');
  const auto slash = location.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    return std::string(location);  // absolute: it has a scheme of its own
  }
  if (location.starts_with("//")) {
    return std::string(base.substr(0, scheme + 1)) + std::string(location);
  }
  const auto pathStart = base.find('/', scheme + 3);
  const std::string_view origin = base.substr(0, pathStart);
  if (location.starts_with('/')) {
    return std::string(origin) + std::string(location);
  }
  std::string_view path =
      pathStart == std::string_view::npos ? std::string_view("/") : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) +
         std::string(location);
}

std::unexpected<base::Error> ExchangeFailure(const HttpRequest& request, const base::Fixed& kind,
                                             std::string_view detail) {
  return base::Fail(base::WrapAs(base::Error(kind), fmt::format("{} {}: {}: {}", request.Method,
                                                                request.URL, kind.Text(), detail)));
}

base::Result<HttpResponse> Follow(const HttpOptions& options, const HttpRequest& request,
                                  std::stop_token stop, const Exchange& exchange) {
  HttpRequest hop = request;
  auto deadline = std::chrono::steady_clock::now() + options.Timeout;
  if (request.Deadline) {
    deadline = std::min(deadline, *request.Deadline);
  }
  hop.Deadline = deadline;
  const bool follow = options.Redirect == Redirects::Follow;
  for (int followed = 0;; ++followed) {
    const ExchangeTime time{
        .Deadline = deadline,
        .Left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now())};
    if (time.Left.count() <= 0) {
      return ExchangeFailure(hop, ErrHttpTimeout, "no time left");
    }
    if (stop.stop_requested()) {
      return ExchangeFailure(hop, ErrHttpCancelled, "before start");
    }
    auto res = exchange(hop, follow, stop, time);
    if (!res || !follow || !IsRedirect(res->Status)) {
      return res;
    }
    const auto fail = [&hop](base::Error err) {
      return base::Fail(base::Wrap(std::move(err), fmt::format("{} {}", hop.Method, hop.URL)));
    };
    const std::string target = ResolveURL(hop.URL, res->Header("Location").value_or(""));
    if (target.empty() || !(target.starts_with("https://") || target.starts_with("http://"))) {
      return fail(base::WrapAs(base::Error(ErrHttpFailed), "redirect without a usable address"));
    }
    if (hop.URL.starts_with("https://") && !target.starts_with("https://")) {
      return fail(base::WrapAs(base::Error(ErrHttpFailed), "redirect from https to http refused"));
    }
    if (options.AllowRedirect) {
      if (base::Status ok = options.AllowRedirect(target, followed); !ok) {
        return fail(std::move(ok.error()));
      }
    }
    if (followed >= options.MaxRedirects) {
      return fail(base::WrapAs(base::Error(ErrHttpFailed), "too many redirects"));
    }
    if (res->Status == 303 ||
        ((res->Status == 301 || res->Status == 302) && hop.Method == "POST")) {
      hop.Method = "GET";
      hop.Body.clear();
    }
    hop.URL = target;
  }
}

}  // namespace internal

}  // namespace hushgate::os
