#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server/server.h"
#include "support.h"

namespace {

using platform::Result;
using platform::http::Client;
using platform::http::Exchange;
using platform::http::Head;
using platform::http::Request;
using Headers = std::vector<std::pair<std::string, std::string>>;
using testserver::Script;

// A script of `kind` sending `body` after `headers`, with status 200.
Script scripted(Script::Kind kind, std::string body = "",
                Headers headers = {}) {
  Script script;
  script.kind = kind;
  script.body = std::move(body);
  script.headers = std::move(headers);
  return script;
}

// `message` with the elapsed times libcurl reports written as "N".
std::string withoutTimes(const std::string& message) {
  static constexpr std::string_view kAfter = " after ";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = message.find(kAfter, from)) != std::string::npos;
       from = at) {
    at += kAfter.size();
    out.append(message, from, at - from);
    std::size_t end = message.find_first_not_of("0123456789", at);
    if (end == std::string::npos) end = message.size();
    std::string_view unit = std::string_view(message).substr(end);
    if (end > at &&
        (unit.starts_with(" ms") || unit.starts_with(" milliseconds"))) {
      out += 'N';
      at = end;
    }
  }
  out.append(message, from);
  return out;
}

class HTTPTest : public ::testing::Test {
 protected:
  // Sends `request`, gathering the body in `body_`.
  Result<Exchange> Do(const Request& request) {
    body_.clear();
    return client_.Do(request, [this](const Head&, std::string_view piece) {
      body_.append(piece);
      return true;
    });
  }

  // `Host` and `Accept` as libcurl sends them, the offer of a gzip
  // answer, then `rest`.
  Headers Sent(Headers rest) const {
    Headers all = {{"Host", "127.0.0.1:" + std::to_string(server_.Port())},
                   {"Accept", "*/*"},
                   {"Accept-Encoding", "gzip"}};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }

  testserver::Server server_;
  Client client_;
  std::string body_;
};

TEST_F(HTTPTest, SendsRequestsAsGiven) {
  const std::string nul("a\0b", 3);
  const std::string big(2 << 20, 'x');  // large enough for libcurl's Expect
  struct Case {
    std::string label;
    Request request;
    std::string target, method, body;
    Headers headers;
  };
  const Case cases[] = {
      {"post with headers",
       {"POST",
        server_.URL() + "/alerts?x=%2F",
        {{"Title", " \tdisk \t full\t "},
         {"X-Empty", " \t "},
         {"Priority", "1"},
         {"Tags", "a,b"},
         {"priority", "5"}},
        nul},
       "/alerts?x=%2F",
       "POST",
       nul,
       Sent({{"Title", "disk \t full"},
             {"X-Empty", ""},
             {"Tags", "a,b"},
             {"priority", "5"},
             {"Content-Length", "3"}})},
      {"empty post",
       {"POST", server_.URL() + "/a", {}, ""},
       "/a",
       "POST",
       "",
       Sent({{"Content-Length", "0"}})},
      {"large post",
       {"POST", server_.URL() + "/a", {}, big},
       "/a",
       "POST",
       big,
       Sent({{"Content-Length", std::to_string(big.size())}})},
      {"get sends no body",
       {"GET", server_.URL() + "/a", {}, "ignored"},
       "/a",
       "GET",
       "",
       Sent({})},
      {"no method means get",
       {"", server_.URL() + "/a", {}, ""},
       "/a",
       "GET",
       "",
       Sent({})},
      {"dot", {"GET", server_.URL() + "/.", {}, ""}, "/.", "GET", "", Sent({})},
      {"dot dot",
       {"GET", server_.URL() + "/..", {}, ""},
       "/..",
       "GET",
       "",
       Sent({})},
      {"dot segments inside",
       {"GET", server_.URL() + "/a/./b/../c/json?poll=1", {}, ""},
       "/a/./b/../c/json?poll=1",
       "GET",
       "",
       Sent({})},
      {"content type of the caller's own",
       {"POST", server_.URL() + "/a", {{"Content-Type", "text/plain"}}, "m"},
       "/a",
       "POST",
       "m",
       Sent({{"Content-Type", "text/plain"}, {"Content-Length", "1"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Answer(200, "ok");
    std::size_t before = server_.Requests().size();
    Result<Exchange> got = Do(c.request);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->head.statusText, "200 OK");
    EXPECT_FALSE(got->bodyError);
    EXPECT_EQ(body_, "ok");
    std::vector<testserver::Recorded> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testserver::Recorded& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes";
    EXPECT_EQ(r.headers, c.headers);
  }
}

// A source over `data` that counts how often it is read.
struct CountingSource {
  explicit CountingSource(std::string data) : data(std::move(data)) {
    source.size = this->data.size();
    source.read = [this](std::uint64_t offset, char* buffer,
                         std::size_t count) -> Result<std::size_t> {
      ++reads;
      std::string_view rest =
          std::string_view(this->data).substr(offset, count);
      std::copy(rest.begin(), rest.end(), buffer);
      return rest.size();
    };
  }
  std::string data;
  int reads = 0;
  platform::http::BodySource source;
};

TEST_F(HTTPTest, StreamsBodiesFromASourceWithTheirLength) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 131 % 251);
  }
  CountingSource large(big), small(std::string("m\0x", 3)), empty("");
  struct Case {
    std::string label;
    std::string method;
    const platform::http::BodySource* source;
    std::string_view body;  // sent when there is no source
    std::string want;
  };
  const Case cases[] = {
      {"put from a source", "PUT", &large.source, "", big},
      {"put of a small source", "PUT", &small.source, "", small.data},
      {"put of an empty source", "PUT", &empty.source, "", ""},
      {"put from memory", "PUT", nullptr, std::string_view("m\0x\n", 4),
       std::string("m\0x\n", 4)},
      {"post from a source", "POST", &small.source, "ignored", small.data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Answer(200, "ok");
    std::size_t before = server_.Requests().size();
    Request request{
        c.method, server_.URL() + "/up", {{"Filename", "a.bin"}}, c.body};
    request.source = c.source;
    Result<Exchange> got = Do(request);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(body_, "ok");
    std::vector<testserver::Recorded> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testserver::Recorded& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/up");
    EXPECT_TRUE(r.body == c.want) << "body of " << r.body.size() << " bytes";
    EXPECT_EQ(r.headers,
              Sent({{"Filename", "a.bin"},
                    {"Content-Length", std::to_string(c.want.size())}}));
  }
  // Read piece by piece, not whole.
  EXPECT_GT(large.reads, 10);
}

TEST_F(HTTPTest, RedirectSendsTheStreamedBodyAgain) {
  const std::string body(200 * 1024, 'b');
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    CountingSource source(body);
    server_.Push([&] {
      Script redirect =
          scripted(Script::Kind::Answer, "", {{"Location", "/next"}});
      redirect.status = status;
      return redirect;
    }());
    server_.Answer(200, "final");
    std::size_t before = server_.Requests().size();
    Request request{"PUT", server_.URL() + "/first", {}, ""};
    request.source = &source.source;
    Result<Exchange> got = Do(request);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(body_, "final");
    std::vector<testserver::Recorded> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "PUT");
      EXPECT_TRUE(requests[i].body == body)
          << requests[i].target << ": body of " << requests[i].body.size()
          << " bytes";
    }
  }
}

