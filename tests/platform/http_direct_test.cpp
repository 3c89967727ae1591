#include "platform/http_direct.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "server/server.h"

namespace {

using platform::http::Destination;
using platform::http::DirectDestination;

// Only URLs libcurl would send unchanged, to an address it would not have
// to look up, go the direct way; the rest are left to libcurl.
TEST(DirectDestinationTest, TakesPlainAddressesOnly) {
  struct Taken {
    std::string url, host, address;
    int port;
    std::string target;
  };
  const Taken taken[] = {
      {"http://127.0.0.1:8080/a/json?poll=1&since=all", "127.0.0.1",
       "127.0.0.1", 8080, "/a/json?poll=1&since=all"},
      {"http://127.0.0.1", "127.0.0.1", "127.0.0.1", 80, "/"},
      {"HTTP://10.0.0.2:80?x=%2F", "10.0.0.2", "10.0.0.2", 80, "/?x=%2F"},
      {"http://[::1]:2586/t", "[::1]", "::1", 2586, "/t"},
      {"http://192.168.1.9:65535/a:b@c;d=e/~x", "192.168.1.9", "192.168.1.9",
       65535, "/a:b@c;d=e/~x"},
  };
  for (const Taken& t : taken) {
    SCOPED_TRACE(t.url);
    std::optional<Destination> d = DirectDestination(t.url);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->host, t.host);
    EXPECT_EQ(d->address, t.address);
    EXPECT_EQ(d->port, t.port);
    EXPECT_EQ(d->target, t.target);
  }
  const char* const left[] = {
      "https://127.0.0.1/",            // TLS
      "http://localhost:2586/",        // a name to look up
      "http://ntfy.example/",          //
      "http://agent:pw@127.0.0.1/",    // user information
      "http://127.0.0.1/a#part",       // a fragment
      "http://127.0.0.1/a b",          // characters libcurl may change
      "http://127.0.0.1/caf\xc3\xa9",  //
      "http://127.0.0.1/\"q\"",        //
      "http://127.0.0.1/%zz",          // a broken escape
      "http://127.000.000.001/",       // addresses not written plainly
      "http://2130706433/",            //
      "http://[0:0::1]/",              //
      "http://[fe80::1%25eth0]/",      // a zone
      "http://[::1/",                  //
      "http://127.0.0.1:/",            // ports: empty, zero, leading zero,
      "http://127.0.0.1:0/",           // too large, not a number
      "http://127.0.0.1:08/",          //
      "http://127.0.0.1:65536/",       //
      "http://127.0.0.1:8o/",          //
      "ftp://127.0.0.1/",              //
      "127.0.0.1:8080/",               //
      "",                              //
  };
  for (const char* url : left) {
    EXPECT_FALSE(DirectDestination(url)) << url;
  }
}

// Whether libcurl is mapped into this process.
bool libcurlLoaded() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl") != std::string::npos;
}

// Publishing and polling a plain address never load libcurl; a redirect
// to a name goes on through it.
TEST(DirectTest, LeavesLibcurlUnloadedUntilARequestNeedsIt) {
  testserver::Server server;
  platform::http::Client client;
  auto ignore = [](const platform::http::Head&, std::string_view) {
    return true;
  };
  // ctest runs each test in a process of its own; run together with
  // others, this one may find libcurl loaded already.
  if (libcurlLoaded()) GTEST_SKIP() << "libcurl was loaded before this test";
  ASSERT_TRUE(client.Do({"POST", server.URL() + "/t", {}, "m"}, ignore));
  ASSERT_TRUE(
      client.Do({"GET", server.URL() + "/t/json?poll=1&since=all"}, ignore));
  EXPECT_FALSE(libcurlLoaded());

  server.Redirect(307,
                  "http://localhost:" + std::to_string(server.Port()) + "/t");
  std::string body;
  auto gather = [&body](const platform::http::Head&, std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto got = client.Do({"POST", server.URL() + "/x", {}, "again"}, gather);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->head.status, 200);
  EXPECT_NE(body.find("\"again\""), std::string::npos) << body;
  EXPECT_TRUE(libcurlLoaded());
}

}  // namespace
