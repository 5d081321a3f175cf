// Test helpers for HTTPS: a certificate authority made fresh for each test run (with the
// openssl tool) and a loopback HTTPS server whose certificate that authority signed.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace hushgate::testtls {

// A temporary folder with ca.pem (the root to trust), server.pem and server.key (valid for
// 127.0.0.1 and localhost). The folder is removed with the object.
class TestCA {
 public:
  // Fails the current test (and leaves Ok() false) when openssl is missing or fails.
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  bool Ok() const { return ok_; }
  std::string CAFile() const { return (dir_ / "ca.pem").string(); }
  std::string CertFile() const { return (dir_ / "server.pem").string(); }
  std::string KeyFile() const { return (dir_ / "server.key").string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// An httplib server on 127.0.0.1 with a free port, running on its own thread until the
// object goes. Register handlers on Http() before Start().
class Server {
 public:
  // HTTPS with the CA's server certificate.
  explicit Server(const TestCA& ca);
  // Plain HTTP.
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  httplib::Server& Http() { return *server_; }
  // Binds and starts serving; returns false when binding failed.
  bool Start();
  int Port() const { return port_; }
  // "https://127.0.0.1:<port>" or "http://..." followed by `path`.
  std::string URL(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace hushgate::testtls
