#include "notify/notify.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "notify/sequence.h"
#include "platform/json.h"
#include "platform/lines.h"
#include "platform/os.h"
#include "platform/text.h"

namespace notify {
namespace {

using platform::Fail;
using platform::http::Head;
using platform::http::Request;

// How much of a refusal's explanation is read and passed on.
constexpr std::size_t kMaxExplanation = 4096;
constexpr std::size_t kFirstLineBuffer = 64 * 1024;
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Collects at most kMaxExplanation bytes; false once it has them all.
bool collect(std::string& text, std::string_view piece) {
  text.append(piece.substr(0, kMaxExplanation - text.size()));
  return text.size() < kMaxExplanation;
}

// The error for a status of 300 or more. The reason phrase and the
// explanation are the server's words: they are shown escaped, so that the
// error stays one line and cannot drive a terminal.
std::unexpected<platform::Error> refused(const Head& head,
                                         std::string_view text) {
  std::string message = "server answered ";
  message += platform::EscapeControls(head.statusText);
  message += ": ";
  message += platform::EscapeControls(platform::TrimSpace(text));
  return Fail(std::move(message));
}

}  // namespace

bool IsWebURL(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!platform::EqualASCIIFold(scheme, "http") &&
      !platform::EqualASCIIFold(scheme, "https")) {
    return false;
  }
  std::string_view rest = url.substr(colon + 3);
  return !rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#';
}

bool IsAbsoluteURI(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      colon + 1 == uri.size()) {
    return false;
  }
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!letter(uri[0])) return false;
  for (char c : uri.substr(1, colon - 1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' &&
        c != '.') {
      return false;
    }
  }
  return true;
}

namespace {

// `message` as the "Message" header carries it next to a file: the server
// turns each backslash-n into a line feed, so line feeds are written that
// way. A text the header could not bring back as written is refused.
Result<std::string> headerMessage(std::string_view message) {
  constexpr std::string_view kContext = "message next to a file: ";
  if (message.size() > kMaxHeaderMessage) {
    return Fail(std::string(kContext) + "longer than " +
                std::to_string(kMaxHeaderMessage) + " bytes");
  }
  if (message.find("\\n") != std::string_view::npos) {
    return Fail(std::string(kContext) +
                "holds a backslash followed by n, which the server would "
                "turn into a line feed");
  }
  std::string out;
  out.reserve(message.size() + 16);
  for (char c : message) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      return Fail(std::string(kContext) +
                  "holds a control character other than a line feed or tab");
    }
    out += c;
  }
  return out;
}

// The last element of `path`, the name the server shows for an upload.
std::string baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

// What stands for the explanation of a refusal: the text, or a note when
// the body came in an encoding that cannot be undone.
std::string explanation(const platform::http::Exchange& exchange,
                        std::string text) {
  if (exchange.undecodedCoding.empty()) return text;
  return "(explanation in unsupported content encoding " +
         platform::Quote(exchange.undecodedCoding) + ")";
}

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
  if (value.empty() || value.size() > 9) return std::nullopt;
  long long seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

// How errors about a GET of `topic`'s JSON lines begin: the method and the
// URL, its password hidden.
std::string linesContext(std::string_view baseURL, std::string_view topic,
                         std::string_view query) {
  return "GET " + platform::Quote(platform::http::RedactServer(baseURL) + "/" +
                                  platform::EscapePathSegment(topic) +
                                  "/json?" + std::string(query));
}

}  // namespace

Client New(std::string_view server, std::string_view token) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return Client{std::string(server), std::string(token), {}};
}

bool ValidPriority(std::string_view priority) {
  static constexpr std::string_view kAccepted[] = {
      "",    "1",   "2",       "3",    "4",   "5",
      "min", "low", "default", "high", "max", "urgent"};
  for (std::string_view word : kAccepted) {
    if (priority == word) return true;
  }
  return false;
}

void Client::auth(Request& request) const {
  if (Token.empty()) return;
  request.headers.push_back({"Authorization", "Bearer " + Token});
}

