// The HTTP client against servers that break the protocol or its limits: each
// fault ends as libcurl ends it, within the client's time limit, and a token
// never reaches another host.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "server/server.h"

namespace {

using platform::Result;
using platform::http::Client;
using platform::http::Exchange;
using platform::http::Head;
using platform::http::Request;
using testserver::Script;

// `text` with every run of digits written as "N", for outcomes that hold
// times and byte counts.
std::string digitsAsN(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      if (out.empty() || out.back() != 'N') out += 'N';
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
        ++i;
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// The outcome of an exchange in one line: "error: <message>", or the status
// and how many bytes reached the reader, then any body error.
std::string outcome(const Result<Exchange>& got, std::size_t bytes) {
  if (!got) return "error: " + got.error().message;
  std::string out =
      got->head.statusText + ", " + std::to_string(bytes) + " bytes";
  if (got->bodyError) out += ", " + got->bodyError->message;
  return out;
}

class HTTPFaultTest : public ::testing::Test {
 protected:
  // Sends `request`, counting the body's bytes (a flood would fill memory).
  std::string Do(const Request& request) {
    std::size_t bytes = 0;
    Result<Exchange> got =
        client_.Do(request, [&bytes](const Head&, std::string_view piece) {
          bytes += piece.size();
          return true;
        });
    return outcome(got, bytes);
  }

  testserver::Server server_;
  // Another host, which wants the same token: a redirect there must not
  // take it along, so it answers 401.
  testserver::Server other_{"tk_SECRET", 0, "127.0.0.2"};
  Client client_;
};

TEST_F(HTTPFaultTest, FaultsEndAsLibcurlEndsThem) {
  ASSERT_EQ(other_.StartError(), "");
  const std::string url = server_.URL();
  const std::string otherHostPort =
      "127.0.0.2:" + std::to_string(other_.Port());
  const std::string upload(8 << 20, 'u');
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto redirect = [](std::vector<std::pair<std::string, std::string>> fields) {
    Script script;
    script.status = 307;
    script.headers = std::move(fields);
    return script;
  };
  Script flood;
  flood.kind = Script::Kind::Flood;
  flood.headers = {{"Content-Type", "application/x-ndjson"}};
  flood.body = R"({"id":"a","time":1,"event":"message","topic":"t"})"
               "\n";
  Script earlyHints;
  earlyHints.kind = Script::Kind::Repeat;
  earlyHints.body =
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  Script continueFirst;
  continueFirst.continueFirst = true;
  continueFirst.body = "stored";

  enum class Match { Exact, DigitsAsN, Ending };
  struct Case {
    std::string label;
    std::vector<Script> scripts;  // for the first server, in turn
    std::string method, path;
    std::string_view body;
    std::string want;  // the outcome, as `match` compares it
    Match match = Match::Exact;
    // When set, the target of the last request the first server got, which
    // must have carried the body whole.
    std::string lastTarget;
    // The client's limit for the whole exchange.
    std::chrono::milliseconds limit{10000};
  };
  const Case cases[] = {
      {"one-slash http location",
       {redirect({{"Location", "http:/" + otherHostPort + "/next"}})},
       "POST",
       "/first",
       "m",
       "401 Unauthorized, 103 bytes"},
      {"one-slash https location",
       {redirect({{"Location", "https:/" + otherHostPort + "/next"}})},
       "POST",
       "/first",
       "m",
       "SSL routines::wrong version number",
       Match::Ending},
      {"poll body written flat out",
       {flood},
       "GET",
       "/t/json?poll=1",
       "",
       "N OK, N bytes, GET \"" + digitsAsN(url) +
           "/t/json?poll=N\": reading the body: operation timed out after N "
           "milliseconds with N bytes received",
       Match::DigitsAsN,
       "",
       std::chrono::milliseconds(1000)},
      {"endless 103 heads",
       {earlyHints},
       "GET",
       "/t/json?poll=1",
       "",
       "error: GET \"" + url +
           "/t/json?poll=1\": too large response headers: 307228 > 307200"},
      {"100 Continue before an 8 MiB upload",
       {continueFirst},
       "POST",
       "/t",
       upload,
       "200 OK, 6 bytes",
       Match::Exact,
       "/t"},
      {"two locations, the first empty",
       {redirect({{"Location", ""}, {"Location", "/next"}})},
       "POST",
       "/first",
       "m",
       "200 OK, 108 bytes",
       Match::Exact,
       "/next"},
      {"NUL in a head",
       {{.kind = Script::Kind::Raw,
         .body = std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n"
                             "Content-Length: 2\r\n\r\nok",
                             46)}},
       "POST",
       "/t",
       "m",
       "error: POST \"" + url + "/t\": nul byte in header"},
      {"chunk size 0x4a",
       {{.kind = Script::Kind::Raw,
         .body =
             chunked + "0x4a\r\n" + std::string(0x4a, 'c') + "\r\n0\r\n\r\n"}},
       "GET",
       "/t/json?poll=1",
       "",
       "200 OK, 0 bytes, GET \"" + url +
           "/t/json?poll=1\": reading the body: failed reading the "
           "chunked-encoded stream"},
      {"chunk size of 2^63",
       {{.kind = Script::Kind::Raw,
         .body = chunked + "8000000000000000\r\nc\r\n0\r\n\r\n"}},
       "GET",
       "/t/json?poll=1",
       "",
       "200 OK, 0 bytes, GET \"" + url +
           "/t/json?poll=1\": reading the body: illegal or missing "
           "hexadecimal sequence in chunked-encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    client_.timeout = c.limit;
    for (const Script& script : c.scripts) server_.Push(script);
    const std::size_t before = other_.Requests().size();
    std::string got = Do({c.method,
                          url + c.path,
                          {{"Authorization", "Bearer tk_SECRET"}},
                          c.body});
    switch (c.match) {
      case Match::Exact:
        EXPECT_EQ(got, c.want);
        break;
      case Match::DigitsAsN:
        EXPECT_EQ(digitsAsN(got), c.want);
        break;
      case Match::Ending:
        EXPECT_TRUE(got.starts_with("error: ")) << got;
        EXPECT_TRUE(got.ends_with(c.want)) << got;
        break;
    }
    std::vector<testserver::Recorded> elsewhere = other_.Requests();
    for (std::size_t i = before; i < elsewhere.size(); ++i) {
      EXPECT_FALSE(elsewhere[i].HasHeader("Authorization"));
    }
    if (!c.lastTarget.empty()) {
      std::vector<testserver::Recorded> here = server_.Requests();
      ASSERT_FALSE(here.empty());
      EXPECT_EQ(here.back().target, c.lastTarget);
      EXPECT_EQ(here.back().body.size(), c.body.size());
      EXPECT_TRUE(here.back().body == c.body);
    }
  }
}

}  // namespace
