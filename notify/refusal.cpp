#include "notify/refusal.h"

#include <cstddef>
#include <utility>

#include "platform/text.h"

namespace notify {
namespace {

// How much of a refusal's explanation is read and passed on.
constexpr std::size_t kMaxExplanation = 4096;

}  // namespace

bool CollectExplanation(std::string& text, std::string_view piece) {
  text.append(piece.substr(0, kMaxExplanation - text.size()));
  return text.size() < kMaxExplanation;
}

std::unexpected<platform::Error> Refused(
    const platform::http::Exchange& exchange, std::string text) {
  // A body that came in a coding that cannot be undone is no text to show.
  if (!exchange.undecodedCoding.empty()) {
    text = "(explanation in unsupported content encoding " +
           platform::Quote(exchange.undecodedCoding) + ")";
  }
  std::string message = "server answered ";
  message += platform::EscapeControls(exchange.head.statusText);
  message += ": ";
  message += platform::EscapeControls(platform::TrimSpace(text));
  return platform::Fail(std::move(message));
}

}  // namespace notify
