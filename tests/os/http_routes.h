// The routes that the HTTP client tests (native over HTTPS, Win32 over plain HTTP) both
// serve, and the request they build.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>

#include "os/http_client.h"

namespace hushgate::os::fixture {

inline HttpRequest Request(std::string url, std::string method = "GET") {
  HttpRequest r;
  r.URL = std::move(url);
  r.Method = std::move(method);
  return r;
}

// Holds "/stall" requests until Release; Entered is set when one arrives (a test sends one).
class Stall {
 public:
  std::promise<void> Entered;

  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// "/hello" (a header and a body), "/moved" (302 to "/hello"), "/big" (5000 bytes), POST
// "/echo" (the X-Mode header and the body) and "/stall" (held by `stall`).
inline void AddRoutes(httplib::Server& http, Stall& stall) {
  http.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Test", "yes");
    res.set_content("hello", "text/plain");
  });
  http.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/hello", 302);
  });
  http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  http.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("X-Mode") + ":" + req.body, "text/plain");
  });
  http.Get("/stall", [&stall](const httplib::Request&, httplib::Response& res) {
    stall.Entered.set_value();
    stall.Wait();
    res.set_content("late", "text/plain");
  });
}

}  // namespace hushgate::os::fixture
