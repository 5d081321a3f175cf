// Hushgate, the window program: parses its options, makes the App and runs the window shell,
// or with -serve the browser bridge, until the page quits.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/log.h"
#include "base/options.h"
#include "cmd/hushgate-ui/host.h"
#include "cmd/hushgate-ui/shell.h"
#include "os/system.h"
#include "ui/app.h"
#include "ui/web_bridge.h"
#include "winsys/paths.h"

namespace {

int fatal(const std::string& text) {
  hushgate::base::Log("fatal: " + text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hushgate;
  ui::UseStartersConsole();
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool demo = false;
  bool dev = false;
  bool uninstall = false;
  std::string serve;
  std::int64_t demoPort = hushgate::ui::DemoPort;
  base::OptionSet opts("Hushgate", base::OptionSet::OnError::Exit);
  opts.Bool(demo, "demo", false,
            "preview mode: nothing is installed, runs the real lock rules in a temp folder");
  opts.Bool(dev, "dev", false, "offer the dev install (no lock) in the setup screen");
  opts.Bool(uninstall, "uninstall", false, "started by Settings > Apps > Uninstall");
  opts.String(serve, "serve", "",
              "development: serve the window's page to a browser on this loopback address "
              "(127.0.0.1:PORT) instead of opening the window");
#if defined(HUSHGATE_TEST_BUILD)
  // Tests run demos side by side, each on a port of its own (0: one the system picks).
  opts.Int(demoPort, "demo-port", hushgate::ui::DemoPort, "test build: the preview's port");
#endif
  auto rest = opts.Parse(args);
  if (rest && !rest->empty()) {
    std::fprintf(stderr, "Hushgate takes no arguments\n%s", opts.Usage().c_str());
    return 2;
  }

  os::Host host;
  ui::AppOptions ao;
  ao.Demo = demo;
  ao.Dev = dev;
  ao.Uninstall = uninstall;
  ao.DemoPort = static_cast<int>(demoPort);
  ao.Paths = winsys::DefaultPaths(host.Sys().Proc);
  ao.Host = ui::PlatformHost();
  ao.Sys = &host.Sys();
  auto app = ui::NewApp(std::move(ao));
  if (!app) {
    return fatal(app.error().Text());
  }
  if ((*app)->Demo()) {
    // The demo's folder stays after the run; where it is, for a look or a clean-up.
    base::Log("preview: settings in " + (*app)->DemoDir());
  }

  if (serve.empty()) {
    std::unique_ptr<ui::Shell> shell = ui::NativeShell();
    if (!shell) {
      return fatal(
          "this build has no window yet; open the page in a browser with -serve "
          "127.0.0.1:PORT");
    }
    if (base::Status st = shell->Run(**app); !st) {
      return fatal(st.error().Text());
    }
    return 0;
  }

  boost::asio::io_context main;
  boost::asio::signal_set interrupt(main, SIGINT, SIGTERM);
  interrupt.async_wait([&main](const boost::system::error_code&, int) { main.stop(); });
  auto bridge = ui::WebBridge::Start(
      serve, **app, [&main] { boost::asio::post(main, [&main] { main.stop(); }); });
  if (!bridge) {
    return fatal(bridge.error().Text());
  }
  std::printf("open %s\n", (*bridge)->URL().c_str());
  std::fflush(stdout);
  main.run();
  (*bridge)->Stop();
  return 0;
}
