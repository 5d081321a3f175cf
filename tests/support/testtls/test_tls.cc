#include "testtls/test_tls.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hushgate::testtls {
namespace {

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TestCA::TestCA() {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() /
         fmt::format("hushgate-tls-{}-{:x}", ::getpid(), rd());
  std::filesystem::create_directories(dir_);
  const std::string d = dir_.string();
  {
    std::ofstream ext(dir_ / "server.ext");
    ext << "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  ok_ =
      run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-days 2 -subj /CN=HushgateTestCA "
                      "-keyout {0}/ca.key -out {0}/ca.pem",
                      d)) &&
      run(fmt::format(
          "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
          "-keyout {0}/server.key -out {0}/server.csr",
          d)) &&
      run(fmt::format("openssl x509 -req -in {0}/server.csr -CA {0}/ca.pem -CAkey {0}/ca.key "
                      "-CAcreateserial -days 2 -extfile {0}/server.ext -out {0}/server.pem",
                      d));
  if (!ok_) {
    ADD_FAILURE() << "openssl could not make the test certificates in " << d;
  }
}

TestCA::~TestCA() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Server::Server(const TestCA& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.CertFile().c_str(), ca.KeyFile().c_str())),
      tls_(true) {}

Server::Server() : server_(std::make_unique<httplib::Server>()), tls_(false) {}

Server::~Server() {
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool Server::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is lost if it comes before the accept loop runs, so wait for the loop.
  while (!server_->is_running()) {
    std::this_thread::yield();
  }
  return true;
}

std::string Server::URL(const std::string& path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

}  // namespace hushgate::testtls