Status CheckSend(std::string_view topic, std::string_view message,
                 std::string_view priority, const SendOptions& options) {
  const bool attached = !options.File.empty() || !options.Attach.empty();
  if (topic.empty()) return Fail(std::string(kNoTopic));
  if (message.empty() && !attached) return Fail("empty message");
  if (!ValidPriority(priority)) {
    return Fail("invalid priority " + platform::Quote(priority) +
                " (use min|low|default|high|urgent or 1-5)");
  }
  if (!options.File.empty() && !options.Attach.empty()) {
    return Fail("a file and an attachment URL cannot be sent together");
  }
  if (!options.Filename.empty() && !attached) {
    return Fail("a file name needs a file or an attachment URL");
  }
  if (!options.Click.empty() && !IsAbsoluteURI(options.Click)) {
    return Fail("invalid click URL " + platform::Quote(options.Click) +
                " (use an absolute URI, such as https://host/path or "
                "mailto:name@host)");
  }
  if (!options.SequenceID.empty()) {
    Status valid = CheckSequenceID(options.SequenceID);
    if (!valid) return valid;
  }
  for (const auto& [name, url] : {std::pair{"attach", &options.Attach},
                                  std::pair{"icon", &options.Icon}}) {
    if (!url->empty() && !IsWebURL(*url)) {
      return Fail(std::string("invalid ") + name + " URL " +
                  platform::Quote(*url) +
                  " (use an absolute http:// or https:// URL)");
    }
  }
  if (!options.File.empty()) {
    Result<std::string> text = headerMessage(message);
    if (!text) return std::unexpected(text.error());
  }
  return {};
}

Status Client::Send(std::string_view topic, std::string_view title,
                    std::string_view message, std::string_view priority,
                    const std::vector<std::string>& tags,
                    const SendOptions& options, std::string* answer) const {
  Status checked = CheckSend(topic, message, priority, options);
  if (!checked) return checked;

  // Each of these travels in a header, which cannot carry a control
  // character; the error names the option it came from, not the header.
  const std::pair<const char*, const std::string*> typed[] = {
      {"click", &options.Click},   {"actions", &options.Actions},
      {"attach", &options.Attach}, {"filename", &options.Filename},
      {"icon", &options.Icon},     {"delay", &options.Delay},
      {"email", &options.Email},
  };
  for (const auto& [name, value] : typed) {
    if (platform::HasControl(*value)) {
      return Fail("invalid value " + platform::Quote(*value) + " for --" +
                  name + ": control character");
    }
  }

  // With a sequence id, the path names it: a server that predates sequence
  // ids then refuses the request, where it would ignore a header and show
  // a new notification.
  std::string path = "/" + platform::EscapePathSegment(topic);
  if (!options.SequenceID.empty()) path += "/" + options.SequenceID;
  Request request{.method = "POST",
                  .url = BaseURL + path,
                  .headers = {},
                  .body = message,
                  .shownURL = platform::http::RedactServer(BaseURL) + path};
  // The file is opened last, once nothing else can stop the request, and
  // read from disk while it is sent.
  std::optional<platform::InputFile> file;
  platform::http::BodySource fileBody;
  std::string filename = options.Filename;
  std::string headerText;
  if (!options.File.empty()) {
    Result<std::string> text = headerMessage(message);
    if (!text) return std::unexpected(text.error());
    Result<platform::InputFile> opened =
        platform::InputFile::Open(options.File);
    if (!opened) return std::unexpected(opened.error());
    file = std::move(*opened);
    fileBody.size = file->Size();
    fileBody.read = [&file](std::uint64_t offset, char* buffer,
                            std::size_t count) {
      return file->ReadAt(offset, buffer, count);
    };
    request.method = "PUT";
    request.body = {};
    request.source = &fileBody;
    headerText = std::move(*text);
    if (filename.empty()) {
      filename = baseName(options.File);
      if (platform::HasControl(filename)) {
        return Fail("the file name " + platform::Quote(filename) +
                    " (from --file) holds a control character and cannot be "
                    "sent; give another with --filename");
      }
    }
  }
  auth(request);
  if (!title.empty()) request.headers.push_back({"Title", std::string(title)});
  if (!priority.empty()) {
    request.headers.push_back({"Priority", std::string(priority)});
  }
  if (!tags.empty()) {
    std::string joined = tags.front();
    for (std::size_t i = 1; i < tags.size(); ++i) joined += "," + tags[i];
    request.headers.push_back({"Tags", std::move(joined)});
  }
  const std::pair<const char*, const std::string*> extras[] = {
      {"Message", &headerText},      {"Click", &options.Click},
      {"Actions", &options.Actions}, {"Attach", &options.Attach},
      {"Filename", &filename},       {"Icon", &options.Icon},
      {"Delay", &options.Delay},     {"Email", &options.Email},
  };
  for (const auto& [name, value] : extras) {
    if (!value->empty()) request.headers.push_back({name, *value});
  }
  if (options.Markdown) request.headers.push_back({"Markdown", "yes"});
  if (options.NoCache) request.headers.push_back({"Cache", "no"});
  if (options.NoFirebase) request.headers.push_back({"Firebase", "no"});

  return post(request, answer, !options.SequenceID.empty());
}

