#include "platform/http_client.h"

#include "platform/files.h"
#include "platform/message_loop.h"
#include "platform/run_time_error.h"
#include "platform/trust_anchors.h"
#include "tests/support/http_server.h"
#include "tests/support/manual_clock.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quenmark::platform {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;
using test::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

class Variable {
 public:
  Variable(const char* name, const std::string& value) : m_name(name), m_old(Environment(name)) {
    setenv(name, value.c_str(), 1);
  }
  ~Variable() { m_old.empty() ? unsetenv(m_name) : setenv(m_name, m_old.c_str(), 1); }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  const char* m_name;
  std::string m_old;
};

std::string Gzip(const std::string& text) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string packed(deflateBound(&stream, text.size()) + 32, '\0');
  std::string copy = text;
  stream.next_in = reinterpret_cast<Bytef*>(copy.data());
  stream.avail_in = static_cast<uInt>(copy.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  deflate(&stream, Z_FINISH);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return packed;
}

// A port of 127.0.0.1 that takes connections and never answers, or refuses them.
class DeafPort {
 public:
  explicit DeafPort(bool listening) : m_socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), size) != 0) throw std::runtime_error("no port");
    if (listening) listen(m_socket, 8);
    getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
  }
  ~DeafPort() { close(m_socket); }
  DeafPort(const DeafPort&) = delete;
  DeafPort& operator=(const DeafPort&) = delete;
  std::string Port() const { return std::to_string(m_port); }

 private:
  int m_socket;
  int m_port = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<HttpRequest> Request(const std::string& method, const std::string& address) {
    auto request = client->CreateRequest();
    request->Open(method, address);
    return request;
  }
  std::string Get(const std::string& address) {
    const auto request = Request("GET", address);
    request->Send();
    return std::to_string(request->Status()) + " " + request->responseText();
  }
  // The number of the fault that the statement raises, 0 when it raises none. Its text never shows a secret.
  template <typename Statement>
  std::int32_t Fault(Statement&& statement) {
    try {
      statement();
    } catch (const RunTimeError& error) {
      description = error.Description();
      EXPECT_THAT(description, Not(HasSubstr("secret")));
      return error.Number();
    }
    return 0;
  }
  std::int32_t FaultOfGet(const std::string& address) {
    return Fault([&] { Get(address); });
  }

  SystemClock clock;
  MessageLoop loop{clock};
  std::unique_ptr<HttpClient> client = MakeHttpClient(loop, "Feeder/1.0.0 (N; en-GB; DAEMON)");
  HttpServer server;
  std::string description;
};

TEST_F(HttpClientTest, SendsWhatItWasGivenAndReturnsAnyStatus) {
  server.Put("/v1/a", {.status = 401, .body = "no"});
  const auto request = Request("get", server.Address("/v1/a?q=x y\xC3\xA9&z=\"1\""));
  request->setRequestHeader("Accept", "text/plain");
  request->setRequestHeader("accept", "application/json");
  request->setRequestHeader("Authorization", "Bearer secret");
  request->setRequestHeader("X-Empty", "");
  request->setRequestHeader("Content-Length", "5");
  request->Send("a GET sends no body");
  EXPECT_EQ(request->Status(), 401);
  EXPECT_EQ(request->responseText(), "no");
  ASSERT_EQ(server.Seen().size(), 1u);
  const test::HttpSeen seen = server.Seen().front();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/a?q=x%20y%C3%A9&z=\"1\"");
  const std::map<std::string, std::string> expected = {{"accept", "application/json"},
                                                       {"accept-encoding", "gzip, deflate"},
                                                       {"authorization", "Bearer secret"},
                                                       {"host", "127.0.0.1:" + std::to_string(server.Port())},
                                                       {"user-agent", "Feeder/1.0.0 (N; en-GB; DAEMON)"},
                                                       {"x-empty", ""}};
  EXPECT_EQ(seen.headers, expected);
}

TEST_F(HttpClientTest, PostsWithAndWithoutABody) {
  server.Put("/p", {.body = "ok"});
  const std::string large(2'000'000, 'x');
  for (const std::string& body : {std::string(), std::string("a=1"), large}) {
    const auto request = Request("POST", server.Address("/p"));
    request->Send(body);
    EXPECT_EQ(request->responseText(), "ok");
    test::HttpSeen seen = server.Seen().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.headers["content-length"], std::to_string(body.size()));
    EXPECT_EQ(seen.headers["content-type"], body.empty() ? "" : "text/plain;charset=UTF-8");
    EXPECT_EQ(seen.headers.count("expect"), 0u);
  }
  const auto request = Request("POST", server.Address("/p"));
  request->setRequestHeader("Content-Type", "application/json; charset=UTF-8");
  request->Send();
  EXPECT_EQ(server.Seen().back().headers["content-type"], "application/json; charset=UTF-8");
}

