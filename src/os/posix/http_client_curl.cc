// HttpClient over libcurl: one easy handle per request, so requests share nothing.
#include <algorithm>
#include <mutex>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/strings.h"
#include "os/http_client.h"

namespace hushgate::os {
namespace {

constexpr std::size_t maxHeaderBytes = 64 * 1024;

struct Transfer {
  const HttpOptions* options;
  std::stop_token stop;
  HttpResponse response;
  std::size_t headerBytes = 0;
  bool tooLarge = false;
  bool cancelled = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->response.Body.size() + n > t->options->MaxBody) {
    t->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  t->response.Body.append(data, n);
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->headerBytes += n;
  if (t->headerBytes > maxHeaderBytes) {
    t->tooLarge = true;
    return 0;
  }
  const std::string_view line = base::TrimSpace(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a followed redirect or a 100 Continue): keep only the last.
    t->response.Headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return n;
  }
  t->response.Headers.push_back({std::string(base::TrimSpace(line.substr(0, colon))),
                                 std::string(base::TrimSpace(line.substr(colon + 1)))});
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

const base::Fixed& kindOf(CURLcode code, const Transfer& t) {
  if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return ErrHttpTooLarge;
  }
  if (t.cancelled) {
    return ErrHttpCancelled;
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrHttpTimeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrHttpBadURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrHttpConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrHttpTLS;
    default:
      return ErrHttpFailed;
  }
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  base::Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop) const override {
    const auto fail = [&request](const base::Fixed& kind, std::string_view detail) {
      return base::Fail(base::WrapAs(
          base::Error(kind),
          fmt::format("{} {}: {}: {}", request.Method, request.URL, kind.Text(), detail)));
    };
    auto timeout = options_.Timeout;
    if (request.Deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *request.Deadline - std::chrono::steady_clock::now());
      timeout = std::min(timeout, left);
    }
    if (timeout.count() <= 0) {
      return fail(ErrHttpTimeout, "no time left");
    }
    if (stop.stop_requested()) {
      return fail(ErrHttpCancelled, "before start");
    }

    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(),
                                                                   &curl_easy_cleanup);
    if (!easy) {
      return fail(ErrHttpFailed, "curl_easy_init");
    }
    curl_slist* rawHeaders = nullptr;
    for (const HttpHeader& h : request.Headers) {
      rawHeaders = curl_slist_append(rawHeaders, fmt::format("{}: {}", h.Name, h.Value).c_str());
    }
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(rawHeaders,
                                                                              &curl_slist_free_all);

    Transfer t{.options = &options_, .stop = std::move(stop), .response = {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.UserAgent.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.CAFile.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, options_.CAFile.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    const bool follow = options_.Redirect == Redirects::Follow;
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options_.MaxRedirects));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.MaxBody));
    if (request.Method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.Method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (request.Method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
    if (!request.Body.empty() || request.Method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.Body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
      const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
      return fail(kindOf(code, t), detail);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.response.Status = static_cast<int>(status);
    return std::move(t.response);
  }

 private:
  const HttpOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(HttpOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

}  // namespace hushgate::os
