#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/ask.h"
#include "notify/client.h"
#include "notify/config.h"
#include "notify/follow.h"
#include "platform/error.h"
#include "platform/json/json.h"

// The life of a question: published, waited on (by this process or by any
// later one that holds its handle), and closed on the phone when it ends.
// Commands and agent front ends (an MCP server, a hook) call these
// directly; none of them prints anything or ends the process.
namespace notify {

// What a handle begins with: its name and the version of its layout.
constexpr std::string_view kHandlePrefix = "pelmark-ask-1.";

// The tag a withdrawal notice carries on the reply topic, beside the
// question's marker.
constexpr std::string_view kWithdrawnTag = "pelmark-withdrawn";

// What a wait for an answer needs, and nothing that lets anyone in: no
// server URL, token or password. Whoever holds it can answer the question
// (it names the reply topic and the marker).
struct AskHandle {
  std::string Server;      // ServerFingerprint of the server it was made on
  std::string Topic;       // where the question was published
  std::string ReplyTopic;  // where its buttons publish
  // The newest id the reply topic held just before the question went out;
  // "" when the reply topic was empty.
  std::string Bookmark;
  std::string QuestionID;  // the published message's id; "" when unknown
  // The question's sequence id, "" when the server did not take it (then
  // nothing closes the question on the phone).
  std::string SequenceID;
  std::string Marker;  // the tag each button's reply carries
  std::vector<std::string> Choices;
  std::int64_t Deadline = 0;  // Unix seconds after which it expired; 0: none
  std::int64_t Made = 0;      // Unix seconds when it was published
  std::string Shown;          // the question, Shortened to kShownBytes
};

// How much of a question, or of a reply, a line about it shows.
inline constexpr std::size_t kShownBytes = 60;

// The handle as one printable ASCII line (no line end): kHandlePrefix and
// the unpadded base64url form of a compact JSON object whose members are
// "server", "topic", "reply", "after", "question", "sequence", "marker"
// (texts), "choices" (a list of texts), "deadline", "made" (integers) and
// "shown" (a text).
std::string EncodeHandle(const AskHandle& handle);

// The handle in `text` (white space at both ends ignored). Fails with one
// line naming what is wrong: "not a question handle" (another prefix),
// "question handle of version N; this pelmark reads version 1", "damaged
// question handle: <what>" (bad base64url, JSON that does not decode, a
// member missing or out of its rules).
platform::Result<AskHandle> DecodeHandle(std::string_view text);

// Fails with "the question handle was made for another server" unless
// `handle` was made on `server` (as ServerFingerprint compares them).
platform::Status CheckHandleServer(const AskHandle& handle,
                                   std::string_view server);

// A new marker: "ask" and 20 characters of [a-z0-9] from the kernel's
// random source (103 bits).
platform::Result<std::string> NewMarker();

// A new sequence id: "ask-" and 22 characters of the topic alphabet.
platform::Result<std::string> NewSequenceID();

// The URL the phone's buttons publish to: `replyURL` when not empty, else
// `server` without user information, then "/" and the escaped reply topic.
std::string ReplyURLFor(std::string_view server, std::string_view replyURL,
                        std::string_view replyTopic);

// Fills in what `question` needs beyond what its asker says: the reply
// token (LoadReplyToken of `configPath` and the configured token), a new
// reply topic when it names none, a new marker and sequence id, and the
// reply URL (ReplyURLFor of the configured server, `replyURL` and the reply
// topic). Fails as those do.
platform::Status CompleteQuestion(Question& question, const Config& config,
                                  const std::string& configPath,
                                  std::string_view replyURL);

// Publishes `question` (its Marker, SequenceID, ReplyURL and, when set,
// ReplyToken filled in): takes the reply topic's bookmark first, then the
// publish, and returns the handle made of both. `server` is the configured
// server URL (for its fingerprint), `deadline` the handle's (0: none).
// The bookmark's poll is tried again as a follow does (408, 429, 5xx, no
// answer), reported through `hooks` (all but `message` used), until their
// `proceed` says stop. Fails, with nothing published, as CheckQuestion
// and the bookmark's poll fail; then as the publish fails. The handle's
// SequenceID is empty when the server's answer did not carry the sequence id
// back.
platform::Result<AskHandle> PublishQuestion(const Client& client,
                                            const Question& question,
                                            std::string_view server,
                                            std::int64_t deadline,
                                            const FollowHooks& hooks = {});

// How a wait on a question ended.
enum class AskEnd {
  Answered,   // a reply carrying the marker named a choice
  Pending,    // the wait's limit passed, or `proceed` said stop: still open
  Expired,    // the handle's deadline passed without an answer
  Withdrawn,  // a withdrawal notice for this question came
  Failed,     // the follow failed (Error says why)
};

// How a wait on a question ended, with the answer or the failure.
struct AskOutcome {
  AskEnd End = AskEnd::Pending;
  std::size_t Choice = 0;  // with Answered: the index in the handle's choices
  std::string Reply;       // with Answered: the reply's line, as it came
  platform::Error Error;   // with Failed
};

// What a wait reports to its caller. `follow`'s hooks other than `message`
// are passed on to the follow (its `proceed` is the stop predicate: false
// ends the wait as Pending); `ignored` hears of each reply that carries the
// marker but names no choice.
struct AskHooks {
  FollowHooks follow;
  std::function<void(const Message& reply)> ignored;
};

// Waits for the answer to `handle` for at most `most` (0: no limit), from
// its bookmark on: a reply counts only when its tags hold the marker, and
// the first that names a choice (MatchChoice) is the answer. Replies
// without the marker are passed over in silence. When the handle's
// deadline has passed, what the reply topic holds is still read once, so
// that an answer given in time is not lost. Each call starts again from the
// bookmark: two waits on one handle both see the answer.
AskOutcome WaitForAnswer(const Client& client, const AskHandle& handle,
                         std::chrono::milliseconds most, const AskHooks& hooks);

// Fails with "the server no longer holds the question <id> (a server keeps
// messages 12 hours by default): its answer cannot be seen" when a poll of
// the question's topic from its time on does not list it; fails as the
// poll does. Succeeds at once for a handle without a question id.
platform::Status CheckStillHeld(const Client& client, const AskHandle& handle);

// `text` as a line about a question shows it: whole when it has at most
// `most` bytes, else its first whole characters within `most` bytes and
// "\u2026".
std::string Shortened(std::string_view text, std::size_t most);

// The text that replaces the question on the phone when it ended with
// `end` (Expired or Withdrawn).
std::string ClosedText(const AskHandle& handle, AskEnd end);

// Closes the question on the phone by its sequence id: Answered clears it,
// Expired and Withdrawn update it in place with ClosedText, no buttons and
// priority 1 (the question's title and tags are not kept). Does nothing for
// a handle without a sequence id or for another end. Fails as Clear or
// PublishJSON fail.
platform::Status CloseQuestion(const Client& client, const AskHandle& handle,
                               AskEnd end);

// The longest the closing of a question may take once it has ended.
inline constexpr std::chrono::milliseconds kClosingLimit{5000};

// CloseQuestion with each request limited to kClosingLimit, for the step
// after the end that must not hold its caller up. Fails with "could not
// close the question on the phone: <cause>".
platform::Status CloseQuestionPromptly(const Client& client,
                                       const AskHandle& handle, AskEnd end);

// Withdraws the question: publishes a withdrawal notice to the reply topic
// (the marker and kWithdrawnTag as tags, so that every wait on the handle
// ends as Withdrawn), then closes it as Withdrawn. Fails as either request
// fails.
platform::Status WithdrawQuestion(const Client& client,
                                  const AskHandle& handle);

// `{"question":…,"sequence_id":…,"choice":…,"reply":…}` and a line feed:
// null for an empty id or sequence id, the reply line written compactly
// (null when it is not JSON).
std::string AnswerJSON(const AskHandle& handle, const AskOutcome& outcome,
                       platform::json::Escaping escaping);

// `{"handle":…,"question":…,"sequence_id":…}` and a line feed, null for an
// empty id.
std::string DetachedJSON(const AskHandle& handle,
                         platform::json::Escaping escaping);

// Reads the reply token: PELMARK_REPLY_TOKEN, else the file that
// PELMARK_REPLY_TOKEN_FILE names, else the member "reply_token" of the
// configuration file at `configPath` (white space at both ends removed;
// "" when none gives one). Fails when the file cannot be read, and with
// "the reply token is the configured token: give the buttons a token that
// may only write to the reply topics" when it equals `token`.
platform::Result<std::string> LoadReplyToken(const std::string& configPath,
                                             std::string_view token);

}  // namespace notify
