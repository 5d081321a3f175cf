// The real program as a Windows service (under Wine in CI): registered with the service
// manager as the installation registers it, started, asked for its status on the control API's
// own address, and stopped with the Stop control.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include "os/http_client.h"
#include "os/service_manager.h"
#include "support/winservice/winservice.h"

namespace hushgate::os {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kName = "HushgateSvc";  // the installed service's name
constexpr std::string_view kStatusURL = "http://127.0.0.1:47653/api/status";

// Whether this process may bind the filter's port (under Wine: whether the Linux user may bind
// ports below 1024).
bool mayBindPort53() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    return false;
  }
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool denied = bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 &&
                      WSAGetLastError() == WSAEACCES;
  closesocket(s);
  WSACleanup();
  return !denied;
}

TEST(ServiceWin32, RunsUnderTheServiceManagerAnswersStatusAndStopsWithExitCode0) {
  if (!mayBindPort53()) {
    GTEST_SKIP() << "this user may not bind port 53 (on Linux: not root)";
  }
  auto scm = NewServiceManager()->Connect({.Create = true});
  if (!scm && base::Is(scm.error(), ErrAccessDenied)) {
    GTEST_SKIP() << "not an administrator";
  }
  ASSERT_TRUE(scm) << scm.error().Text();
  if (auto old = (*scm)->Open(kName, ServiceAccess::All)) {
    (void)(*old)->Stop();
    (void)(*old)->Delete();
  }
  // Copied next to this test program by the build.
  const std::string exe = testsupport::BesideThisProgram("HushgateService.exe");
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::u8path(exe))) << exe;
  ServiceDefinition def;
  def.Name = std::string(kName);
  def.Config.Start = StartType::Demand;
  def.Config.CommandLine = "\"" + exe + "\" service";
  def.Config.DisplayName = "Hushgate";
  def.Description = "created by a test";
  auto svc = (*scm)->Create(def);
  ASSERT_TRUE(svc) << svc.error().Text();

  base::Status started = testsupport::StartWhenReady(**svc);
  ASSERT_TRUE(started) << started.error().Text();
  // The service reports Running once the filter, the block page and the API listen.
  auto running = testsupport::WaitFor(**svc, ServiceState::Running, 60s);
  ASSERT_TRUE(running) << running.error().Text();
  ASSERT_EQ(running->State, ServiceState::Running)
      << "state " << static_cast<int>(running->State) << ", exit code " << running->ExitCode;
  EXPECT_NE(running->ProcessId, 0u);

  HttpOptions opts;
  opts.Timeout = 10s;
  const auto client = NewHttpClient(opts);
  HttpRequest req;
  req.URL = std::string(kStatusURL);
  auto res = client->Do(req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 200) << res->Body;
  EXPECT_NE(res->Body.find("\"installed\":false"), std::string::npos) << res->Body;
  EXPECT_NE(res->Body.find("\"blockedDomains\":"), std::string::npos) << res->Body;

  EXPECT_TRUE((*svc)->Stop());
  auto stopped = testsupport::WaitFor(**svc, ServiceState::Stopped, 60s);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->State, ServiceState::Stopped);
  EXPECT_EQ(stopped->ExitCode, 0u);
  EXPECT_TRUE((*svc)->Delete());
}

}  // namespace
}  // namespace hushgate::os
