#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "notify/priority.h"
#include "platform/error.h"

namespace notify {

// What a notification can carry besides its text, title, priority and tags.
// Empty texts and a false Markdown send nothing.
struct SendOptions {
  std::string Click;     // opened when the notification is tapped: any
                         // absolute URI (https:, mailto:, geo:, ...)
  std::string Actions;   // action buttons in the server's short form
  std::string Attach;    // an http or https URL the server links to
  std::string File;      // a local file uploaded as the attachment
  std::string Filename;  // the name shown for Attach or File
  std::string Icon;      // an http or https URL
  std::string Delay;     // "30m", "9am", "tomorrow, 10am", a Unix time
  bool Markdown = false;
  std::string Email;  // also mailed to this address
  // Publishes as part of this sequence, to "<topic>/<SequenceID>": the
  // notification of that sequence is updated instead of a new one shown.
  std::string SequenceID;
  bool NoCache = false;     // "Cache: no": not kept for polls
  bool NoFirebase = false;  // "Firebase: no": not forwarded to Firebase
};

// Next to an uploaded file the text travels in a header; this is the most
// it may hold, in bytes.
constexpr std::size_t kMaxHeaderMessage = 4096;

// The most of a successful publish's answer that Send hands back. The
// answer is the stored message as one JSON line, as a poll carries it, and
// a poll refuses lines this long, so no usable answer is longer.
constexpr std::size_t kMaxAnswer = 1024 * 1024;

// Whether `url` is an absolute http:// or https:// URL with a host part.
bool IsWebURL(std::string_view url);

// Whether `uri` is an absolute URI: a scheme (a letter, then letters,
// digits, "+", "-" or "."), a colon and something after it. The apps open
// more than web links ("mailto:", "geo:"), so any scheme will do.
bool IsAbsoluteURI(std::string_view uri);

// The checks Send makes before anything is sent, with the same errors and
// in the same order: an empty topic, an empty message without a file or an
// attachment URL, a bad priority, then a value of `options` that cannot go
// out, and a message that cannot travel next to a file.
platform::Status CheckSend(std::string_view topic, std::string_view message,
                           std::string_view priority,
                           const SendOptions& options);

}  // namespace notify
