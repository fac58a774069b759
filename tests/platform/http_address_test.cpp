#include "platform/http_address.h"

#include <gtest/gtest.h>

namespace quenmark::platform {
namespace {

TEST(HttpAddress, PartsAndWhatMayBePrinted) {
  constexpr const char* kNone = "none";
  using Row = std::pair<const char*, const char*>;
  for (const auto& [text, printable] :
       {Row{"https://API.example.com/v1/quotes?token=secret#part", "https://api.example.com/v1/quotes"},
        Row{"HTTP://user:secret@host:8080", "http://host:8080/"}, Row{"https://host:443/a/../b", "https://host/a/../b"},
        Row{"http://host:443/", "http://host:443/"}, Row{"http://[::1]:80/x", "http://[::1]/x"},
        Row{"ftp://host/file", "ftp://host/file"}, Row{"host/path", kNone}, Row{"/path", kNone}, Row{"", kNone},
        Row{"https://", kNone}, Row{"http://host:99999/", kNone}, Row{"http://ho st/", kNone}}) {
    const auto address = ParseAddress(text);
    EXPECT_EQ(address ? address->Printable() : kNone, printable) << text;
  }
  EXPECT_EQ(WithoutUser("http://u:p@host:81/a?b=c"), "http://host:81/a?b=c");
  EXPECT_EQ(WithoutUser("http://host/a"), "http://host/a");
}

TEST(HttpAddress, OriginsDifferBySchemeHostAndPort) {
  const auto base = ParseAddress("https://host/a");
  EXPECT_TRUE(base->SameOrigin(*ParseAddress("https://HOST:443/b?c")));
  for (const char* other : {"http://host/a", "http://host:443/a", "https://host:8443/a", "https://host.evil/a"}) {
    EXPECT_FALSE(base->SameOrigin(*ParseAddress(other))) << other;
  }
}

TEST(HttpAddress, Loopback) {
  for (const char* own : {"http://localhost/", "https://LocalHost:8/x", "http://a.localhost/", "http://127.0.0.1/",
                          "http://127.9.8.7:80/", "http://127.1/", "http://[::1]:9/", "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_TRUE(IsLoopbackAddress(own)) << own;
  }
  for (const char* other :
       {"http://localhost.evil/", "http://127.0.0.1.evil/", "http://128.0.0.1/", "http://[::2]/", "x"}) {
    EXPECT_FALSE(IsLoopbackAddress(other)) << other;
  }
}

}  // namespace
}  // namespace quenmark::platform
