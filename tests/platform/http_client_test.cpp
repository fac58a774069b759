#include "platform/http_client.h"

#include "platform/files.h"
#include "platform/message_loop.h"
#include "platform/run_time_error.h"
#include "platform/trust_anchors.h"
#include "tests/support/environment_variable.h"
#include "tests/support/http_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/plain_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <string>

namespace quenmark::platform {
namespace {

using namespace std::chrono_literals;
using test::Descriptor;
using test::EnvironmentVariable;
using test::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Gzip(std::string text) {
  std::string packed(text.size() + 100, '\0');
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  stream.next_in = reinterpret_cast<Bytef*>(text.data());
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  deflate(&stream, Z_FINISH);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return packed;
}

std::string LocalAddress(int port, const std::string& rest = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + rest;
}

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
  const auto request = Request("get", server.Address("/v1/a?q=x\t\x7F y\xC3\xA9%20&z=\"1\""));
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
  EXPECT_EQ(seen.target, "/v1/a?q=x%09%7F%20y%C3%A9%20&z=\"1\"");
  const std::map<std::string, std::string> expected = {{"accept", "application/json"},
                                                       {"accept-encoding", "gzip, deflate"},
                                                       {"authorization", "Bearer secret"},
                                                       {"host", "127.0.0.1:" + std::to_string(server.Port())},
                                                       {"user-agent", "Feeder/1.0.0 (N; en-GB; DAEMON)"},
                                                       {"x-empty", ""}};
  EXPECT_EQ(seen.headers, expected);
  const std::string query(120'000, 's');
  EXPECT_EQ(Get(server.Address("/v1/a?symbols=" + query)), "401 no");
  EXPECT_EQ(server.Seen().back().target, "/v1/a?symbols=" + query);
}

TEST_F(HttpClientTest, PostsWithAndWithoutABodyOnOneConnection) {
  server.Put("/p", {.body = "ok"});
  for (const std::string& body : {std::string(), std::string("a=1"), std::string(2'000'000, 'x')}) {
    const auto request = Request("POST", server.Address("/p"));
    request->Send(body);
    EXPECT_EQ(request->responseText(), "ok");
    test::HttpSeen seen = server.Seen().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.headers["content-length"], std::to_string(body.size()));
    EXPECT_EQ(seen.headers["content-type"], body.empty() ? "" : "text/plain;charset=UTF-8");
    EXPECT_EQ(seen.headers.count("expect"), 0u);
    EXPECT_EQ(seen.connection, 1);
  }
  const auto request = Request("POST", server.Address("/p"));
  request->setRequestHeader("Content-Type", "application/json; charset=UTF-8");
  request->Send();
  EXPECT_EQ(server.Seen().back().headers["content-type"], "application/json; charset=UTF-8");
}

TEST_F(HttpClientTest, AnswersOfEveryForm) {
  const std::string text(100'000, 'y');
  const struct {
    test::HttpAnswer answer;
    std::string result;
  } rows[] = {
      {{.body = text, .chunked = true}, "200 " + text},
      {{.headers = {{"Content-Encoding", "gzip"}}, .body = Gzip(text)}, "200 " + text},
      {{.headers = {{"Content-Type", "text/html; charset=iso-8859-1"}}, .body = "caf\xE9"}, "200 caf\xC3\xA9"},
      {{.raw = "HTTP/1.0 200 OK\r\n\r\nto the end"}, "200 to the end"},
      {{.raw = "HTTP/1.1 204 None\r\n\r\n"}, "204 "},
      {{.status = 304, .headers = {{"Location", "/end"}}}, "304 "},
      {{.status = 302, .body = "stay"}, "302 stay"},  // no redirect: it names no place
  };
  for (const auto& row : rows) {
    server.Put("/", row.answer);
    EXPECT_EQ(Get(server.Address()), row.result);
  }
}

TEST_F(HttpClientTest, AnswersCutAnywhereAreFaultsAndTheNextRequestWorks) {
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  for (std::size_t size = 0; size < whole.size(); ++size) {
    server.Put("/cut", {.cutAfter = size, .raw = whole});
    EXPECT_EQ(FaultOfGet(server.Address("/cut?token=secret")), kHttpDownloadFailed) << size;
    EXPECT_THAT(description, HasSubstr(server.Address("/cut")));
  }
  server.Put("/chunk", {.body = "abc", .chunked = true, .cutAfter = 60});
  server.Put("/garbage", {.raw = "no http at all\r\n\r\n"});
  server.Put("/coding", {.headers = {{"Content-Encoding", "gzip"}}, .body = "not packed"});
  for (const char* path : {"/chunk", "/garbage", "/coding"}) {
    EXPECT_EQ(FaultOfGet(server.Address(path)), kHttpDownloadFailed) << path;
  }
  server.Put("/cut", {.raw = whole});
  EXPECT_EQ(Get(server.Address("/cut")), "200 abc");
}

TEST_F(HttpClientTest, TheAnswerLimitHoldsForDeclaredDecodedAndEndlessBodies) {
  client->SetLimits({.answerLimit = 1000});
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

// They are libcurl's own and count real time, also when the loop's clock stands still between its skips.
TEST_F(HttpClientTest, TimeLimits) {
  test::ManualClock manual;
  MessageLoop manualLoop(manual);
  const auto other = MakeHttpClient(manualLoop, "test");
  server.Put("/slow", {.delay = 60s});
  const Descriptor deaf(test::PlainListener());  // no TLS handshake
  for (HttpClient* limited : {client.get(), other.get()}) {
    for (const bool connected : {true, false}) {
      HttpLimits limits;
      (connected ? limits.totalTimeout : limits.connectTimeout) = 50ms;
      limited->SetLimits(limits);
      const auto request = limited->CreateRequest();
      request->Open("GET", connected ? server.Address("/slow?token=secret")
                                     : "https://127.0.0.1:" + std::to_string(test::PortOf(deaf)) + "/");
      EXPECT_EQ(Fault([&] { request->Send(); }), kHttpTimeout);
    }
  }
}

TEST_F(HttpClientTest, AddressesThatAreRefusedBeforeAnythingIsSent) {
  for (const char* address : {"file:///etc/passwd", "relative/path?secret", "", "http://", "http://a b/"}) {
    EXPECT_EQ(Fault([&] { Request("GET", address); }), kHttpInvalidAddress) << address;
  }
  for (const char* address : {"ftp://127.0.0.1/a?secret", "gopher://127.0.0.1:70/x"}) {
    EXPECT_EQ(Fault([&] { Request("GET", address); }), kHttpUnknownProtocol) << address;
  }
  EXPECT_EQ(Fault([&] { Request("GET /x HTTP/1.1\r\nHost: y", server.Address()); }), kHttpInvalidArgument);
  EXPECT_TRUE(server.Seen().empty());
}

TEST_F(HttpClientTest, HeadersThatWouldSplitTheHeadAreRefused) {
  const auto request = Request("GET", server.Address("/?secret"));
  using Header = std::pair<std::string, std::string>;
  for (const auto& [name, value] :
       {Header{"X", "a\r\nX: y"}, Header{"X", "a\nb"}, Header{"X", "a\rb"}, Header{"X", std::string("a\0b", 3)},
        Header{"", "x"}, Header{"a b", "x"}, Header{"a\r\n", "x"}, Header{"a:", "x"}, Header{"\xC3\xA9", "x"}}) {
    EXPECT_EQ(Fault([&] { request->setRequestHeader(name, value); }), kHttpInvalidArgument) << name;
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
  const Descriptor refusing(test::PlainSocket(SOCK_STREAM));
  const int port = test::PortOf(refusing);
  EXPECT_EQ(FaultOfGet("http://user:secret@127.0.0.1:" + std::to_string(port) + "/a?secret"), kHttpCannotConnect);
  EXPECT_EQ(description, "The connection could not be made: " + LocalAddress(port, "/a"));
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

TEST_F(HttpClientTest, CredentialsStayWithTheirServer) {
  HttpServer other;
  other.Put("/away", {.status = 302, .headers = {{"Location", server.Address("/back")}}});
  server.Put("/to",
             {.status = 307,
              .headers = {{"Location", "http://user:pass@127.0.0.1:" + std::to_string(other.Port()) + "/away"}}});
  server.Put("/back", {.status = 302, .headers = {{"Location", "/end"}}});
  server.Put("/end", {.body = "there"});
  const auto request = Request("GET", server.Address("/to"));
  request->setRequestHeader("Authorization", "Bearer secret");
  request->setRequestHeader("Cookie", "secret");
  request->setRequestHeader("X-Kept", "yes");
  request->Send();
  EXPECT_EQ(request->responseText(), "there");
  ASSERT_EQ(other.Seen().size(), 1u);
  ASSERT_EQ(server.Seen().size(), 3u);
  EXPECT_EQ(server.Seen().front().headers.count("authorization"), 1u);
  // Not even back at the first server: the other one chose that address.
  for (const test::HttpSeen& seen : {other.Seen()[0], server.Seen()[1], server.Seen()[2]}) {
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
  const EnvironmentVariable trust("SSL_CERT_FILE", secure.CertificateFile());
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
  {
    const EnvironmentVariable trust("SSL_CERT_FILE", secure.CertificateFile());
    client = MakeHttpClient(loop, "test");
    EXPECT_EQ(LoadTrustAnchors(), ReadWholeFile(kSystemTrustAnchors) + "\n" + ReadWholeFile(secure.CertificateFile()));
  }
  EXPECT_EQ(Get(secure.Address()), "200 safe");
  EXPECT_EQ(Get(secure.Address()), "200 safe");
  EXPECT_EQ(secure.Seen().front().connection, secure.Seen().back().connection);
  // The certificate is for the name alone.
  EXPECT_EQ(FaultOfGet("https://127.0.0.1:" + std::to_string(secure.Port()) + "/"), kHttpInvalidCertificate);
  const EnvironmentVariable missing("SSL_CERT_FILE", "/no/such/file");
  client = MakeHttpClient(loop, "test");
  EXPECT_EQ(FaultOfGet(secure.Address()), kHttpInvalidCertificate);
}

TEST_F(HttpClientTest, LoopbackGoesPastTheProxyAndTheRestThroughIt) {
  const Descriptor refusing(test::PlainSocket(SOCK_STREAM));
  server.Put("/", {.body = "direct"});
  {
    const EnvironmentVariable proxy("http_proxy", LocalAddress(test::PortOf(refusing)));
    EXPECT_EQ(Get(server.Address()), "200 direct");
  }
  const EnvironmentVariable proxy("http_proxy", LocalAddress(server.Port()));
  const EnvironmentVariable none("no_proxy", "");
  server.Put("http://example.invalid/", {.body = "by proxy"});
  EXPECT_EQ(Get("http://example.invalid/"), "200 by proxy");
}

// The inner request ends first, and then the outer one does.
TEST_F(HttpClientTest, EverythingElseGoesOnWhileARequestWaits) {
  server.Put("/slow", {.body = "slow", .after = "/inner"});
  server.Put("/inner", {.body = "inner"});
  server.Put("/fast", {.body = "fast", .after = "/late"});
  server.Put("/late", {.body = "late", .delay = 50ms});
  for (const auto& [outside, inside] : {std::pair{"slow", "inner"}, std::pair{"fast", "late"}}) {
    int ticks = 0;
    std::string inner;
    Timer timer(loop, 5ms, [&, path = std::string("/") + inside] {
      if (++ticks == 2) inner = Get(server.Address(path));
    });
    timer.SetEnabled(true);
    EXPECT_EQ(Get(server.Address(std::string("/") + outside)), std::string("200 ") + outside);
    EXPECT_EQ(inner, std::string("200 ") + inside);
  }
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
  request->Open("GET", server.Address("/fast"));
  request->Send();
  EXPECT_EQ(request->Status(), 404);
}

}  // namespace
}  // namespace quenmark::platform