Status Client::PublishJSON(std::string_view json, std::string* answer) const {
  Request request{.method = "POST",
                  .url = BaseURL + "/",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = json,
                  .shownURL = platform::http::RedactServer(BaseURL) + "/"};
  auth(request);
  return post(request, answer);
}

Status Client::post(const Request& request, std::string* answer,
                    bool sequenced) const {
  // The body is read, up to its limit, whatever the status: a success counts
  // only once the server has finished answering. A failure while reading it
  // only shortens the explanation.
  std::string text;
  if (answer != nullptr) answer->clear();
  auto exchange =
      HTTP.Do(request, [&](const Head& head, std::string_view piece) {
        if (answer == nullptr || head.status >= 300) {
          return collect(text, piece);
        }
        // One byte beyond the bound tells an answer that fits from a
        // longer one.
        answer->append(piece.substr(0, kMaxAnswer + 1 - answer->size()));
        return answer->size() <= kMaxAnswer;
      });
  if (!exchange) return std::unexpected(exchange.error());
  if (exchange->head.status >= 300) {
    auto error =
        refused(exchange->head, explanation(*exchange, std::move(text)));
    // A publish of a new message meets 400 for many reasons of its own.
    if (sequenced && exchange->head.status != 400 &&
        MayBeOldServer(exchange->head.status)) {
      error.error().message += kSequenceHint;
    }
    return error;
  }
  if (answer != nullptr && answer->size() > kMaxAnswer) answer->clear();
  return {};
}

Status Client::change(std::string_view method, std::string_view topic,
                      std::string_view id, std::string_view suffix) const {
  if (topic.empty()) return Fail(std::string(kNoTopic));
  if (Status valid = CheckSequenceID(id); !valid) return valid;
  const std::string path = "/" + platform::EscapePathSegment(topic) + "/" +
                           std::string(id) + std::string(suffix);
  Request request{.method = std::string(method),
                  .url = BaseURL + path,
                  .headers = {},
                  .body = {},
                  .shownURL = platform::http::RedactServer(BaseURL) + path};
  auth(request);
  std::string text;
  auto exchange = HTTP.Do(request, [&](const Head&, std::string_view piece) {
    return collect(text, piece);
  });
  if (!exchange) return std::unexpected(exchange.error());
  const int status = exchange->head.status;
  if (status < 300) return {};
  auto error = refused(exchange->head, explanation(*exchange, std::move(text)));
  if (MayBeOldServer(status)) error.error().message += kSequenceHint;
  return error;
}

Result<Messages> Client::Read(std::string_view topic, std::string_view since,
                              std::int64_t limit) const {
  Messages messages;
  const std::uint64_t keep = limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
  Status read =
      Read(topic, since, limit, [&](const Message& message, std::string_view) {
        messages.push_back(message);
        // The server lists oldest first, so the last `limit` are the newest.
        platform::KeepNewest(messages, keep);
      });
  if (!read) return std::unexpected(read.error());
  return messages;
}

Status Client::Read(std::string_view topic, std::string_view since,
                    const MessageSink& onMessage) const {
  return Read(topic, since, 0, [&](const Message& message, std::string_view) {
    onMessage(message);
  });
}