TEST_F(HTTPTest, FailingSourcesEndTheExchange) {
  platform::http::BodySource broken{
      .size = 10,
      .read = [](std::uint64_t, char*, std::size_t) -> Result<std::size_t> {
        return platform::Fail("read /x/log: input/output error");
      }};
  CountingSource shrunk("abc");
  shrunk.source.size = 300000;  // the file got shorter after it was measured
  CountingSource longer(std::string(100, 'x'));
  longer.source.size = 40;  // grew: only the declared length goes out
  struct Case {
    const platform::http::BodySource* source;
    std::string want;  // the error, or "" for success
  };
  const std::string prefix = "PUT \"" + server_.URL() + "/up\": ";
  const Case cases[] = {
      {&broken, prefix + "sending the body: read /x/log: input/output error"},
      {&shrunk.source,
       prefix + "sending the body: it ended after 3 of its 300000 bytes"},
      {&longer.source, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Request request{"PUT", server_.URL() + "/up", {}, ""};
    request.source = c.source;
    Result<Exchange> got = Do(request);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want);
    }
  }
  std::vector<testserver::Recorded> requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().body, std::string(40, 'x'));
}

TEST_F(HTTPTest, RefusesBadURLsBeforeSending) {
  const std::string port = std::to_string(server_.Port());
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1 :" + port + "/a",
       R"(POST "http://127.0.0.1 :)" + port +
           R"(/a": invalid URL: bad hostname)"},
      {"http://127.0.0.1:" + port + "/a b",
       R"(POST "http://127.0.0.1:)" + port + R"(/a b": invalid URL: bad path)"},
      {"http://127.0.0.1:" + port + "/a?b c",
       R"(POST "http://127.0.0.1:)" + port +
           R"(/a?b c": invalid URL: bad query)"},
      {"http://127.0.0.1:" + port + "/%zz",
       R"(POST "http://127.0.0.1:)" + port +
           R"(/%zz": invalid URL: "%" not followed by two hex digits)"},
      {"http://127.0.0.1:" + port + "/a?q=100%",
       R"(POST "http://127.0.0.1:)" + port +
           R"(/a?q=100%": invalid URL: "%" not followed by two hex digits)"},
      {"http://127.0.0.1:" + port + "/a%4",
       R"(POST "http://127.0.0.1:)" + port +
           R"(/a%4": invalid URL: "%" not followed by two hex digits)"},
      {"gopher2://127.0.0.1:" + port + "/a",
       R"(POST "gopher2://127.0.0.1:)" + port +
           R"(/a": invalid URL: unsupported URL scheme)"},
      {"ftp://127.0.0.1:" + port + "/a",
       R"(POST "ftp://127.0.0.1:)" + port +
           R"(/a": invalid URL: unsupported URL scheme)"},
      {"http://127.0.0.1:" + port + "/a\nb",
       R"(POST "http://127.0.0.1:)" + port +
           R"(/a\nb": invalid URL: bad path)"},
      {"http://127.0.0.1:99999/a",
       R"(POST "http://127.0.0.1:99999/a": invalid URL: port number was not )"
       "a decimal number between 0 and 65535"},
  };
  for (const Case& c : cases) {
    Result<Exchange> got = Do({"POST", c.url, {}, "m"});
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message, c.want);
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(HTTPTest, HeaderValuesWithControlCharacters) {
  const std::string url = server_.URL() + "/a";
  const std::string refused = R"(POST ")" + url +
                              R"(": invalid value for header "Title": )"
                              "control character";
  struct Case {
    std::string value;
    std::string want;  // the error, or "" when the value is sent as it is
  };
  const Case cases[] = {
      {"a\nb", refused},
      {"a\rb", refused},
      {"a\r\nX-Injected: 1", refused},
      {"\x01", refused},
      {"a\x1f", refused},
      {"a\x7f", refused},
      {std::string("a\0b", 3), refused},
      {"a\tb", ""},
      {"Grüße \xe2\x9c\x93", ""},
      {"\x80\xff", ""},
  };
  for (const Case& c : cases) {
    std::size_t before = server_.Requests().size();
    Result<Exchange> got =
        Do({"POST", url, {{"Priority", "3"}, {"Title", c.value}}, "m"});
    std::vector<testserver::Recorded> requests = server_.Requests();
    if (!c.want.empty()) {
      ASSERT_FALSE(got) << testing::PrintToString(c.value);
      EXPECT_EQ(got.error().message, c.want);
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Header("Title"), c.value)
        << testing::PrintToString(c.value);
  }
}

