// HttpClient over libcurl: one easy handle per request, so requests share nothing.
//
// libcurl is loaded with dlopen on the first request, not linked: it brings the whole TLS
// stack (OpenSSL, GnuTLS, Kerberos, LDAP, ...), megabytes of mapped pages that a program which
// never makes a request (dev-dns) should not carry. curl.h serves for the types only.
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/strings.h"
#include "os/http_client.h"
#include "os/internal/http.h"

namespace hushgate::os {
namespace {

constexpr std::size_t maxHeaderBytes = 64 * 1024;

// The libcurl functions this client calls, resolved from the loaded library.
struct CurlAPI {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL* easy);
  CURLcode (*easySetopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easyPerform)(CURL* easy);
  CURLcode (*easyGetinfo)(CURL* easy, CURLINFO info, ...);
  const char* (*easyStrerror)(CURLcode code);
  curl_slist* (*slistAppend)(curl_slist* list, const char* text);
  void (*slistFreeAll)(curl_slist* list);
};

template <typename F>
bool symbol(void* lib, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (fn == nullptr) {
    missing = name;
  }
  return fn != nullptr;
}

// Loads libcurl (never unloaded) and initialises it; the error says what failed.
base::Result<CurlAPI> loadCurl() {
  // The OpenSSL build first; the GnuTLS build has the same interface.
  void* lib = nullptr;
  std::string why;
  for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4"}) {
    lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) {
      break;
    }
    const char* err = ::dlerror();
    why += fmt::format("{}{}", why.empty() ? "" : "; ", err != nullptr ? err : name);
  }
  if (lib == nullptr) {
    return base::Fail(base::Errorf("cannot load libcurl: {}", why));
  }
  CurlAPI api{};
  std::string missing;
  const bool ok = symbol(lib, "curl_global_init", api.globalInit, missing) &&
                  symbol(lib, "curl_easy_init", api.easyInit, missing) &&
                  symbol(lib, "curl_easy_cleanup", api.easyCleanup, missing) &&
                  symbol(lib, "curl_easy_setopt", api.easySetopt, missing) &&
                  symbol(lib, "curl_easy_perform", api.easyPerform, missing) &&
                  symbol(lib, "curl_easy_getinfo", api.easyGetinfo, missing) &&
                  symbol(lib, "curl_easy_strerror", api.easyStrerror, missing) &&
                  symbol(lib, "curl_slist_append", api.slistAppend, missing) &&
                  symbol(lib, "curl_slist_free_all", api.slistFreeAll, missing);
  if (!ok) {
    return base::Fail(base::Errorf("libcurl lacks {}", missing));
  }
  if (const CURLcode code = api.globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return base::Fail(base::Errorf("curl_global_init: {}", api.easyStrerror(code)));
  }
  return api;
}

// libcurl, loaded once by the first caller (the others wait for it).
const base::Result<CurlAPI>& curl() {
  static const base::Result<CurlAPI> api = loadCurl();
  return api;
}