TEST_F(HttpClientTest, KeepsItsConnection) {
  server.Put("/", {.body = "x"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(server.Address()), "200 x");
  EXPECT_EQ(server.Seen().back().connection, 1);
}

TEST_F(HttpClientTest, AnswersOfEveryForm) {
  const std::string text(100'000, 'y');
  server.Put("/chunked", {.body = text, .chunked = true});
  server.Put("/gzip", {.headers = {{"Content-Encoding", "gzip"}}, .body = Gzip(text)});
  server.Put("/latin", {.headers = {{"Content-Type", "text/html; charset=iso-8859-1"}}, .body = "caf\xE9"});
  server.Put("/bad", {.body = "a\xFFz"});
  server.Put("/close", {.raw = "HTTP/1.0 200 OK\r\n\r\nto the end"});
  server.Put("/none", {.raw = "HTTP/1.1 204 None\r\n\r\n"});
  EXPECT_EQ(Get(server.Address("/chunked")), "200 " + text);
  EXPECT_EQ(Get(server.Address("/gzip")), "200 " + text);
  EXPECT_EQ(Get(server.Address("/latin")), "200 caf\xC3\xA9");
  EXPECT_EQ(Get(server.Address("/bad")), "200 a\xEF\xBF\xBDz");
  EXPECT_EQ(Get(server.Address("/close")), "200 to the end");
  EXPECT_EQ(Get(server.Address("/none")), "204 ");
}

TEST_F(HttpClientTest, AnswersCutAnywhereAreFaultsAndTheNextRequestWorks) {
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  for (std::size_t size = 0; size < whole.size(); ++size) {
    server.Put("/cut", {.cutAfter = size, .raw = whole});
    EXPECT_EQ(FaultOfGet(server.Address("/cut?token=secret")), kHttpDownloadFailed) << size;
    EXPECT_THAT(description, HasSubstr(server.Address("/cut")));
  }
  server.Put("/chunk", {.body = "abc", .chunked = true, .cutAfter = 60});
  EXPECT_EQ(FaultOfGet(server.Address("/chunk")), kHttpDownloadFailed);
  server.Put("/cut", {.raw = whole});
  EXPECT_EQ(Get(server.Address("/cut")), "200 abc");
}

TEST_F(HttpClientTest, RefusesWhatIsNoAnswer) {
  server.Put("/garbage", {.raw = "no http at all\r\n\r\n"});
  server.Put("/coding", {.headers = {{"Content-Encoding", "gzip"}}, .body = "not packed"});
  EXPECT_EQ(FaultOfGet(server.Address("/garbage")), kHttpDownloadFailed);
  EXPECT_EQ(FaultOfGet(server.Address("/coding")), kHttpDownloadFailed);
}

TEST_F(HttpClientTest, TheAnswerLimitHoldsForDeclaredDecodedAndEndlessBodies) {
  HttpLimits limits;
  limits.answerLimit = 1000;
  client->SetLimits(limits);
  server.Put("/fits", {.body = std::string(1000, 'x')});
  server.Put("/packed", {.headers = {{"Content-Encoding", "gzip"}}, .body = Gzip(std::string(1001, 'x'))});
  server.Put("/endless", {.body = std::string(100, 'x'), .endless = true});
  server.Put("/declared", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50000000\r\n\r\n"});
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 10'000; ++i) head += "X-Field: " + std::string(50, 'x') + "\r\n";
  server.Put("/head", {.raw = head + "\r\n"});
  EXPECT_EQ(Get(server.Address("/fits")), "200 " + std::string(1000, 'x'));
  for (const char* path : {"/packed", "/endless", "/declared", "/head"}) {
    EXPECT_EQ(FaultOfGet(server.Address(path)), kHttpAnswerTooLarge) << path;
  }
}

TEST_F(HttpClientTest, TimeLimits) {
  HttpLimits limits;
  limits.totalTimeout = 50ms;
  client->SetLimits(limits);
  server.Put("/slow", {.delay = 60s});
  EXPECT_EQ(FaultOfGet(server.Address("/slow?token=secret")), kHttpTimeout);
  limits.totalTimeout = 60s;
  limits.connectTimeout = 50ms;
  client->SetLimits(limits);
  const DeafPort deaf(true);
  EXPECT_EQ(FaultOfGet("https://127.0.0.1:" + deaf.Port() + "/"), kHttpTimeout);  // no TLS handshake
}

// The limits are libcurl's own and count real time, also when the loop's clock stands still between its skips.
TEST_F(HttpClientTest, TimeLimitsHoldUnderAClockThatSkips) {
  test::ManualClock manual;
  MessageLoop manualLoop(manual);
  client = MakeHttpClient(manualLoop, "test");
  HttpLimits limits;
  limits.totalTimeout = 50ms;
  client->SetLimits(limits);
  server.Put("/slow", {.delay = 60s});
  EXPECT_EQ(FaultOfGet(server.Address("/slow")), kHttpTimeout);
  client.reset();
}

TEST_F(HttpClientTest, AddressesThatAreRefusedBeforeAnythingIsSent) {
  const struct {
    std::string address;
    std::int32_t number;
  } rows[] = {{"file:///etc/passwd", kHttpInvalidAddress},
              {"ftp://127.0.0.1/a?secret", kHttpUnknownProtocol},
              {"relative/path?secret", kHttpInvalidAddress},
              {"", kHttpInvalidAddress},
              {"http://", kHttpInvalidAddress},
              {"http://a b/", kHttpInvalidAddress},
              {"gopher://127.0.0.1:70/x", kHttpUnknownProtocol}};
  for (const auto& row : rows) {
    EXPECT_EQ(Fault([&] { Request("GET", row.address); }), row.number) << row.address;
  }
  EXPECT_EQ(Fault([&] { Request("GET /x HTTP/1.1\r\nHost: y", server.Address()); }), kHttpInvalidArgument);
  EXPECT_TRUE(server.Seen().empty());
}

TEST_F(HttpClientTest, HeadersThatWouldSplitTheHeadAreRefused) {
  const auto request = Request("GET", server.Address("/?secret"));
  for (const std::string& value :
       {std::string("a\r\nX: y"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    EXPECT_EQ(Fault([&] { request->setRequestHeader("X", value); }), kHttpInvalidArgument);
  }
  for (const std::string& name :
       {std::string(), std::string("a b"), std::string("a\r\n"), std::string("a:"), std::string("\xC3\xA9")}) {
    EXPECT_EQ(Fault([&] { request->setRequestHeader(name, "x"); }), kHttpInvalidArgument) << name;
  }
  request->Send();
  EXPECT_EQ(server.Seen().front().headers.count("x"), 0u);
}

TEST_F(HttpClientTest, CallsInTheWrongOrderAreFaults) {
  const auto request = client->CreateRequest();
  EXPECT_EQ(Fault([&] { request->Send(); }), kHttpWrongState);
  EXPECT_EQ(Fault([&] { request->setRequestHeader("A", "b"); }), kHttpWrongState);
  EXPECT_EQ(Fault([&] { request->Status(); }), kHttpWrongState);
  request->Open("GET", server.Address());
  EXPECT_EQ(Fault([&] { request->responseText(); }), kHttpWrongState);
  request->Send();
  EXPECT_EQ(request->Status(), 404);
  EXPECT_EQ(Fault([&] { request->Send(); }), kHttpWrongState);
  request->Open("GET", server.Address());
  EXPECT_EQ(Fault([&] { request->Status(); }), kHttpWrongState);
}

TEST_F(HttpClientTest, NobodyThereIsAFault) {
  const DeafPort refusing(false);
  EXPECT_EQ(FaultOfGet("http://127.0.0.1:" + refusing.Port() + "/a?token=secret"), kHttpCannotConnect);
  EXPECT_EQ(description, "The connection could not be made: http://127.0.0.1:" + refusing.Port() + "/a");
  EXPECT_EQ(FaultOfGet("http://user:secret@127.0.0.1:" + refusing.Port() + "/"), kHttpCannotConnect);
}

TEST_F(HttpClientTest, RedirectsChangeTheMethodAsTheirStatusSays) {
  const struct {
    int status;
    const char* method;
    const char* then;
    bool body;
  } rows[] = {{301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
              {307, "POST", "POST", true}, {308, "POST", "POST", true}, {302, "GET", "GET", false},
              {301, "PUT", "PUT", true},   {303, "PUT", "GET", false}};
  server.Put("/end", {.body = "end"});
  for (const auto& row : rows) {
    server.Put("/from", {.status = row.status, .headers = {{"Location", "end?x=\xC3\xA9"}}, .body = "moved"});
    const auto request = Request(row.method, server.Address("/from"));
    request->setRequestHeader("Content-Type", "application/json");
    request->setRequestHeader("Authorization", "Bearer own");
    request->Send("{}");
    EXPECT_EQ(request->responseText(), "end");
    test::HttpSeen seen = server.Seen().back();
    EXPECT_EQ(seen.target, "/end?x=%c3%a9");
    EXPECT_EQ(seen.method, row.then) << row.status;
    EXPECT_EQ(seen.body, row.body ? "{}" : "") << row.status;
    EXPECT_EQ(seen.headers.count("content-type"), row.body || std::string(row.method) == "GET" ? 1u : 0u) << row.status;
    EXPECT_EQ(seen.headers["authorization"], "Bearer own");
  }
}

TEST_F(HttpClientTest, AnswersThatLookLikeRedirectsAreAnswers) {
  server.Put("/304", {.status = 304, .headers = {{"Location", "/end"}}});
  server.Put("/nowhere", {.status = 302, .body = "stay"});
  EXPECT_EQ(Get(server.Address("/304")), "304 ");
  EXPECT_EQ(Get(server.Address("/nowhere")), "302 stay");
}

TEST_F(HttpClientTest, CredentialsStayWithTheirServer) {
  HttpServer other;
  other.Put("/away", {.status = 302, .headers = {{"Location", server.Address("/back")}}});
  server.Put("/to",
             {.status = 307,
              .headers = {{"Location", "http://user:pass@127.0.0.1:" + std::to_string(other.Port()) + "/away"}}});
  server.Put("/back", {.body = "there"});
  const auto request = Request("GET", server.Address("/to"));
  request->setRequestHeader("Authorization", "Bearer secret");
  request->setRequestHeader("Cookie", "secret");
  request->setRequestHeader("X-Kept", "yes");
  request->Send();
  EXPECT_EQ(request->responseText(), "there");
  ASSERT_EQ(other.Seen().size(), 1u);
  ASSERT_EQ(server.Seen().size(), 2u);
  EXPECT_EQ(server.Seen().front().headers.count("authorization"), 1u);
  // Not even back at the first server: the other one chose that address.
  for (const test::HttpSeen& seen : {other.Seen().front(), server.Seen().back()}) {
    EXPECT_EQ(seen.headers.count("authorization"), 0u);
    EXPECT_EQ(seen.headers.count("cookie"), 0u);
    EXPECT_EQ(seen.headers.count("x-kept"), 1u);
  }
}

TEST_F(HttpClientTest, RedirectsThatAreRefused) {
  for (const char* location : {"file:///etc/passwd", "ftp://127.0.0.1/", "http://127.0.0.1:99999/", "/round"}) {
    server.Put("/round", {.status = 302, .headers = {{"Location", location}}});
    EXPECT_EQ(FaultOfGet(server.Address("/round?secret")), kHttpRedirectFailed) << location;
  }
  EXPECT_EQ(server.Seen().size(), 3u + 11u);
  HttpServer secure(HttpServer::Security::kTls);
  const Variable trust("SSL_CERT_FILE", secure.CertificateFile());
  client = MakeHttpClient(loop, "test");
  secure.Put("/down", {.status = 302, .headers = {{"Location", server.Address("/end")}}});
  server.Put("/up", {.status = 302, .headers = {{"Location", secure.Address("/end")}}});
  secure.Put("/end", {.body = "safe"});
  EXPECT_EQ(FaultOfGet(secure.Address("/down")), kHttpRedirectFailed);
  EXPECT_EQ(Get(server.Address("/up")), "200 safe");
}

TEST_F(HttpClientTest, TrustsTheSystemsAnchorsAndThoseOfTheNamedFile) {
  HttpServer secure(HttpServer::Security::kTls);
  secure.Put("/", {.body = "safe"});
  EXPECT_EQ(FaultOfGet(secure.Address("/?token=secret")), kHttpInvalidCertificate);
  const std::string system = LoadTrustAnchors();
  {
    const Variable trust("SSL_CERT_FILE", secure.CertificateFile());
    client = MakeHttpClient(loop, "test");
    EXPECT_EQ(LoadTrustAnchors(), ReadWholeFile(kSystemTrustAnchors) + "\n" + ReadWholeFile(secure.CertificateFile()));
  }
  EXPECT_EQ(Get(secure.Address()), "200 safe");
  EXPECT_EQ(Get(secure.Address()), "200 safe");
  EXPECT_EQ(secure.Seen().front().connection, secure.Seen().back().connection);
  // The certificate is for the name alone.
  EXPECT_EQ(FaultOfGet("https://127.0.0.1:" + std::to_string(secure.Port()) + "/"), kHttpInvalidCertificate);
  const Variable missing("SSL_CERT_FILE", "/no/such/file");
  client = MakeHttpClient(loop, "test");
  EXPECT_EQ(FaultOfGet(secure.Address()), kHttpInvalidCertificate);
}

TEST_F(HttpClientTest, LoopbackGoesPastTheProxyAndTheRestThroughIt) {
  const DeafPort refusing(false);
  server.Put("/", {.body = "direct"});
  {
    const Variable proxy("http_proxy", "http://127.0.0.1:" + refusing.Port());
    EXPECT_EQ(Get(server.Address()), "200 direct");
  }
  const Variable proxy("http_proxy", "http://127.0.0.1:" + std::to_string(server.Port()));
  const Variable none("no_proxy", "");
  server.Put("http://example.invalid/", {.body = "by proxy"});
  EXPECT_EQ(Get("http://example.invalid/"), "200 by proxy");
}

TEST_F(HttpClientTest, EverythingElseGoesOnWhileARequestWaits) {
  server.Put("/slow", {.body = "slow", .after = "/inner"});
  server.Put("/inner", {.body = "inner"});
  int ticks = 0;
  std::string inner;
  Timer timer(loop, 5ms, [&] {
    if (++ticks == 2) inner = Get(server.Address("/inner"));
  });
  timer.SetEnabled(true);
  EXPECT_EQ(Get(server.Address("/slow")), "200 slow");
  EXPECT_EQ(inner, "200 inner");
  EXPECT_GE(ticks, 2);
}

TEST_F(HttpClientTest, ANestedRequestMayOutliveTheOuterOne) {
  server.Put("/fast", {.body = "fast", .after = "/slow"});
  server.Put("/slow", {.body = "slow", .delay = 50ms});
  std::string inner;
  Timer timer(loop, 1ms, [&] {
    timer.SetEnabled(false);
    inner = Get(server.Address("/slow"));
  });
  timer.SetEnabled(true);
  EXPECT_EQ(Get(server.Address("/fast")), "200 fast");
  EXPECT_EQ(inner, "200 slow");
}

TEST_F(HttpClientTest, AHandlerMayDestroyTheRequestAndTheClientDuringTheWait) {
  server.Put("/slow", {.body = "slow", .after = "/go"});
  auto request = Request("GET", server.Address("/slow"));
  Timer timer(loop, 1ms, [&] {
    if (!request) return;
    EXPECT_EQ(Fault([&] { request->Open("GET", server.Address()); }), kHttpWrongState);
    EXPECT_EQ(Fault([&] { request->Send(); }), kHttpWrongState);
    request.reset();
    Get(server.Address("/go"));
    client.reset();
  });
  timer.SetEnabled(true);
  HttpRequest& sending = *request;
  sending.Send();
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(server.Seen().size(), 2u);
}

TEST_F(HttpClientTest, AnExceptionOfAHandlerEndsTheRequest) {
  struct Exit {};
  server.Put("/slow", {.body = "slow", .delay = 60s});
  const auto request = Request("GET", server.Address("/slow"));
  Timer timer(loop, 1ms, [] { throw Exit{}; });
  timer.SetEnabled(true);
  EXPECT_THROW(request->Send(), Exit);
  timer.SetEnabled(false);
  EXPECT_EQ(Fault([&] { request->Status(); }), kHttpWrongState);
  server.Put("/fast", {.body = "fast"});
  request->Open("GET", server.Address("/fast"));
  request->Send();
  EXPECT_EQ(request->responseText(), "fast");
}

TEST_F(HttpClientTest, LongAddressesAreSentWhole) {
  const std::string query(120'000, 's');
  server.Put("/long", {.body = "ok"});
  EXPECT_EQ(Get(server.Address("/long?symbols=" + query)), "200 ok");
  EXPECT_EQ(server.Seen().front().target, "/long?symbols=" + query);
}

}  // namespace
}  // namespace quenmark::platform
