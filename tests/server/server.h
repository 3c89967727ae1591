#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/compress.h"

// A small HTTP/1.1 server on 127.0.0.1 that behaves like an ntfy server for
// the calls pelmark makes, records every request exactly, and can be
// scripted to misbehave. It listens on a port the kernel picks and serves on
// threads of its own until it is destroyed; a stalled answer ends then too.
namespace testserver {

// One request as it arrived. Requests answered by a script or refused by
// the auth check are recorded too.
struct Recorded {
  std::string method;
  std::string target;  // raw path and query, as sent on the request line
  // In order, names as sent, values without surrounding spaces and tabs.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // by Content-Length, or decoded from chunks

  // The value of the first header of that name (case-insensitive), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// What the server does with one request, in place of the auth check and the
// ntfy behaviour. The request is read whole and recorded first.
struct Script {
  enum class Kind {
    // The status line, `headers` in order, then a framing header
    // ("Content-Length: <n>", or "Transfer-Encoding: chunked" when `chunked`,
    // the body then going out in chunks of 8 bytes and a zero chunk) unless
    // `headers` names one, "Connection: close" when the connection ends
    // after it, an empty line and `body`.
    Answer,
    // Never answers; the connection ends when the server is destroyed or the
    // client closes it.
    StallHead,
    // Sends the head as Answer would, with no Content-Length unless
    // `headers` names one, then `body` (as chunks when `chunked`, with no
    // zero chunk), then stalls as StallHead does.
    StallBody,
    // Writes `body` as the whole response, bytes as they are, then closes.
    Raw,
    // Sends the head as StallBody does, then `body` one byte every 100 ms,
    // over and over, until the server stops or the client closes.
    Drip,
    // Sends the head as Answer would, then `body` repeated until it makes
    // `size` bytes (the last copy cut), gzip-compressed `layers` times over
    // as it goes out: a small answer that inflates to `size` bytes, never
    // held whole in memory. With one layer it is framed by Content-Length,
    // with more in chunks. `headers` name the codings
    // ("Content-Encoding: gzip").
    GzipBomb,
  };
  Kind kind = Kind::Answer;
  int status = 200;
  // "" means the standard phrase for `status` (none for a code without one);
  // "-" means none: "HTTP/1.1 429 \r\n".
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  std::uint64_t size = 0;  // GzipBomb only
  int layers = 1;          // GzipBomb only
};

// Compressed bodies, for answers scripted compressed.
using testing_support::Gzip;
using testing_support::RawDeflate;
using testing_support::Zlib;

// Without a script, after the auth check, the server answers like ntfy:
//  - POST or PUT / with a JSON object ("{" first) publishes in the JSON form:
//  "topic",
//    "message", "title", "priority" (a number), "tags", "sequence_id" (as
//    the documentation's "Publish as JSON" lists it), and "actions", kept
//    as sent and listed with the message (see Tap).
//  - POST or PUT /<topic> stores a message (a 12-character alphanumeric id,
//    the current time, the body as the message; title, priority and tags
//    from the X-Title/Title/t, X-Priority/Priority/prio/p and X-Tags/Tags/
//    tag/ta headers or query parameters) and answers 200 with it as a JSON
//    line. The topic is the one path segment, percent-decoded. With a file
//    name (X-Filename/Filename/file/f) the body is an attachment, kept only
//    in the record of the request, and the message comes from X-Message/
//    Message/m with each backslash-n read as a line feed, or is "You
//    received a file: <name>" when that is empty.
//  - GET /<topic>/json with `poll` (or X-Poll) set to 1, yes or true answers
//    200, "application/x-ndjson", with the topic's messages oldest first,
//    one JSON line each, as far as `since` asks: "all" or none, a duration
//    ("30s", "10m", "2h", "1d") or a Unix time for those that old or newer,
//    "latest" for the newest, "none" for nothing, or a message id for those
//    after it, where an id the server does not hold gets every message.
//  - Without `poll` it subscribes: a chunked 200 answer, one line per chunk,
//    starting with an "open" event ({"id","time","event","topic"}), then
//    what a poll would list, then each message published to the topic as it
//    is stored, and a "keepalive" event every KeepaliveEvery, until the
//    client closes or the test drops the stream.
//  - A message line reads {"id","time","expires" (time + 12 hours),"event":
//    "message","topic"[,"title"],"message"[,"priority"][,"tags"]}; strings
//    escape '"', '\\' and bytes below 0x20 (as \u00xx) and keep all others.
//  - With "Cache: no" (X-Cache/Cache) a published message goes to the open
//    subscriptions but is not stored, so no poll lists it; "Firebase: no"
//    is recorded and changes nothing.
//  - Sequences, as ntfy 2.16 documents them ("Updating + deleting
//    notifications", https://docs.ntfy.sh/publish/#updating-deleting-
//    notifications): POST or PUT /<topic>/<sequence_id> (1 to 64 of
//    [-_A-Za-z0-9], not one of the endpoint names json, sse, raw, ws, auth,
//    publish, send, trigger) publishes within the sequence, as does the
//    X-Sequence-ID/Sequence-ID/SID header or the sequence-id query
//    parameter on /<topic>; the message line then carries "sequence_id"
//    after "topic" when it differs from the id. PUT or GET
//    /<topic>/<sequence_id>/clear (or /read) stores a "message_clear"
//    event, DELETE /<topic>/<sequence_id> or GET .../delete a
//    "message_delete" event, whether or not the sequence has messages;
//    either answers 200 with the event's line, {"id","time","event",
//    "topic","sequence_id"} as the documentation's examples show it. Polls
//    and subscriptions list these events like messages. Scheduled messages
//    are not kept apart, so replacing or cancelling one is not modelled.
//  - Polls and subscriptions filter as the subscription documentation's
//    "Filter messages" says (https://docs.ntfy.sh/subscribe/api/#filter-
//    messages), each from a header or a query parameter: priority/prio/p
//    (any of the listed words or numbers; a message without a priority is
//    3), tags/tag/ta (all of the listed), title/t and message/m (exact).
//    The documentation does not say how filters meet the clear and delete
//    events; here such an event has priority 3 and no title, text or tags.
//    "since=latest" gives the newest line that passes the filter.
//  - POST /<topic>/flood?n=N, for benchmarks, sends N generated messages
//    (ids "F" and 11 digits, not stored) to each open subscription of the
//    topic as fast as they are taken.
//  - A bad priority or `since` gives 400, any other request 404, each with
//    ntfy's JSON error line. Answers carry Content-Type and Content-Length,
//    and "Connection: close" when the client asked to close.
class Server {
 public:
  // `token`: when not empty, requests must carry "Authorization: Bearer
  // <token>"; none gives 401 and a wrong one 403, with ntfy-style JSON.
  // `port` 0 lets the kernel pick one. If listening fails, StartError says
  // why and Port is 0.
  explicit Server(std::string token = "", int port = 0);
  // Stops serving and ends every connection, stalled ones included.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"
  // Why the server is not listening, or "" when it is.
  std::string StartError() const;