TEST_F(HTTPTest, StatusText) {
  struct Case {
    Script script;
    std::string want;
  };
  auto answer = [](int status, std::string reason) {
    Script script;
    script.status = status;
    script.reason = std::move(reason);
    return script;
  };
  const Case cases[] = {
      {answer(429, "Slow Down Please"), "429 Slow Down Please"},
      {answer(404, ""), "404 Not Found"},
      {answer(429, "-"), "429 Too Many Requests"},
      {answer(418, "-"), "418 I'm a teapot"},
      {answer(425, "-"), "425 Too Early"},
      {answer(451, "-"), "451 Unavailable For Legal Reasons"},
      {answer(299, "-"), "299"},
      // The reason phrase is kept as sent, blanks and all.
      {answer(306, " Weird"), "306  Weird"},
      {answer(403, "Forbidden "), "403 Forbidden "},
      {answer(403, "Forbidden\x1b[31mRED"), "403 Forbidden\x1b[31mRED"},
      {scripted(Script::Kind::Raw, "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n"),
       "404 Not Found"},
      // An interim response is not the answer.
      {scripted(Script::Kind::Raw,
                "HTTP/1.1 100 Continue\r\n\r\n"
                "HTTP/1.1 200 Fine Thanks\r\nContent-Length: 2\r\n\r\nok"),
       "200 Fine Thanks"},
  };
  for (const Case& c : cases) {
    server_.Push(c.script);
    Result<Exchange> got = Do({"GET", server_.URL() + "/a", {}, ""});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->head.statusText, c.want);
    EXPECT_EQ(got->head.status, std::stoi(c.want.substr(0, 3))) << c.want;
  }
}

TEST_F(HTTPTest, RedirectsKeepOrDropThePost) {
  struct Case {
    int status;
    bool keepsPost;
  };
  const Case cases[] = {
      {301, true}, {302, true}, {303, false}, {307, true}, {308, true},
  };
  const std::string body("m\0x", 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Script redirect = scripted(Script::Kind::Answer, "not for the reader",
                               {{"Location", "/next"}});
    redirect.status = c.status;
    server_.Push(redirect);
    server_.Answer(200, "final");
    std::size_t before = server_.Requests().size();
    Result<Exchange> got =
        Do({"POST",
            server_.URL() + "/first",
            {{"Title", "t"}, {"Authorization", "Bearer tk_1"}},
            body});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->head.statusText, "200 OK");
    EXPECT_EQ(body_, "final");
    std::vector<testserver::Recorded> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    const testserver::Recorded& next = requests.back();
    EXPECT_EQ(next.target, "/next");
    EXPECT_EQ(next.method, c.keepsPost ? "POST" : "GET");
    EXPECT_TRUE(next.body == (c.keepsPost ? body : ""))
        << "body of " << next.body.size() << " bytes";
    EXPECT_EQ(next.HasHeader("Content-Length"), c.keepsPost);
    EXPECT_EQ(next.Header("Title"), "t");
    EXPECT_EQ(next.Header("Authorization"), "Bearer tk_1");
  }
}

