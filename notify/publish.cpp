#include "notify/publish.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "notify/client.h"
#include "notify/sequence.h"
#include "platform/files.h"
#include "platform/text.h"

namespace notify {
namespace {

using platform::Fail;
using platform::http::Request;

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

// Fails, naming the option, when a value that travels in a header holds a
// control character, which a header cannot carry.
Status checkHeaderValues(const SendOptions& options) {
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
  return {};
}

// A file sent as the body of a publish, read from disk while it is sent,
// and the headers that go with it. It must outlive the request.
struct Upload {
  std::optional<platform::InputFile> file;
  platform::http::BodySource body;
  std::string filename;    // the name shown, "" for none
  std::string headerText;  // the message as its header carries it
};

// Makes `request` a PUT of options.File, the message in `upload`'s
// header text. Fails when the message cannot travel in a header, the file
// cannot be opened, or its name, when no Filename is given, holds a control
// character.
Status attachFile(const SendOptions& options, std::string_view message,
                  Request& request, Upload& upload) {
  Result<std::string> text = headerMessage(message);
  if (!text) return std::unexpected(text.error());
  Result<platform::InputFile> opened = platform::InputFile::Open(options.File);
  if (!opened) return std::unexpected(opened.error());
  upload.file = std::move(*opened);
  upload.body.size = upload.file->Size();
  upload.body.read = [&file = upload.file](std::uint64_t offset, char* buffer,
                                           std::size_t count) {
    return file->ReadAt(offset, buffer, count);
  };
  request.method = "PUT";
  request.body = {};
  request.source = &upload.body;
  upload.headerText = std::move(*text);
  if (upload.filename.empty()) {
    upload.filename = baseName(options.File);
    if (platform::HasControl(upload.filename)) {
      return Fail("the file name " + platform::Quote(upload.filename) +
                  " (from --file) holds a control character and cannot be "
                  "sent; give another with --filename");
    }
  }
  return {};
}

// Adds a header for each of `title`, `priority`, `tags` and `options` that
// is set, with the file's name and header text from `upload`.
void addHeaders(Request& request, std::string_view title,
                std::string_view priority, const std::vector<std::string>& tags,
                const SendOptions& options, const Upload& upload) {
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
      {"Message", &upload.headerText}, {"Click", &options.Click},
      {"Actions", &options.Actions},   {"Attach", &options.Attach},
      {"Filename", &upload.filename},  {"Icon", &options.Icon},
      {"Delay", &options.Delay},       {"Email", &options.Email},
  };
  for (const auto& [name, value] : extras) {
    if (!value->empty()) request.headers.push_back({name, *value});
  }
  if (options.Markdown) request.headers.push_back({"Markdown", "yes"});
  if (options.NoCache) request.headers.push_back({"Cache", "no"});
  if (options.NoFirebase) request.headers.push_back({"Firebase", "no"});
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

Status CheckSend(std::string_view topic, std::string_view message,
                 std::string_view priority, const SendOptions& options) {
  const bool attached = !options.File.empty() || !options.Attach.empty();
  if (topic.empty()) return Fail(std::string(kNoTopic));
  if (message.empty() && !attached) return Fail("empty message");
  if (Status checked = CheckPriority(priority); !checked) return checked;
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
  if (Status checked = CheckSend(topic, message, priority, options); !checked) {
    return checked;
  }
  if (Status values = checkHeaderValues(options); !values) return values;

  // With a sequence id, the path names it: a server that predates sequence
  // ids then refuses the request, where it would ignore a header and show
  // a new notification.
  std::string path = TopicPath(topic);
  if (!options.SequenceID.empty()) path += "/" + options.SequenceID;
  Request request{.method = "POST",
                  .url = BaseURL + path,
                  .headers = {},
                  .body = message,
                  .shownURL = platform::http::RedactServer(BaseURL) + path};
  // The file is opened last, once nothing else can stop the request.
  Upload upload;
  upload.filename = options.Filename;
  if (!options.File.empty()) {
    if (Status attached = attachFile(options, message, request, upload);
        !attached) {
      return attached;
    }
  }
  auth(request);
  addHeaders(request, title, priority, tags, options, upload);
  return post(request, answer, !options.SequenceID.empty());
}

}  // namespace notify
