#include "http/server.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/asio_ip.h"

namespace hushgate::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A client on raw sockets, so that a test can send what no HTTP library would.
class rawClient {
 public:
  explicit rawClient(int port) {
    boost::system::error_code ec;
    sock_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    connected_ = !ec;
  }
  bool Connected() const { return connected_; }

  // Sends `bytes` while reading; returns what came back before the server closed the
  // connection or `limit` passed.
  std::string Exchange(const std::string& bytes, std::chrono::milliseconds limit = 5s) {
    if (!bytes.empty()) {
      asio::async_write(sock_, asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
    }
    return Read(limit);
  }
  // What arrives until the server closes the connection or `limit` passes.
  std::string Read(std::chrono::milliseconds limit = 5s) {
    std::string out;
    bool ended = false;
    readMore(out, ended);
    ctx_.restart();
    ctx_.run_for(limit);
    boost::system::error_code ignored;
    trickle_.cancel();
    if (!ended) {
      sock_.cancel(ignored);
    }
    ctx_.restart();
    ctx_.run();
    closed_ = ended;
    return out;
  }
  // Whether the last Read ended because the server closed the connection.
  bool Closed() const { return closed_; }
  // Sends without reading.
  void Send(const std::string& bytes) {
    boost::system::error_code ignored;
    asio::write(sock_, asio::buffer(bytes), ignored);
  }
  // During the next Read, sends `byte` every `every`, on the reading thread (a socket may
  // not be used from two threads at once).
  void TrickleWhileReading(char byte, std::chrono::milliseconds every) {
    trickle_.expires_after(every);
    trickle_.async_wait([this, byte, every](boost::system::error_code ec) {
      if (ec) {
        return;
      }
      Send(std::string(1, byte));
      TrickleWhileReading(byte, every);
    });
  }

 private:
  void readMore(std::string& out, bool& ended) {
    sock_.async_read_some(asio::buffer(chunk_),
                          [this, &out, &ended](boost::system::error_code ec, std::size_t n) {
                            out.append(chunk_.data(), n);
                            if (ec) {
                              ended = ec != asio::error::operation_aborted;
                              trickle_.cancel();
                              return;
                            }
                            readMore(out, ended);
                          });
  }

  asio::io_context ctx_;
  tcp::socket sock_{ctx_};
  asio::steady_timer trickle_{ctx_};
  std::array<char, 4096> chunk_{};
  bool connected_ = false;
  bool closed_ = false;
};

int statusOf(const std::string& response) {
  constexpr std::string_view prefix = "HTTP/1.1 ";
  if (response.size() < prefix.size() + 3 || !response.starts_with(prefix)) {
    return 0;
  }
  return std::stoi(response.substr(prefix.size(), 3));
}

// Marks refusals so that a test sees they come in the owner's form.
Response ownRefusal(int status, std::string_view reason) {
  return Response{.Status = status,
                  .ContentType = "text/plain",
                  .Fields = {},
                  .Body = "own refusal: " + std::string(reason),
                  .Close = true};
}

Router echoRouter() {
  return [](const Request&) {
    return Plan{.Run = [](const Request& req) {
      return Response{.Status = 200,
                      .ContentType = "text/plain",
                      .Fields = {},
                      .Body = req.Method + " " + req.Target + " " + req.Body,
                      .Close = false};
    }};
  };
}

std::unique_ptr<Server> start(Limits limits, Router router = echoRouter()) {
  limits.Refuse = ownRefusal;
  auto s = Server::Start("127.0.0.1:0", std::move(router), std::move(limits));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

const std::string simpleGet = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

TEST(HTTPServer, RefusesOversizedOrMalformedRequestsInTheOwnersForm) {
  std::string manyFields = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (manyFields.size() < 200'000) {
    manyFields += "X-Field: value\r\n";
  }
  manyFields += "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"many short header lines", manyFields, 431},
      {"one long header line",
       "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(MaxHead, 'a') + "\r\n\r\n", 431},
      {"not a request line", "HELLO THERE\r\n\r\n", 400},
      {"body longer than allowed",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'b'), 413},
      {"chunked body longer than allowed",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" +
           std::string(65, 'b') + "\r\n0\r\n\r\n",
       413},
  };
  auto server = start(Limits{.MaxBody = 64});
  ASSERT_NE(server, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rawClient client(server->Port());
    ASSERT_TRUE(client.Connected());
    const std::string res = client.Exchange(c.request);
    EXPECT_EQ(statusOf(res), c.status) << res.substr(0, 200);
    EXPECT_NE(res.find("own refusal: "), std::string::npos);
    EXPECT_TRUE(client.Closed());
  }
  // A body within the limit is read and handed over.
  rawClient ok(server->Port());
  const std::string res = ok.Exchange(
      "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  EXPECT_EQ(statusOf(res), 200);
  EXPECT_NE(res.find("POST /p body"), std::string::npos);
}

TEST(HTTPServer, SilentConnectionsMakeRoomForNewRequests) {
  auto server = start(Limits{.MaxConnections = 4});
  ASSERT_NE(server, nullptr);
  std::vector<std::unique_ptr<rawClient>> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<rawClient>(server->Port()));
    ASSERT_TRUE(silent.back()->Connected());
  }
  rawClient late(server->Port());
  const std::string res = late.Exchange(simpleGet, 3s);
  EXPECT_EQ(statusOf(res), 200) << res;
  // The oldest silent ones were dropped for the newer connections.
  EXPECT_EQ(silent.front()->Read(3s), "");
  EXPECT_TRUE(silent.front()->Closed());
}