// A 303 turns a PUT with a body into a GET as it does a POST; a DELETE
// stays a DELETE, and the other codes keep every method.
TEST_F(HTTPTest, RedirectsKeepOrChangeEachMethod) {
  struct Case {
    std::string method;
    int status;
    std::string next;  // the method of the request that follows
  };
  const Case cases[] = {
      {"PUT", 303, "GET"},       {"PUT", 302, "PUT"},       {"PUT", 308, "PUT"},
      {"DELETE", 303, "DELETE"}, {"DELETE", 301, "DELETE"}, {"GET", 303, "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    Script redirect =
        scripted(Script::Kind::Answer, "", {{"Location", "/next"}});
    redirect.status = c.status;
    server_.Push(redirect);
    server_.Answer(200, "final");
    const std::size_t before = server_.Requests().size();
    const std::string body = c.method == "PUT" ? "m" : "";
    Result<Exchange> got = Do({c.method, server_.URL() + "/first", {}, body});
    ASSERT_TRUE(got) << got.error().message;
    std::vector<testserver::Recorded> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back().method, c.next);
    EXPECT_EQ(requests.back().body, c.next == "PUT" ? "m" : "");
  }
}

TEST_F(HTTPTest, AuthorizationStaysWithTheFirstServer) {
  testserver::Server other;
  server_.Redirect(307, other.URL() + "/elsewhere");
  other.Answer(200, "there");
  Result<Exchange> got = Do({"POST",
                             server_.URL() + "/a",
                             {{"Title", "t"}, {"Authorization", "Bearer tk_1"}},
                             "m"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(body_, "there");
  std::vector<testserver::Recorded> first = server_.Requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Header("Authorization"), "Bearer tk_1");
  std::vector<testserver::Recorded> second = other.Requests();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].target, "/elsewhere");
  EXPECT_EQ(second[0].body, "m");
  EXPECT_EQ(second[0].Header("Title"), "t");
  EXPECT_FALSE(second[0].HasHeader("Authorization"));
}

// However a location is written, the redirect reaches the same target
// with the body, and Authorization only on the first origin.
TEST_F(HTTPTest, RedirectsReachTheirTargetHoweverTheLocationIsWritten) {
  const std::string port = std::to_string(server_.Port());
  struct Case {
    std::string location, target;
    bool sameOrigin;
  };
  const Case cases[] = {
      {"/next", "/next", true},
      {"next", "/dir/next", true},
      {"../next", "/next", true},
      {"?page=2", "/dir/first?page=2", true},
      {"/next#part", "/next", true},
      {"/next?q=a b", "/next?q=a+b", true},
      {"http://127.0.0.1:" + port + "/next", "/next", true},
      {"HTTP://127.0.0.1:" + port + "/next", "/next", true},
      {"//127.0.0.1:" + port + "/next", "/next", true},
      {"http://localhost:" + port + "/next", "/next", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    server_.Redirect(307, c.location);
    server_.Answer(200, "final");
    const std::size_t before = server_.Requests().size();
    Result<Exchange> got =
        Do({"POST",
            server_.URL() + "/dir/first",
            {{"Title", "t"}, {"Authorization", "Bearer tk_1"}},
            "m"});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(body_, "final");
    std::vector<testserver::Recorded> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    const testserver::Recorded& next = requests.back();
    EXPECT_EQ(next.method, "POST");
    EXPECT_EQ(next.target, c.target);
    EXPECT_EQ(next.body, "m");
    EXPECT_EQ(next.Header("Title"), "t");
    EXPECT_EQ(next.HasHeader("Authorization"), c.sameOrigin);
  }
}

// A client with a user agent names it on every request, redirects
// included; one without sends no User-Agent at all.
TEST_F(HTTPTest, UserAgentGoesWithEveryRequest) {
  server_.Redirect(307, server_.URL() + "/next");
  Result<Exchange> bare = Do({"GET", server_.URL() + "/a"});
  ASSERT_TRUE(bare) << bare.error().message;
  client_.userAgent = "tool/1.2.0";
  server_.Redirect(307, server_.URL() + "/next");
  Result<Exchange> named = Do({"PUT", server_.URL() + "/b", {}, "m"});
  ASSERT_TRUE(named) << named.error().message;
  std::vector<testserver::Recorded> got = server_.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].HasHeader("User-Agent"));
  EXPECT_FALSE(got[1].HasHeader("User-Agent"));
  EXPECT_EQ(got[2].Header("User-Agent"), "tool/1.2.0");
  EXPECT_EQ(got[3].target, "/next");
  EXPECT_EQ(got[3].Header("User-Agent"), "tool/1.2.0");

  client_.userAgent = "tool\r\nX-Evil: 1";
  Result<Exchange> refused = Do({"GET", server_.URL() + "/c"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message,
      "GET \"" + server_.URL() + "/c\": invalid user agent: control character");
  EXPECT_EQ(server_.Requests().size(), 4u);
}

