// The browser bridge: serves the page and the App over HTTP on a loopback address, so that the
// window's page runs in an ordinary browser (development, the browser tests). Guarded like the
// control API and more: the Host header must name the bound address exactly, a request with
// a foreign Origin is refused, and every App call carries the run's secret, which only the
// address printed at start knows (in its fragment, so it never goes over the wire in a URL).
//
//   GET  /, /index.html, /i18n.js         the page files
//   POST /bridge/call  {"op":..,"args":[..]}  -> {"ok":true,"result":..} or
//   {"ok":false,"error":".."} POST /bridge/quit                      the page's Close: ends the run
//
// Thread safety: App calls run on a small pool of the bridge's own, several at once (the page
// polls while an install runs). Stop and the destructor join it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"
#include "ui/app.h"

namespace hushgate::ui {

inline constexpr base::Fixed ErrNotLoopback{
    "the browser bridge listens on 127.0.0.1 or [::1] only"};
// The header that carries the run's secret.
inline constexpr std::string_view KeyHeader = "X-Hushgate-Key";

class WebBridge {
 public:
  // Listens on `addr` (a loopback address with a port; port 0 picks one) for `app`, which
  // must outlive the bridge. `quit` runs when the page asks to close (on a pool thread).
  [[nodiscard]] static base::Result<std::unique_ptr<WebBridge>> Start(std::string_view addr,
                                                                      App& app,
                                                                      std::function<void()> quit);
  ~WebBridge();
  WebBridge(const WebBridge&) = delete;
  WebBridge& operator=(const WebBridge&) = delete;

  // The address to open: "http://127.0.0.1:PORT/#k=SECRET".
  [[nodiscard]] std::string URL() const;
  // "127.0.0.1:PORT", what the Host header must be.
  [[nodiscard]] const std::string& Host() const { return host_; }
  [[nodiscard]] const std::string& Key() const { return key_; }
  void Stop();

 private:
  struct pool;
  WebBridge() = default;
  http::Response handle(const http::Request& req);
  bool allowed(const http::Request& req, http::Response& res) const;

  App* app_ = nullptr;
  std::function<void()> quit_;
  std::string host_;
  std::string key_;
  std::unique_ptr<pool> pool_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace hushgate::ui