TEST(HTTPServer, DeadlineCoversTheWholeHeadNotEachRead) {
  auto server = start(Limits{.HeadTimeout = 300ms});
  ASSERT_NE(server, nullptr);
  rawClient slow(server->Port());
  slow.Send("GET / HTTP/1.1\r\n");
  // Others are served while the head is slow.
  rawClient other(server->Port());
  EXPECT_EQ(statusOf(other.Exchange(simpleGet)), 200);
  // One byte of a header line every 50 ms: each read is quick, the head never ends.
  slow.TrickleWhileReading('a', 50ms);
  const std::string res = slow.Read(5s);
  EXPECT_EQ(statusOf(res), 408) << res;
  EXPECT_NE(res.find("own refusal: "), std::string::npos);
}

TEST(HTTPServer, FullOfBusyConnectionsRefusesTheNextWith503) {
  auto server = start(Limits{.MaxConnections = 2});
  ASSERT_NE(server, nullptr);
  std::vector<std::unique_ptr<rawClient>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<rawClient>(server->Port()));
    busy.back()->Send("GET / HTTP/1.1\r\n");  // a head under way is not idle
  }
  std::this_thread::sleep_for(100ms);  // the server has read their first bytes
  rawClient next(server->Port());
  const std::string res = next.Exchange(simpleGet);
  EXPECT_EQ(statusOf(res), 503) << res;
  EXPECT_NE(res.find("own refusal: "), std::string::npos);
  // The busy ones were kept and finish their requests.
  EXPECT_EQ(statusOf(busy[0]->Exchange("Host: a\r\nConnection: close\r\n\r\n")), 200);
}

TEST(HTTPServer, SecondListenerOnTheSameAddressFails) {
  auto first = start(Limits{});
  ASSERT_NE(first, nullptr);
  const std::string addr = first->Addr();
  auto second = Server::Listen(addr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::ErrAddressHeld));
  EXPECT_NE(second.error().Text().find(addr), std::string::npos) << second.error().Text();
  // Once the first has stopped, the address is free again.
  first->Stop();
  auto again = Server::Listen(addr);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(HTTPServer, BadAddressesFail) {
  for (const char* addr : {"127.0.0.1", "localhost:80", "300.0.0.1:80", "127.0.0.1:99999"}) {
    SCOPED_TRACE(addr);
    auto s = Server::Listen(addr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrListen));
  }
}

// Holds handlers on another executor until released.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Pass() {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  void WaitForOne() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return waiting > 0; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(HTTPServer, SlowHandlersElsewhereDoNotHoldOthers) {
  asio::thread_pool pool(1);
  gate g;
  auto server = start(Limits{}, [&](const Request& req) {
    if (req.Target == "/slow") {
      return Plan{
          .Run =
              [&g](const Request&) {
                g.Pass();
                return Response{
                    .Status = 200, .ContentType = {}, .Fields = {}, .Body = "slow", .Close = false};
              },
          .On = pool.get_executor()};
    }
    return echoRouter()(req);
  });
  ASSERT_NE(server, nullptr);
  rawClient slow(server->Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  g.WaitForOne();
  rawClient fast(server->Port());
  EXPECT_EQ(statusOf(fast.Exchange(simpleGet)), 200);
  g.Open();
  const std::string res = slow.Read();
  EXPECT_EQ(statusOf(res), 200);
  EXPECT_NE(res.find("slow"), std::string::npos);
  pool.join();
}

TEST(HTTPServer, StopWhileAHandlerRunsElsewhereDropsItsAnswer) {
  asio::thread_pool pool(1);
  gate g;
  auto server = start(Limits{}, [&](const Request&) {
    return Plan{.Run =
                    [&g](const Request&) {
                      g.Pass();
                      return Response{};
                    },
                .On = pool.get_executor()};
  });
  ASSERT_NE(server, nullptr);
  rawClient client(server->Port());
  client.Send(simpleGet);
  g.WaitForOne();
  server->Stop();
  g.Open();
  pool.join();  // the answer goes nowhere
  EXPECT_EQ(client.Read(2s), "");
  EXPECT_TRUE(client.Closed());
  server.reset();
}

TEST(HTTPServer, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  auto server = start(Limits{});
  ASSERT_NE(server, nullptr);
  rawClient client(server->Port());
  const std::string res = client.Exchange(
      "GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\nConnection: "
      "close\r\n\r\n");
  const auto one = res.find("GET /one");
  const auto two = res.find("GET /two");
  ASSERT_NE(one, std::string::npos) << res;
  ASSERT_NE(two, std::string::npos) << res;
  EXPECT_LT(one, two);
  EXPECT_TRUE(client.Closed());
}

TEST(HTTPRequest, FieldsAreFoundWhateverTheirCase) {
  Request r{.Method = "GET",
            .Target = "/api/status?x=1",
            .Fields = {{"content-TYPE", "application/json"}, {"Host", "h"}, {"host", "second"}},
            .Body = {}};
  EXPECT_EQ(r.Field("Content-Type"), "application/json");
  EXPECT_EQ(r.Field("HOST"), "h");
  EXPECT_EQ(r.Field("Origin"), "");
  EXPECT_EQ(r.Path(), "/api/status");
}

}  // namespace
}  // namespace hushgate::http