TEST(ProductTokenTest, VersionOnlyWhenATokenCanHoldIt) {
  struct Case {
    std::string version, want;
  };
  const Case cases[] = {
      {"1.2.0", "tool/1.2.0"},
      {"0.1.0~git126.08f326d.dirty", "tool/0.1.0~git126.08f326d.dirty"},
      {"v2+deb_1!#$%&'*^`|", "tool/v2+deb_1!#$%&'*^`|"},
      {"", "tool"},
      {"1.2 beta", "tool"},
      {"1.2(rc)", "tool"},
      {"1/2", "tool"},
      {"1.2\n", "tool"},
      {"\xC3\xA9t\xC3\xA9", "tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::http::ProductToken("tool", c.version), c.want)
        << c.version;
  }
}

TEST_F(HTTPTest, BodyArrivesInOrderUntilTheReaderStops) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "line " + std::to_string(i) + "\n";
  Script chunked = scripted(Script::Kind::Answer, body);
  chunked.chunked = true;
  server_.Push(chunked);
  std::vector<std::string> pieces;
  Result<Exchange> got =
      client_.Do({"GET", server_.URL() + "/a", {}, ""},
                 [&](const Head& head, std::string_view piece) {
                   EXPECT_EQ(head.statusText, "200 OK");
                   pieces.emplace_back(piece);
                   return true;
                 });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->bodyError);
  std::string joined;
  for (const std::string& p : pieces) joined += p;
  EXPECT_EQ(joined, body);

  // The body never ends; only the reader stopping ends the exchange early.
  client_.timeout = std::chrono::seconds(20);
  server_.Push(scripted(Script::Kind::StallBody, "first"));
  pieces.clear();
  got = client_.Do({"GET", server_.URL() + "/a", {}, ""},
                   [&](const Head&, std::string_view piece) {
                     pieces.emplace_back(piece);
                     return false;
                   });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->head.status, 200);
  EXPECT_FALSE(got->bodyError) << got->bodyError->message;
  EXPECT_EQ(pieces, std::vector<std::string>{"first"});
}

TEST_F(HTTPTest, ConnectionRefused) {
  testing_support::ClosedPort closed;
  const std::string port = std::to_string(closed.Port());
  const std::string gone = "http://127.0.0.1:" + port;
  const std::string refused = "failed to connect to 127.0.0.1 port " + port +
                              " after N ms: couldn't connect to server";
  // A redirect to a closed port fails the same way: its head was not the
  // final one.
  server_.Redirect(302, gone + "/moved");
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {gone + "/x/json?poll=1&since=all",
       R"(GET ")" + gone + R"(/x/json?poll=1&since=all": )" + refused},
      {server_.URL() + "/a", R"(GET ")" + server_.URL() + R"(/a": )" + refused},
  };
  for (const Case& c : cases) {
    Result<Exchange> got = Do({"GET", c.url, {}, ""});
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(withoutTimes(got.error().message), c.want);
  }
}

// Loading libcurl sets variables for the libraries it brings only while it
// loads: afterwards the environment is as it was, a user's own value kept.
// Each test runs in a process of its own, so the request here loads it:
// every request goes through libcurl, plain http to an address included.
class CurlLoadTest : public HTTPTest {
 protected:
  // Whether libcurl is mapped into this process.
  static bool libcurlLoaded() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libcurl") != std::string::npos;
  }
};

TEST_F(CurlLoadTest, LeavesAnUnsetVariableUnset) {
  ASSERT_EQ(std::getenv("GNUTLS_NO_IMPLICIT_INIT"), nullptr);
  ASSERT_TRUE(Do({"POST", server_.URL() + "/t", {}, "x"}));
  EXPECT_TRUE(libcurlLoaded());
  EXPECT_EQ(std::getenv("GNUTLS_NO_IMPLICIT_INIT"), nullptr);
}

TEST_F(CurlLoadTest, KeepsTheUsersOwnValue) {
  ASSERT_EQ(::setenv("GNUTLS_NO_IMPLICIT_INIT", "0", 1), 0);
  Result<Exchange> got = Do({"POST", server_.URL() + "/t", {}, "x"});
  const char* value = std::getenv("GNUTLS_NO_IMPLICIT_INIT");
  const std::string kept = value != nullptr ? value : "(unset)";
  ::unsetenv("GNUTLS_NO_IMPLICIT_INIT");
  ASSERT_TRUE(got);
  EXPECT_EQ(kept, "0");
}