Status Client::Read(std::string_view topic, std::string_view since,
                    std::int64_t limit, const MessageLineSink& onMessage,
                    std::string_view filter) const {
  PollSink sink;
  sink.message = onMessage;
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
                       .longLine = sink.longLine};

  // One record serves every line: its texts keep their capacity, so a long
  // stream is decoded without an allocation per message.
  Message message;
  platform::json::Decoder decoder;
  // What the caller keeps is bounded: the sizes of the newest `limit` lines
  // (all of them without a limit) add up to at most MaxPollBytes.
  std::deque<std::uint32_t> keptSizes;
  std::uint64_t keptBytes = 0;
  bool overCap = false;
  LinesStatus got = GetLines(topic, request, [&](std::string_view line) {
    const bool isMessage = ParseMessage(line, decoder, message);
    if (sink.decoded && !message.Event.empty()) sink.decoded(message);
    if (!isMessage) return true;
    keptBytes += line.size();
    if (limit > 0) {
      keptSizes.push_back(static_cast<std::uint32_t>(line.size()));
      if (keptSizes.size() > static_cast<std::uint64_t>(limit)) {
        keptBytes -= keptSizes.front();
        keptSizes.pop_front();
      }
    }
    if (keptBytes > MaxPollBytes) {
      overCap = true;
      return false;
    }
    sink.message(message, line);
    return true;
  });
  if (!got) return got;
  if (overCap) {
    LinesFailure failure;
    failure.error.message =
        linesContext(BaseURL, topic, request.query) +
        ": the answer holds more than " + showSize(MaxPollBytes) +
        " of messages; ask for fewer with --since or --limit";
    return std::unexpected(std::move(failure));
  }
  return {};
}

LinesStatus Client::GetLines(
    std::string_view topic, const LinesRequest& lines,
    const std::function<bool(std::string_view line)>& onLine) const {
  using Kind = LinesFailure::Kind;
  auto fail = [](Kind kind, platform::Error error) {
    LinesFailure failure;
    failure.kind = kind;
    failure.error = std::move(error);
    return std::unexpected(std::move(failure));
  };

  if (topic.empty()) return fail(Kind::Final, {std::string(kNoTopic)});
  const std::string path =
      "/" + platform::EscapePathSegment(topic) + "/json?" + lines.query;
  Request request{.method = "GET",
                  .url = BaseURL + path,
                  .headers = {},
                  .body = {},
                  .shownURL = platform::http::RedactServer(BaseURL) + path,
                  .stream = lines.stream,
                  .idle = lines.idle,
                  .proceed = lines.proceed};
  auth(request);
  const std::string context = linesContext(BaseURL, topic, lines.query);

  std::string text;
  platform::LineSplitter splitter(kFirstLineBuffer, kMaxLineBytes);
  Status linesRead;
  bool stopped = false;
  // Each line, trimmed, until the caller says stop; empty ones are skipped.
  auto each = [&](std::string_view line) {
    if (stopped) return;
    line = platform::TrimSpace(line);
    if (!line.empty() && !onLine(line)) stopped = true;
  };
  auto exchange =
      HTTP.Do(request, [&](const Head& head, std::string_view piece) {
        if (head.status >= 300) return collect(text, piece);
        if (isHTML(head.contentType)) return false;
        if (lines.longLine) {
          splitter.FeedSkipping(piece, each, lines.longLine);
        } else {
          linesRead = splitter.Feed(piece, each);
        }
        return linesRead.has_value() && !stopped;
      });
  if (!exchange) {
    const bool unsendable =
        exchange.error().code == platform::Error::Code::Unsendable;
    return fail(unsendable ? Kind::Final : Kind::Unreached,
                std::move(exchange.error()));
  }
  const Head& head = exchange->head;
  if (head.status >= 300) {
    LinesFailure refusal{
        .kind = Kind::Refused,
        .error = refused(head, explanation(*exchange, std::move(text))).error(),
        .status = head.status,
        .retryAfter = retryAfter(head)};
    return std::unexpected(std::move(refusal));
  }
  if (isHTML(head.contentType))
    return fail(Kind::Final, htmlAnswer(context).error());
  if (!linesRead) {
    return fail(Kind::Final,
                platform::Wrap(context, linesRead.error()).error());
  }
  if (stopped) return {};
  // A coding that cannot be undone will not be undone the next time either.
  if (!exchange->undecodedCoding.empty()) {
    return fail(Kind::Final, *exchange->bodyError);
  }
  if (exchange->bodyError) return fail(Kind::Broken, *exchange->bodyError);
  if (lines.longLine) {
    splitter.Finish(each, lines.longLine);
  } else {
    splitter.Finish(each);
  }
  // A subscription is meant to stay open: its end is a break.
  if (lines.stream && !stopped) {
    return fail(Kind::Broken, {context + ": the stream ended"});
  }
  return {};
}

}  // namespace notify
