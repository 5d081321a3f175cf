#include "ui/web_bridge.h"

#include <sodium.h>

#include <utility>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ui/page.h"

namespace hushgate::ui {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t maxBody = std::size_t{64} << 10;
constexpr int poolThreads = 4;

// The page's inline script and styles are its own; nothing else is loaded or framed.
constexpr std::string_view csp =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

http::Response textAnswer(int status, std::string_view text) {
  http::Response r;
  r.Status = status;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = std::string(text) + "\n";
  return r;
}

http::Response jsonAnswer(const json& j) {
  http::Response r;
  r.ContentType = "application/json";
  r.Fields.emplace_back("Cache-Control", "no-store");
  r.Body = j.dump();
  return r;
}

// Whether `addr` ("host:port") names a loopback host.
bool loopback(std::string_view addr) {
  return addr.starts_with("127.0.0.1:") || addr.starts_with("[::1]:");
}

}  // namespace

struct WebBridge::pool {
  boost::asio::thread_pool threads{poolThreads};
};

base::Result<std::unique_ptr<WebBridge>> WebBridge::Start(std::string_view addr, App& app,
                                                          std::function<void()> quit) {
  if (!loopback(addr)) {
    return base::Fail(ErrNotLoopback);
  }
  if (sodium_init() < 0) {
    return base::Fail(base::Error("browser bridge: no random source"));
  }
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);

  http::Limits limits;
  limits.MaxBody = maxBody;
  auto server = http::Server::Listen(addr, limits);
  if (!server) {
    return base::Fail(server.error());
  }
  std::unique_ptr<WebBridge> b(new WebBridge());
  b->app_ = &app;
  b->quit_ = std::move(quit);
  b->key_ = hex;
  b->host_ = (*server)->Addr();
  b->pool_ = std::make_unique<pool>();
  b->server_ = std::move(*server);
  WebBridge* self = b.get();
  b->server_->Serve([self](const http::Request&) {
    return http::Plan{.Run = [self](const http::Request& r) { return self->handle(r); },
                      .On = self->pool_->threads.get_executor()};
  });
  return b;
}

WebBridge::~WebBridge() {
  Stop();
}

void WebBridge::Stop() {
  if (server_) {
    server_->Stop();
  }
  if (pool_) {
    pool_->threads.join();
  }
}

std::string WebBridge::URL() const {
  return fmt::format("http://{}/#k={}", host_, key_);
}

bool WebBridge::allowed(const http::Request& req, http::Response& res) const {
  // The exact bound address: a page of another site that made its name resolve to the
  // loopback address (DNS rebinding) sends its own name.
  if (req.Field("Host") != host_) {
    res = textAnswer(403, "forbidden");
    return false;
  }
  const std::string_view origin = req.Field("Origin");
  if (!origin.empty() && origin != "http://" + host_) {
    res = textAnswer(403, "forbidden");
    return false;
  }
  return true;
}

http::Response WebBridge::handle(const http::Request& req) {
  http::Response res;
  if (!allowed(req, res)) {
    return res;
  }
  const std::string_view path = req.Path();
  if (!path.starts_with("/bridge/")) {
    if (req.Method != "GET" && req.Method != "HEAD") {
      return textAnswer(405, "method not allowed");
    }
    const PageFile* f = FindPageFile(path);
    if (f == nullptr) {
      return textAnswer(404, "not found");
    }
    res.ContentType = std::string(f->Type);
    res.Body = std::string(f->Bytes);
    res.Fields.emplace_back("Cache-Control", "no-store");
    res.Fields.emplace_back("X-Content-Type-Options", "nosniff");
    res.Fields.emplace_back("Content-Security-Policy", std::string(csp));
    res.Fields.emplace_back("Referrer-Policy", "no-referrer");
    return res;
  }
  if (req.Method != "POST") {
    return textAnswer(405, "method not allowed");
  }
  const std::string_view type = req.Field("Content-Type");
  if (type != "application/json") {
    return textAnswer(415, "expected application/json");
  }
  const std::string_view key = req.Field(KeyHeader);
  if (key.size() != key_.size() || sodium_memcmp(key.data(), key_.data(), key_.size()) != 0) {
    return textAnswer(403, "forbidden");
  }
  if (path == "/bridge/quit") {
    if (quit_) {
      quit_();
    }
    return jsonAnswer(json{{"ok", true}});
  }
  if (path != "/bridge/call") {
    return textAnswer(404, "not found");
  }
  const nlohmann::json in = nlohmann::json::parse(req.Body, nullptr, false);
  if (!in.is_object() || !in.contains("op") || !in["op"].is_string()) {
    return textAnswer(400, "expected {\"op\":...,\"args\":[...]}");
  }
  const nlohmann::json args = in.contains("args") ? in["args"] : nlohmann::json::array();
  auto out = app_->Call(in["op"].get<std::string>(), args);
  if (!out) {
    return jsonAnswer(json{{"ok", false}, {"error", out.error().Text()}});
  }
  return jsonAnswer(json{{"ok", true}, {"result", std::move(*out)}});
}

}  // namespace hushgate::ui