// Each failure names the method and the URL, the URL's password hidden,
// then the cause; the time limit and the redirect loop end the exchange.
TEST_F(HTTPTest, FailuresNameTheURLAndTheCause) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(server_.Port());
  struct URL {
    std::string given, shown;
  };
  const URL urls[] = {
      {"http://" + hostPort, "http://" + hostPort},
      {"http://user:secret@" + hostPort, "http://user:xxxxx@" + hostPort},
  };
  struct Case {
    std::string label;
    std::function<void()> setUp;  // what the server is told to do
    std::string method, path;
    Headers headers;
    std::string cause;  // times written as "N"
    bool afterHead;     // the head arrived and the body failed
    std::string body;   // what arrived of the body
    std::size_t requests;
  };
  const Case cases[] = {
      {"stalled head",
       [&] { server_.Push(scripted(Script::Kind::StallHead)); },
       "GET",
       "/a",
       {},
       "operation timed out after N milliseconds with 0 bytes received",
       false,
       "",
       1},
      {"stalled body",
       [&] {
         server_.Push(scripted(Script::Kind::StallBody, "partial",
                               {{"Content-Length", "100"}}));
       },
       "GET",
       "/a",
       {},
       "reading the body: operation timed out after N milliseconds with 7 "
       "out of 100 bytes received",
       true,
       "partial",
       1},
      {"redirect loop",
       [&] {
         for (int i = 0; i < 11; ++i) server_.Redirect(302, "/again");
       },
       "GET",
       "/a",
       {},
       "maximum (10) redirects followed",
       false,
       "",
       11},
      {"bad escape",
       [] {},
       "GET",
       "/%zz",
       {},
       R"(invalid URL: "%" not followed by two hex digits)",
       false,
       "",
       0},
      {"bad header",
       [] {},
       "POST",
       "/a",
       {{"Title", "\n"}},
       R"(invalid value for header "Title": control character)",
       false,
       "",
       0},
  };
  client_.timeout = std::chrono::milliseconds(300);
  for (const URL& url : urls) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label + " at " + url.given);
      c.setUp();
      const std::size_t before = server_.Requests().size();
      std::vector<platform::http::Header> headers;
      for (const auto& [name, value] : c.headers)
        headers.push_back({name, value});
      Result<Exchange> got = Do({c.method, url.given + c.path, headers, ""});
      std::string message;
      if (c.afterHead) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->head.statusText, "200 OK");
        ASSERT_TRUE(got->bodyError);
        message = got->bodyError->message;
      } else {
        ASSERT_FALSE(got);
        message = got.error().message;
      }
      EXPECT_EQ(withoutTimes(message),
                c.method + " \"" + url.shown + c.path + "\": " + c.cause);
      EXPECT_EQ(body_, c.body);
      EXPECT_EQ(server_.Requests().size() - before, c.requests);
    }
  }
}

// Whatever codings a body came in, the reader gets it undone, or nothing and
// a body error naming what could not be undone.
TEST_F(HTTPTest, BodiesArriveWithTheirCodingsUndone) {
  const std::string text = "one\ntwo\nthree\n";
  using testserver::Gzip;
  struct Case {
    std::string label;
    Headers headers;
    std::string body;
    bool chunked;
    std::string want;       // what the reader gets
    std::string undecoded;  // the coding that could not be undone
  };
  const Case cases[] = {
      {"gzip", {{"Content-Encoding", "gzip"}}, Gzip(text), false, text, ""},
      {"deflate",
       {{"Content-Encoding", "deflate"}},
       testserver::Zlib(text),
       false,
       text,
       ""},
      {"raw deflate",
       {{"Content-Encoding", "deflate"}},
       testserver::RawDeflate(text),
       false,
       text,
       ""},
      {"two layers in one header",
       {{"Content-Encoding", "gzip, gzip"}},
       Gzip(Gzip(text)),
       true,
       text,
       ""},
      {"two headers",
       {{"Content-Encoding", "gzip"}, {"Content-Encoding", "gzip"}},
       Gzip(Gzip(text)),
       false,
       text,
       ""},
      {"gzip, identity",
       {{"Content-Encoding", "gzip, identity"}},
       Gzip(text),
       false,
       text,
       ""},
      {"transfer coding",
       {{"Transfer-Encoding", "gzip, chunked"}},
       Gzip(text),
       true,
       text,
       ""},
      {"transfer coding over a content coding",
       {{"Content-Encoding", "deflate"},
        {"Transfer-Encoding", "gzip, chunked"}},
       Gzip(testserver::Zlib(text)),
       true,
       text,
       ""},
      {"br", {{"Content-Encoding", "br"}}, text, false, "", "br"},
      {"compress after gzip",
       {{"Content-Encoding", "gzip, compress"}},
       text,
       false,
       "",
       "compress"},
      {"unknown word", {{"Content-Encoding", "weird"}}, "", false, "", "weird"},
  };
  const std::string url = server_.URL() + "/a";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Script script = scripted(Script::Kind::Answer, c.body, c.headers);
    script.chunked = c.chunked;
    server_.Push(script);
    Result<Exchange> got = Do({"GET", url, {}, ""});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(body_, c.want);
    EXPECT_EQ(got->undecodedCoding, c.undecoded);
    if (c.undecoded.empty()) {
      EXPECT_FALSE(got->bodyError) << got->bodyError->message;
    } else {
      ASSERT_TRUE(got->bodyError);
      EXPECT_EQ(got->bodyError->message,
                "GET \"" + url + "\": unsupported content encoding \"" +
                    c.undecoded + "\"");
    }
  }
}

// A small body that inflates to gigabytes still ends at the time limit,
// with the error a slow transfer gets, whatever the reader does with it.
TEST_F(HTTPTest, TimeLimitHoldsWhileInflating) {
  // Long enough for the head to come on a loaded machine under the
  // sanitizers (at 300 ms, two busy cores sometimes ran out before it).
  client_.timeout = std::chrono::milliseconds(1000);
  for (int layers : {1, 2}) {
    SCOPED_TRACE(std::to_string(layers) + " layers");
    Script bomb =
        scripted(Script::Kind::GzipBomb, "\n",
                 {{"Content-Encoding", layers == 1 ? "gzip" : "gzip, gzip"}});
    bomb.size = std::uint64_t{16} << 30;
    bomb.layers = layers;
    server_.Push(bomb);
    std::uint64_t got = 0;
    auto start = std::chrono::steady_clock::now();
    Result<Exchange> exchange =
        client_.Do({"GET", server_.URL() + "/a", {}, ""},
                   [&](const Head&, std::string_view piece) {
                     got += piece.size();
                     return true;
                   });
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(exchange) << exchange.error().message;
    ASSERT_TRUE(exchange->bodyError);
    const std::string& message = exchange->bodyError->message;
    EXPECT_TRUE(message.starts_with("GET \"" + server_.URL() +
                                    "/a\": reading the body: operation "
                                    "timed out after "))
        << message;
    EXPECT_TRUE(message.ends_with(" bytes received")) << message;
    EXPECT_LT(got, std::uint64_t{16} << 30);
    // Unbounded, inflating 16 GiB takes tens of seconds.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
  }
}

