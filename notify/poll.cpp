#include "notify/poll.h"

#include <utility>

#include "notify/client.h"
#include "notify/refusal.h"
#include "platform/json/json.h"
#include "platform/lines.h"
#include "platform/text.h"

namespace notify {
namespace {

using platform::Fail;
using platform::http::Head;
using platform::http::Request;
using Kind = LinesFailure::Kind;

constexpr std::size_t kFirstLineBuffer = 64 * 1024;
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Whether `contentType` names an HTML page, whatever its parameters.
bool isHTML(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  return platform::EqualASCIIFold(platform::TrimBlanks(media), "text/html");
}

// The error for a 2xx answer that is an HTML page. A list of messages is
// never a web page; a web app or a portal that answers every path with one
// is, so the URL is the likely fault.
std::unexpected<platform::Error> htmlAnswer(std::string_view context) {
  return Fail(std::string(context) +
              ": the answer is an HTML page, not a list of messages; the "
              "server URL or the topic may be wrong");
}

// `bytes` as a size to show: in MiB when it is a whole number of them.
std::string showSize(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) {
    return std::to_string(bytes / kMiB) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

// The wait a Retry-After field asks for, when it gives whole seconds.
std::optional<std::chrono::milliseconds> retryAfter(const Head& head) {
  const std::string* field = head.Find("Retry-After");
  if (field == nullptr) return std::nullopt;
  std::string_view value = platform::TrimBlanks(*field);
  // Nine digits at most: no wait that long is meant, and none overflows.
  if (value.empty() || value.size() > 9) return std::nullopt;
  const platform::DigitRun run = platform::ParseDigits(value);
  if (run.digits != value.size()) return std::nullopt;
  return std::chrono::seconds(run.value);
}

// How errors about a GET of `topic`'s JSON lines begin: the method and the
// URL, its password hidden.
std::string linesContext(std::string_view baseURL, std::string_view topic,
                         std::string_view query) {
  return "GET " +
         platform::Quote(platform::http::RedactServer(baseURL) +
                         TopicPath(topic) + "/json?" + std::string(query));
}

std::unexpected<LinesFailure> linesFailure(Kind kind, platform::Error error) {
  LinesFailure failure;
  failure.kind = kind;
  failure.error = std::move(error);
  return std::unexpected(std::move(failure));
}

// Takes the body of a GET of JSON lines piece by piece: each line of a 2xx
// answer, trimmed, goes to `onLine` until it returns false (empty lines are
// left out); the body of a refusal is kept as its explanation.
template <typename OnLine>
class LineReader {
 public:
  LineReader(const LinesRequest& lines, OnLine& onLine)
      : lines_(lines),
        onLine_(onLine),
        splitter_(kFirstLineBuffer, kMaxLineBytes) {}

  // Takes the next piece of the body; false ends the exchange.
  bool Take(const Head& head, std::string_view piece) {
    if (head.status >= 300) return CollectExplanation(explanation_, piece);
    if (isHTML(head.contentType)) return false;
    auto each = [this](platform::PaddedView line) { hand(line); };
    if (lines_.longLine) {
      splitter_.FeedSkipping(piece, each, lines_.longLine);
    } else {
      linesRead_ = splitter_.Feed(piece, each);
    }
    return linesRead_.has_value() && !stopped_;
  }

  // What the exchange comes to once it has ended with an answer: errors
  // begin with `context`.
  LinesStatus End(const platform::http::Exchange& exchange,
                  const std::string& context) {
    const Head& head = exchange.head;
    if (head.status >= 300) {
      return std::unexpected(LinesFailure{
          .kind = Kind::Refused,
          .error = Refused(exchange, std::move(explanation_)).error(),
          .status = head.status,
          .retryAfter = retryAfter(head)});
    }
    if (isHTML(head.contentType)) {
      return linesFailure(Kind::Final, htmlAnswer(context).error());
    }
    if (!linesRead_) {
      return linesFailure(Kind::Final,
                          platform::Wrap(context, linesRead_.error()).error());
    }
    if (stopped_) return {};
    // A coding that cannot be undone will not be undone the next time
    // either.
    if (!exchange.undecodedCoding.empty()) {
      return linesFailure(Kind::Final, *exchange.bodyError);
    }
    // Nor will a whole poll answer whose bytes do not decode; a stream's
    // may have broken off midway.
    if (exchange.bodyError && !lines_.stream &&
        exchange.bodyError->code == platform::Error::Code::Undecodable) {
      return linesFailure(Kind::Final, *exchange.bodyError);
    }
    if (exchange.bodyError) {
      return linesFailure(Kind::Broken, *exchange.bodyError);
    }
    auto each = [this](platform::PaddedView line) { hand(line); };
    if (lines_.longLine) {
      splitter_.Finish(each, lines_.longLine);
    } else {
      splitter_.Finish(each);
    }
    // A subscription is meant to stay open: its end is a break.
    if (lines_.stream && !stopped_) {
      return linesFailure(Kind::Broken, {context + ": the stream ended"});
    }
    return {};
  }

 private:
  // Hands `line`, trimmed, to the caller, until the caller says stop.
  // Trimming keeps it where it lies, padding and all.
  void hand(platform::PaddedView line) {
    if (stopped_) return;
    const std::string_view trimmed = platform::TrimSpace(line);
    line.remove_prefix(static_cast<std::size_t>(trimmed.data() - line.data()));
    line.remove_suffix(line.size() - trimmed.size());
    if (!line.empty() && !onLine_(line)) stopped_ = true;
  }

  const LinesRequest& lines_;
  OnLine& onLine_;
  platform::LineSplitter splitter_;
  platform::Status linesRead_;
  bool stopped_ = false;
  std::string explanation_;
};

}  // namespace

Status Client::Read(std::string_view topic, std::string_view since,
                    std::int64_t limit, const PollSink& sink,
                    std::string_view filter) const {
  LinesStatus polled = Poll(topic, since, limit, sink, filter);
  if (!polled) return std::unexpected(std::move(polled.error().error));
  return {};
}

LinesStatus Client::Poll(std::string_view topic, std::string_view since,
                         std::int64_t limit, const PollSink& sink,
                         std::string_view filter) const {
  if (since.empty()) since = "all";
  LinesRequest request{.query = "poll=1&since=" + platform::EscapeQuery(since) +
                                std::string(filter),
                       .proceed = sink.proceed,
                       .longLine = sink.longLine,
                       .head = {}};

  const MessageLines* records = std::get_if<MessageLines>(&sink.to);
  const ViewLines* views = std::get_if<ViewLines>(&sink.to);
  const MessageLineSink& onMessage =
      records ? records->message : views->message;
  // One record serves every line: its texts keep their capacity, so a long
  // stream is decoded without an allocation per message. Lines laid out as
  // servers write them are read in place when the caller takes views.
  Message message;
  platform::json::Decoder decoder;
  MessageReader reader(views != nullptr && views->written);
  bool viewed = false;  // the last line decoded is in `reader`
  auto decode = [&](auto line) {
    viewed = views != nullptr && reader.Read(line);
    if (viewed) return true;
    const bool isMessage = ParseMessage(line, decoder, message);
    return isMessage;
  };
  auto handOut = [&](std::string_view line) {
    if (viewed) {
      views->view(reader.View(), line);
    } else {
      onMessage(message, line);
    }
  };
  // What the caller keeps is bounded: the newest `limit` lines (all of them
  // without a limit) hold at most MaxPollBytes. With a limit, most messages
  // of a long answer are never handed out: only the newest lines are held.
  const std::uint64_t keep = limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
  platform::NewestLines kept(keep);
  platform::LineStore held(keep);
  bool overCap = false;
  auto onLine = [&](platform::PaddedView line) {
    const bool isMessage = decode(line);
    if (!viewed && records && records->decoded && !message.Event.empty()) {
      records->decoded(message);
    }
    if (!isMessage) return true;
    kept.Add(line.size());
    if (kept.Bytes() > MaxPollBytes) {
      overCap = true;
      return false;
    }
    if (keep > 0) {
      held.Add(line);
    } else {
      handOut(line);
    }
    return true;
  };
  LinesStatus got = getLines(topic, request, onLine);
  if (!got) return got;
  if (overCap) {
    LinesFailure failure;
    failure.error.message =
        linesContext(BaseURL, topic, request.query) +
        ": the answer holds more than " + showSize(MaxPollBytes) +
        " of messages; ask for fewer with --since or --limit";
    return std::unexpected(std::move(failure));
  }
  if (keep > 0 && (!sink.proceed || sink.proceed())) {
    held.ForEachLine([&](std::string_view line) {
      if (decode(line)) handOut(line);
      return true;
    });
  }
  return {};
}

LinesStatus Client::GetLines(
    std::string_view topic, const LinesRequest& lines,
    const std::function<bool(platform::PaddedView line)>& onLine) const {
  return getLines(topic, lines, onLine);
}

template <typename OnLine>
LinesStatus Client::getLines(std::string_view topic, const LinesRequest& lines,
                             OnLine& onLine) const {
  if (topic.empty()) return linesFailure(Kind::Final, {std::string(kNoTopic)});
  const std::string path = TopicPath(topic) + "/json?" + lines.query;
  Request request{.method = "GET",
                  .url = BaseURL + path,
                  .headers = {},
                  .body = {},
                  .shownURL = platform::http::RedactServer(BaseURL) + path,
                  .stream = lines.stream,
                  .idle = lines.idle,
                  .proceed = lines.proceed};
  auth(request);
  LineReader reader(lines, onLine);
  auto exchange =
      HTTP.Do(request, [&reader](const Head& head, std::string_view piece) {
        return reader.Take(head, piece);
      });
  if (!exchange) {
    // A certificate that does not verify will not verify the next time
    // either.
    const platform::Error::Code code = exchange.error().code;
    const bool final = code == platform::Error::Code::Unsendable ||
                       code == platform::Error::Code::Untrusted;
    return linesFailure(final ? Kind::Final : Kind::Unreached,
                        std::move(exchange.error()));
  }
  if (lines.head) lines.head(exchange->head);
  return reader.End(*exchange, linesContext(BaseURL, topic, lines.query));
}

}  // namespace notify
