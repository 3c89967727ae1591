// Undoing content codings, with the compressed data cut into pieces at
// arbitrary points as the network delivers it. Round trips must give the
// text back, a cut must be an error (or, between gzip members, exactly the
// members before it), and a corrupted gzip body must be an error or exactly
// the original, never something shorter or different.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/http/gzip.h"
#include "support/compress.h"

namespace {

struct Decoded {
  bool ok;
  std::string text;  // the output, or the error
};

// Decodes `body` as `coding`, fed in pieces whose sizes come from `cuts`.
Decoded decode(std::string_view coding, std::string_view body,
               const std::vector<std::uint8_t>& cuts) {
  platform::gzip::Decoder decoder;
  if (!decoder.Add(coding)) std::abort();
  std::string out;
  auto append = [&](std::string_view piece) {
    out.append(piece);
    return true;
  };
  for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
    std::size_t piece =
        cuts.empty() ? body.size() : cuts[i % cuts.size()] % 64 + 1;
    platform::Status fed = decoder.Feed(body.substr(at, piece), append);
    if (!fed) return {false, fed.error().message};
    at += piece;
  }
  platform::Status done = decoder.Finish();
  if (!done) return {false, done.error().message};
  return {true, out};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int kind = input.ConsumeIntegralInRange(0, 3);
  const int level = input.ConsumeIntegralInRange(0, 9);
  const std::size_t members = input.ConsumeIntegralInRange<std::size_t>(1, 3);
  const std::size_t cut = input.ConsumeIntegral<std::size_t>();
  const std::size_t flipAt = input.ConsumeIntegral<std::size_t>();
  const auto flip = input.ConsumeIntegralInRange<std::uint8_t>(1, 255);
  const std::string text = input.ConsumeRandomLengthString(4096);
  const std::vector<std::uint8_t> cuts =
      input.ConsumeRemainingBytes<std::uint8_t>();

  if (kind == 3) {
    // The text itself as a body: whatever it holds, decoding it in pieces
    // ends as decoding it whole does.
    for (std::string_view coding : {"gzip", "deflate"}) {
      Decoded whole = decode(coding, text, {});
      Decoded pieces = decode(coding, text, cuts);
      fuzz::Check(whole.ok == pieces.ok && whole.text == pieces.text,
                  "pieces decode differently", text, whole.text, pieces.text);
    }
    return 0;
  }

  const std::string_view coding = kind == 0 ? "gzip" : "deflate";
  const int windowBits = kind == 0 ? 15 + 16 : kind == 1 ? 15 : -15;
  // As gzip, the text goes in several members; `ends` are their ends.
  std::string body;
  std::vector<std::size_t> ends;
  std::vector<std::size_t> textEnds;
  const std::size_t count = kind == 0 ? members : 1;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t from = text.size() * i / count;
    std::size_t to = text.size() * (i + 1) / count;
    body += testing_support::Compress(
        std::string_view(text).substr(from, to - from), windowBits, level);
    ends.push_back(body.size());
    textEnds.push_back(to);
  }

  Decoded round = decode(coding, body, cuts);
  fuzz::Check(round.ok && round.text == text, "round trip fails", text,
              round.text);

  // Cut anywhere: an error, unless the cut falls between two members.
  const std::size_t at = cut % body.size();
  if (at > 0) {
    Decoded cutShort = decode(coding, body.substr(0, at), cuts);
    std::size_t member = 0;
    while (member < ends.size() && ends[member] != at) ++member;
    if (member < ends.size()) {
      fuzz::Check(
          cutShort.ok && cutShort.text == text.substr(0, textEnds[member]),
          "cut between members differs", text, cutShort.text);
    } else {
      fuzz::Check(!cutShort.ok, "cut body decodes", text, cutShort.text);
    }
  }

  // gzip checks its data: a changed byte is caught, or it changed nothing
  // the text depends on (a time stamp, a flag of no consequence). Its
  // header is not checked, though: a member's flag byte (the fourth) that
  // now says "extra field" or "file name" can take the rest of that member
  // and the next one's header as that field, which leaves another valid
  // body. So a change there is not held to this.
  const std::size_t flipped = flipAt % body.size();
  bool inFlags = flipped == 3;
  for (std::size_t end : ends) inFlags = inFlags || flipped == end + 3;
  if (kind == 0 && !inFlags) {
    std::string corrupt = body;
    corrupt[flipped] ^= static_cast<char>(flip);
    Decoded changed = decode(coding, corrupt, cuts);
    fuzz::Check(!changed.ok || changed.text == text,
                "corrupt body decodes to something else", text, changed.text);
  }
  return 0;
}