TEST(RedactTest, HidesOnlyThePassword) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://user:secret@host/x", "https://user:xxxxx@host/x"},
      {"https://user:secret@host:8080", "https://user:xxxxx@host:8080"},
      {"https://user:@host/x", "https://user:xxxxx@host/x"},
      {"https://:secret@host/x", "https://:xxxxx@host/x"},
      // A password may hold ":" and "@"; the last "@" ends it.
      {"http://u:a:b@c@host/x?y", "http://u:xxxxx@host/x?y"},
      {"https://user@host/x", "https://user@host/x"},
      {"https://host/x", "https://host/x"},
      // An "@" after the authority is not user information.
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://host?a:b@c", "https://host?a:b@c"},
      {"https://host#a:b@c", "https://host#a:b@c"},
      {"https://u:p@host/a:b@c", "https://u:xxxxx@host/a:b@c"},
      // Written without a scheme, user information is still hidden.
      {"user:secret@host/x", "user:xxxxx@host/x"},
      {"host:8080/x", "host:8080/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::http::Redact(c.url), c.want) << c.url;
  }
}

TEST(RedactTest, HidesAnyPasswordInTheServerText) {
  struct Case {
    std::string server, want;
  };
  const Case cases[] = {
      {"https://user:secret@host", "https://user:xxxxx@host"},
      {"https://user:secret@host:8080/prefix",
       "https://user:xxxxx@host:8080/prefix"},
      // Characters that end the authority in a URL may sit in a password.
      {"http://bob:p#ss@127.0.0.1:21001", "http://bob:xxxxx@127.0.0.1:21001"},
      {"http://bob:p?ss@host", "http://bob:xxxxx@host"},
      {"http://bob:p/ss@host/x", "http://bob:xxxxx@host/x"},
      {"http://bob:a/b?c#d@host", "http://bob:xxxxx@host"},
      {"http://bob:p@s:s@host", "http://bob:xxxxx@host"},
      {"http://bob:p ss\xC3\xA5@host", "http://bob:xxxxx@host"},
      {"http://:secret@host", "http://:xxxxx@host"},
      {"http://bob:@host", "http://bob:xxxxx@host"},
      // Without "://" the text still counts from its start.
      {"bob:secret@host", "bob:xxxxx@host"},
      {"http:bob:secret@host", "http:xxxxx@host"},
      // No ":" before the last "@": no password to hide.
      {"http://bob@host:8080", "http://bob@host:8080"},
      {"http://host:8080", "http://host:8080"},
      {"http://host", "http://host"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::http::RedactServer(c.server), c.want) << c.server;
  }
}

}  // namespace

namespace {

class HTTPStreamTest : public HTTPTest {};

TEST_F(HTTPStreamTest, LimitsOfALongLivedAnswer) {
  using std::chrono::milliseconds;
  struct Case {
    std::string label;
    Script script;
    milliseconds idle;
    milliseconds stopAfter;     // when proceed starts to say no; 0: never
    std::size_t readerStopsAt;  // body bytes; 0: never
    std::string want;  // the error, the body error after "body: ", or the
                       // body that arrived
  };
  const Case cases[] = {
      {"head within the limit or nothing", scripted(Script::Kind::StallHead),
       milliseconds(0), milliseconds(0), 0,
       "error: no response head within 300ms"},
      // One byte every 100 ms: the body lasts well past the 300 ms limit.
      {"a body that keeps arriving is not cut",
       scripted(Script::Kind::Drip, "abc"), milliseconds(0), milliseconds(0),
       15, "body: abcabcabcabcabc"},
      {"a silence longer than the idle limit",
       scripted(Script::Kind::StallBody, "partial"), milliseconds(300),
       milliseconds(0), 0, "body error: reading the body: no data for 300ms"},
      {"the caller stops a silent body",
       scripted(Script::Kind::StallBody, "partial"), milliseconds(0),
       milliseconds(400), 0, "body: partial"},
      {"the caller stops before the head", scripted(Script::Kind::StallHead),
       milliseconds(0), milliseconds(100), 0, "error: stopped"},
  };
  client_.timeout = milliseconds(300);
  const std::string url = server_.URL() + "/t/json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Push(c.script);
    Request request{"GET", url, {}, ""};
    request.stream = true;
    request.idle = c.idle;
    auto start = std::chrono::steady_clock::now();
    if (c.stopAfter.count() > 0) {
      request.proceed = [&] {
        return std::chrono::steady_clock::now() - start < c.stopAfter;
      };
    }
    std::string body;
    Result<Exchange> got =
        client_.Do(request, [&](const Head&, std::string_view piece) {
          body.append(piece);
          return c.readerStopsAt == 0 || body.size() < c.readerStopsAt;
        });
    std::string result;
    if (!got) {
      result = "error: " + got.error().message;
    } else if (got->bodyError) {
      result = "body error: " + got->bodyError->message;
    } else {
      result = "body: " + body;
    }
    const std::string prefix = "GET \"" + url + "\": ";
    std::string want = c.want;
    if (want.starts_with("error: ") || want.starts_with("body error: ")) {
      want.insert(want.find(": ") + 2, prefix);
    }
    EXPECT_EQ(result, want);
  }
}