  // Scripts the next requests, one script per request, in order; requests
  // after the scripted ones get the ntfy behaviour again.
  void Push(Script script);

  // Shorthands for Push: an Answer with no headers of its own, and an empty
  // Answer with a "Location" header.
  void Answer(int status, std::string body, std::string reason = "");
  void Redirect(int status, std::string location);

  // From now on, when `on`, a poll from a client whose Accept-Encoding
  // names gzip is answered with its body gzip-compressed and
  // "Content-Encoding: gzip", as compressing proxies do.
  void CompressPolls(bool on);

  // How often subscriptions opened from now on send a keepalive event;
  // 45 seconds unless set.
  void KeepaliveEvery(std::chrono::milliseconds interval);

  // The number of subscriptions open now.
  int Streams() const;

  // Ends every open subscription at once, without the chunked body's end.
  void DropStreams();

  // Makes every open subscription send nothing more, keepalives included;
  // later ones behave.
  void SilenceStreams();

  // As a server restarted without a persistent cache: every stored message
  // is forgotten and every subscription dropped.
  void Restart();

  // Answers the next `times` requests with `status` and ntfy's JSON error,
  // and "Retry-After: <retryAfter>" when that is not empty.
  void Refuse(int status, int times, std::string retryAfter = "");

  // Requests received so far, in order.
  std::vector<Recorded> Requests() const;

  // Plays a tap on button `index` of the stored message `id` as a phone
  // would: an "http" action whose URL is a topic of this server publishes
  // its body there. False when there is no such button, or it is another
  // kind or points elsewhere.
  bool Tap(const std::string& id, std::size_t index);

  // Tap, sending the button's "headers" with the request, which passes
  // the auth check as any request does; the answer's status, or 0 when
  // there is no such button.
  int TapStatus(const std::string& id, std::size_t index);

  // With a token set, lets requests with `token` publish (POST or PUT
  // /<topic>, no JSON body) to topics starting with `topicPrefix`, and do
  // nothing else: a write-only user of the reply topics.
  void AllowWriter(std::string token, std::string topicPrefix);

  // When `on`, subscriptions opened from now on send their head and then
  // nothing at all, not even the "open" event, as behind a proxy that
  // buffers answers; polls behave.
  void HoldStreams(bool on);

  // When `on`, the "sequence_id" of a JSON publish is ignored, as a server
  // that predates sequence ids does; the answer then carries none back.
  void IgnoreJSONSequenceIDs(bool on);

  // The texts a subscribed phone shows now for `topic`, oldest first: per
  // sequence (a message without one is its own), the newest message, until
  // a clear or delete event of it.
  std::vector<std::string> Showing(const std::string& topic) const;

  // Stores a message on a topic as if published now (or at `time`, in Unix
  // seconds, when not 0), so that a poll lists it, and returns its id.
  // `priority` is stored as given and 0 means none.
  std::string Publish(const std::string& topic, const std::string& message,
                      const std::string& title = "", int priority = 0,
                      std::vector<std::string> tags = {}, long long time = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testserver