struct Transfer {
  const HttpOptions* options = nullptr;
  const HttpRequest* request = nullptr;
  bool following = false;
  std::stop_token stop;
  HttpResponse response;
  int status = 0;  // of the response whose headers came last
  std::size_t bodyBytes = 0;
  std::size_t headerBytes = 0;
  bool tooLarge = false;
  bool cancelled = false;
  std::optional<base::Error> sinkError;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->following && internal::IsRedirect(t->status)) {
    return n;  // the body of a redirect that is followed is nobody's
  }
  const std::size_t room = t->options->MaxBody - t->bodyBytes;
  const std::size_t take = std::min(n, room);
  if (t->request->OnBody && t->status >= 200 && t->status < 300) {
    if (take > 0) {
      if (base::Status st = t->request->OnBody(std::string_view(data, take)); !st) {
        t->sinkError = std::move(st.error());
        return 0;
      }
    }
  } else {
    t->response.Body.append(data, take);
  }
  t->bodyBytes += take;
  if (take < n) {
    t->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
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
    // A new response begins (after a 100 Continue): keep only the last.
    t->response.Headers.clear();
    const auto blank = line.find(' ');
    int status = 0;
    if (blank != std::string_view::npos) {
      const std::string_view code = line.substr(blank + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    t->status = status;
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
  explicit CurlClient(HttpOptions options) : options_(std::move(options)) {}

  base::Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop) const override {
#ifndef HUSHGATE_TEST_BUILD
    if (!options_.CAFile.empty()) {
      return base::Fail(base::WrapAs(
          base::Error(ErrHttpTLS), fmt::format("{} {}: roots from a file are for test builds only",
                                               request.Method, request.URL)));
    }
#endif
    return internal::Follow(options_, request, std::move(stop),
                            std::bind_front(&CurlClient::exchange, this));
  }

 private:
  base::Result<HttpResponse> exchange(const HttpRequest& request, bool following,
                                      const std::stop_token& stop,
                                      const internal::ExchangeTime& budget) const {
    const auto fail = [&request](const base::Fixed& kind, std::string_view detail) {
      return internal::ExchangeFailure(request, kind, detail);
    };

    const auto& loaded = curl();
    if (!loaded) {
      return fail(ErrHttpFailed, loaded.error().Text());
    }
    const CurlAPI& api = *loaded;
    const std::unique_ptr<CURL, void (*)(CURL*)> easy(api.easyInit(), api.easyCleanup);
    if (!easy) {
      return fail(ErrHttpFailed, "curl_easy_init");
    }
    curl_slist* rawHeaders = nullptr;
    for (const HttpHeader& h : request.Headers) {
      rawHeaders = api.slistAppend(rawHeaders, fmt::format("{}: {}", h.Name, h.Value).c_str());
    }
    const std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(rawHeaders, api.slistFreeAll);

    Transfer t;
    t.options = &options_;
    t.request = &request;
    t.following = following;
    t.stop = stop;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = easy.get();
    api.easySetopt(c, CURLOPT_URL, request.URL.c_str());
    if (IsLoopbackURL(request.URL)) {
      api.easySetopt(c, CURLOPT_PROXY, "");  // overrides the proxy variables of the environment
    }
    api.easySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easySetopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easySetopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easySetopt(c, CURLOPT_ERRORBUFFER, errbuf);
    api.easySetopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.Left.count()));
    api.easySetopt(c, CURLOPT_USERAGENT, options_.UserAgent.c_str());
    api.easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.CAFile.empty()) {
      api.easySetopt(c, CURLOPT_CAINFO, options_.CAFile.c_str());
      api.easySetopt(c, CURLOPT_CAPATH, nullptr);
    }
    // Redirects are followed by internal::Follow, one exchange each.
    api.easySetopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (!request.OnBody && !following) {
      // A body announced as too large fails before it comes; a streamed one is cut at the cap.
      api.easySetopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.MaxBody));
    }
    if (request.Method == "HEAD") {
      api.easySetopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.Method == "POST") {
      api.easySetopt(c, CURLOPT_POST, 1L);
    } else if (request.Method != "GET") {
      api.easySetopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
    if (!request.Body.empty() || request.Method == "POST") {
      api.easySetopt(c, CURLOPT_POSTFIELDS, request.Body.data());
      api.easySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    }
    api.easySetopt(c, CURLOPT_HTTPHEADER, headers.get());
    api.easySetopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    api.easySetopt(c, CURLOPT_WRITEDATA, &t);
    api.easySetopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    api.easySetopt(c, CURLOPT_HEADERDATA, &t);
    api.easySetopt(c, CURLOPT_NOPROGRESS, 0L);
    api.easySetopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    api.easySetopt(c, CURLOPT_XFERINFODATA, &t);

    const CURLcode code = api.easyPerform(c);
    if (t.sinkError) {
      return base::Fail(
          base::Wrap(std::move(*t.sinkError), fmt::format("{} {}", request.Method, request.URL)));
    }
    if (code != CURLE_OK) {
      const std::string detail = errbuf[0] != '\0' ? errbuf : api.easyStrerror(code);
      return fail(kindOf(code, t), detail);
    }
    long status = 0;
    api.easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.response.Status = static_cast<int>(status);
    return std::move(t.response);
  }

  const HttpOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(HttpOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

}  // namespace hushgate::os