// A poll's body is received on a thread of its own and read on the
// caller's, through a queue of a few buffers: what the reader gets, and how
// a stop on either side ends the exchange, must be as on one thread.
TEST_F(HTTPTest, PollBodiesCrossToTheReaderWholeAndStopEitherWay) {
  using std::chrono::milliseconds;
  // Bytes that differ from their neighbours, so a piece handed on twice,
  // dropped or out of order shows.
  std::string large;
  for (std::size_t i = 0; large.size() < (5u << 20) + 12345; ++i) {
    large += std::to_string(i) + ',';
  }
  std::string repeated;
  while (repeated.size() < (3u << 20)) repeated += "0123456789abcdef";
  Script gzipped = scripted(Script::Kind::GzipBomb, "0123456789abcdef",
                            {{"Content-Encoding", "gzip"}});
  gzipped.size = repeated.size();
  struct Case {
    std::string label;
    Script script;
    milliseconds stopAfter;     // when proceed starts to say no; 0: never
    std::size_t readerStopsAt;  // body bytes; 0: never
    std::string want;  // the error, or the body (what it starts with when
                       // the reader stops)
  };
  const Case cases[] = {
      {"a body many times the queue arrives whole and in order",
       scripted(Script::Kind::Answer, large), milliseconds(0), 0, large},
      {"a compressed body is undone as it arrives", gzipped, milliseconds(0), 0,
       repeated},
      {"the reader stops in a body many times the queue",
       scripted(Script::Kind::Answer, large), milliseconds(0), 1u << 20,
       large.substr(0, 1u << 20)},
      {"the reader stops while the server goes on",
       scripted(Script::Kind::Drip, "abc"), milliseconds(0), 6, "abcabc"},
      {"the caller stops a silent body",
       scripted(Script::Kind::StallBody, "partial"), milliseconds(200), 0,
       "partial"},
      {"the caller stops before the head", scripted(Script::Kind::StallHead),
       milliseconds(100), 0, "error: stopped"},
  };
  // Far beyond what any case takes: a case that does not stop fails by
  // this limit's error, not by waiting.
  client_.timeout = milliseconds(10000);
  const std::string url = server_.URL() + "/t/json?poll=1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.Push(c.script);
    Request request{"GET", url, {}, ""};
    auto start = std::chrono::steady_clock::now();
    if (c.stopAfter.count() > 0) {
      request.proceed = [&] {
        return std::chrono::steady_clock::now() - start < c.stopAfter;
      };
    }
    std::string body;
    Result<Exchange> got =
        client_.Do(request, [&](const Head&, std::string_view piece) {
          body.append(piece);
          return c.readerStopsAt == 0 || body.size() < c.readerStopsAt;
        });
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_EQ("error: " + got.error().message,
                "error: GET \"" + url + "\": " + c.want.substr(7));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->bodyError) << got->bodyError->message;
    // The reader stops inside a piece, so it may have more than it asked.
    if (c.readerStopsAt == 0) {
      EXPECT_EQ(body.size(), c.want.size());
    } else {
      EXPECT_GE(body.size(), c.readerStopsAt);
    }
    EXPECT_TRUE(body.starts_with(c.want))
        << "first difference at byte "
        << std::mismatch(body.begin(), body.end(), c.want.begin(), c.want.end())
                   .first -
               body.begin();
  }
}

TEST_F(HTTPStreamTest, HeadCarriesTheFieldsAndUnsendableIsMarked) {
  Result<Exchange> got = Do({"GET", server_.URL() + "/t/json?poll=1", {}, ""});
  ASSERT_TRUE(got) << got.error().message;
  const std::string* type = got->head.Find("content-TYPE");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, "application/x-ndjson");
  EXPECT_EQ(got->head.Find("Retry-After"), nullptr);

  const std::string bad[] = {server_.URL() + "/%zz", "ftp://h/x"};
  for (const std::string& url : bad) {
    Result<Exchange> refused = Do({"GET", url, {}, ""});
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().code, platform::Error::Code::Unsendable) << url;
  }
  server_.Push(scripted(Script::Kind::StallHead));
  client_.timeout = std::chrono::milliseconds(100);
  Result<Exchange> late = Do({"GET", server_.URL() + "/x", {}, ""});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, platform::Error::Code::Other);
}

}  // namespace
