#include "platform/http/gzip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server.h"

namespace {

using platform::Status;
using platform::gzip::Decoder;

// What decoding `body` with `codings` gives, fed in pieces of `step` bytes:
// the output, or "error: " and the error of Add, Feed or Finish.
std::string decode(const std::vector<std::string>& codings,
                   const std::string& body, std::size_t step) {
  Decoder decoder;
  for (const std::string& coding : codings) {
    if (Status added = decoder.Add(coding); !added) {
      return "error: " + added.error().message;
    }
  }
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += step) {
    Status fed = decoder.Feed(body.substr(at, step), [&](std::string_view p) {
      out.append(p);
      return true;
    });
    if (!fed) return "error: " + fed.error().message;
  }
  if (Status done = decoder.Finish(); !done) {
    return "error: " + done.error().message;
  }
  return out;
}

const std::string kText = [] {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}();

TEST(GzipTest, UndoesEachCodingAndLayersOfThem) {
  using testserver::Gzip;
  using testserver::RawDeflate;
  using testserver::Zlib;
  struct Case {
    std::string label;
    std::vector<std::string> codings;  // in the order applied
    std::string body, want;
  };
  const Case cases[] = {
      {"gzip", {"gzip"}, Gzip(kText), kText},
      {"x-gzip, any case", {"X-GZip"}, Gzip(kText), kText},
      {"several members",
       {"gzip"},
       Gzip("one\n") + Gzip("") + Gzip(kText),
       "one\n" + kText},
      {"deflate in zlib's wrapper", {"deflate"}, Zlib(kText), kText},
      {"raw deflate", {"Deflate"}, RawDeflate(kText), kText},
      {"raw deflate of one byte", {"deflate"}, RawDeflate("x"), "x"},
      {"identity", {"identity"}, kText, kText},
      {"identity among others",
       {"identity", "gzip", "identity"},
       Gzip(kText),
       kText},
      {"no codings", {}, kText, kText},
      {"gzip twice", {"gzip", "gzip"}, Gzip(Gzip(kText)), kText},
      // The coding applied last is undone first.
      {"gzip, then deflate", {"gzip", "deflate"}, Zlib(Gzip(kText)), kText},
      {"deflate, then gzip",
       {"deflate", "gzip"},
       Gzip(RawDeflate(kText)),
       kText},
      {"five layers, the most undone",
       {"gzip", "deflate", "identity", "gzip", "deflate", "gzip"},
       Gzip(Zlib(Gzip(Zlib(Gzip(kText))))),
       kText},
      // Each layer can multiply the body: thousands of them would turn a
      // few bytes into gigabytes.
      {"a sixth layer",
       {"gzip", "gzip", "gzip", "gzip", "gzip", "deflate"},
       Zlib(Gzip(Gzip(Gzip(Gzip(Gzip(kText)))))),
       "error: more than 5 content encodings"},
      {"empty body", {"gzip", "deflate"}, "", ""},
      {"an empty member", {"gzip"}, Gzip(""), ""},
      {"not gzip",
       {"gzip"},
       kText,
       "error: invalid gzip data: incorrect "
       "header check"},
      {"layers in the wrong order",
       {"deflate", "gzip"},
       Zlib(Gzip(kText)),
       "error: invalid gzip data: incorrect header check"},
      {"trailing garbage after a member",
       {"gzip"},
       Gzip(kText) + "garbage",
       "error: invalid gzip data: incorrect header check"},
      {"a byte after a deflate stream",
       {"deflate"},
       Zlib(kText) + "x",
       "error: invalid deflate data: bytes after its end"},
      {"checksum wrong",
       {"gzip"},
       [] {
         std::string gz = Gzip(kText);
         gz[gz.size() - 6] ^= 1;
         return gz;
       }(),
       "error: invalid gzip data: incorrect data check"},
      {"br", {"gzip", "br"}, "", "error: unsupported content encoding \"br\""},
      {"compress",
       {"compress"},
       "",
       R"(error: unsupported content )"
       R"(encoding "compress")"},
      {"a word of the server's own",
       {"zz\x1b[31m"},
       "",
       R"(error: unsupported content encoding "zz\x1b[31m")"},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                             c.body.size() + 1}) {
      EXPECT_EQ(decode(c.codings, c.body, step), c.want)
          << c.label << ", pieces of " << step;
    }
  }
}

// A body cut anywhere inside its compressed data is an error, never a
// shorter text; only a cut between two gzip members is a complete body.
TEST(GzipTest, EveryCutIsAnError) {
  const std::string first = testserver::Gzip("first\n");
  struct Case {
    std::string coding, body, error;
  };
  const Case cases[] = {
      {"gzip", first + testserver::Gzip(kText), "gzip data cut short"},
      {"deflate", testserver::Zlib(kText), "deflate data cut short"},
      {"deflate", testserver::RawDeflate(kText), "deflate data cut short"},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      std::string got = decode({c.coding}, c.body.substr(0, cut), 4096);
      if (c.coding == "gzip" && cut == first.size()) {
        EXPECT_EQ(got, "first\n");
        continue;
      }
      EXPECT_TRUE(got.starts_with("error: invalid ") ||
                  got == "error: " + c.error)
          << c.coding << " cut at " << cut << " of " << c.body.size() << ": "
          << got.substr(0, 80);
    }
  }
}

TEST(GzipTest, StopsWhenTheOutputSaysSo) {
  Decoder decoder;
  ASSERT_TRUE(decoder.Add("gzip"));
  const std::string body = testserver::Gzip(kText);
  std::size_t calls = 0;
  auto stop = [&](std::string_view) {
    ++calls;
    return false;
  };
  ASSERT_TRUE(decoder.Feed(body.substr(0, body.size() / 2), stop));
  ASSERT_TRUE(decoder.Feed(body.substr(body.size() / 2), stop));
  EXPECT_EQ(calls, 1u);
  // Stopped early, the body is not cut short: the reader chose to end it.
  EXPECT_TRUE(decoder.Finish());
}

// However much a piece inflates to, decoding ends once the deadline has
// passed, after at most one more step of output.
TEST(GzipTest, EndsAtTheDeadline) {
  Decoder decoder(Decoder::Clock::now());
  ASSERT_TRUE(decoder.Add("gzip"));
  // 64 MiB of line feeds in about 64 KiB.
  const std::string body = testserver::Gzip(std::string(64 << 20, '\n'));
  std::size_t out = 0;
  Status fed = decoder.Feed(body, [&](std::string_view piece) {
    out += piece.size();
    return true;
  });
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message, "time limit reached");
  EXPECT_TRUE(decoder.Expired());
  EXPECT_LE(out, std::size_t{256} << 10);
}

}  // namespace
