// hushgate-dnsstub: a fake upstream DNS server for end-to-end scripts and load tests. Prints
// the bound address on the standard output, then serves until interrupted.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/options.h"
#include "dnsstub/stub.h"

using namespace hushgate;

int main(int argc, char** argv) {
  std::string addr;
  std::string mode;
  std::string delay;
  std::string a;
  base::OptionSet opts("hushgate-dnsstub", base::OptionSet::OnError::Exit);
  opts.String(addr, "addr", "127.0.0.1:0", "listen address (UDP and TCP; port 0 picks one)");
  opts.String(mode, "mode", "answer", "answer, silent, servfail, nxdomain, short or long");
  opts.String(delay, "delay", "0", "wait before each reply, e.g. 500ms");
  opts.String(a, "a", "192.0.2.1", "address in the answer to A queries");
  // Leaves out the program name, so the parser sees the options alone.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!opts.Parse(args)) {
    return 2;
  }

  dnsstub::Options o;
  o.Addr = addr;
  const auto m = dnsstub::ParseMode(mode);
  const auto d = dnsstub::ParseDelay(delay);
  boost::system::error_code ec;
  // The form with an error code does not throw, so a bad address is reported below like the other
  // options.
  const auto v4 = boost::asio::ip::make_address_v4(a, ec);
  if (!m || !d || ec) {
    // Names the first failure in the order mode, delay, address. Bad options exit with 2, a stub
    // that cannot start with 1.
    std::fprintf(stderr, "hushgate-dnsstub: %s\n",
                 !m ? m.error().Text().c_str()
                    : (!d ? d.error().Text().c_str() : "-a must be an IPv4 address"));
    return 2;
  }
  o.Reply = *m;
  o.Delay = *d;
  o.A = v4.to_bytes();

  auto stub = dnsstub::Stub::Start(o);
  if (!stub) {
    std::fprintf(stderr, "%s\n", stub.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*stub)->Addr().c_str());
  // Output to a pipe is buffered, so without the flush a script waiting for the address would not
  // get it while the stub runs.
  std::fflush(stdout);

  boost::asio::io_context ctx;
  boost::asio::signal_set signals(ctx, SIGINT, SIGTERM);
  // The handler does nothing; the pending wait is what keeps run() from returning. After SIGINT or
  // SIGTERM no work is left and main ends with 0.
  signals.async_wait([](boost::system::error_code, int) {});
  ctx.run();
  return 0;
}
