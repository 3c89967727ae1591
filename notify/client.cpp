#include "notify/client.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "notify/refusal.h"
#include "notify/sequence.h"
#include "platform/text.h"

namespace notify {

using platform::http::Head;
using platform::http::Request;

Client New(std::string_view server, std::string_view token) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  Client client;
  client.BaseURL = std::string(server);
  client.Token = std::string(token);
  return client;
}

void Client::auth(Request& request) const {
  if (!Token.empty()) {
    request.headers.push_back({"Authorization", "Bearer " + Token});
  } else if (!User.empty()) {
    request.headers.push_back(
        {"Authorization", "Basic " + platform::Base64(User + ":" + Password)});
  }
  if (Proceed && !request.proceed) request.proceed = Proceed;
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
          return CollectExplanation(text, piece);
        }
        // One byte beyond the bound tells an answer that fits from a
        // longer one.
        answer->append(piece.substr(0, kMaxAnswer + 1 - answer->size()));
        return answer->size() <= kMaxAnswer;
      });
  if (!exchange) return std::unexpected(exchange.error());
  if (exchange->head.status >= 300) {
    auto error = Refused(*exchange, std::move(text));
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
  if (topic.empty()) return platform::Fail(std::string(kNoTopic));
  if (Status valid = CheckSequenceID(id); !valid) return valid;
  const std::string path =
      TopicPath(topic) + "/" + std::string(id) + std::string(suffix);
  Request request{.method = std::string(method),
                  .url = BaseURL + path,
                  .headers = {},
                  .body = {},
                  .shownURL = platform::http::RedactServer(BaseURL) + path};
  auth(request);
  std::string text;
  auto exchange = HTTP.Do(request, [&](const Head&, std::string_view piece) {
    return CollectExplanation(text, piece);
  });
  if (!exchange) return std::unexpected(exchange.error());
  const int status = exchange->head.status;
  if (status < 300) return {};
  auto error = Refused(*exchange, std::move(text));
  if (MayBeOldServer(status)) error.error().message += kSequenceHint;
  return error;
}

std::string TopicPath(std::string_view topic) {
  return "/" + platform::EscapePathSegment(topic);
}

std::string ShownTopicURL(std::string_view server, std::string_view topic) {
  return platform::http::RedactServer(server) + "/" + std::string(topic);
}

std::string WithoutUserInfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) +
         std::string(url.substr(start + at + 1));
}

std::string ServerFingerprint(std::string_view server) {
  std::string url = WithoutUserInfo(server);
  while (url.ends_with('/')) url.pop_back();
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  for (std::size_t i = 0; i < end; ++i) url[i] = platform::LowerASCII(url[i]);
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : url) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[hash & 15];
    hash >>= 4;
  }
  return out;
}

}  // namespace notify
