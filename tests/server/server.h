#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A small HTTP/1.1 server on 127.0.0.1 that behaves like an ntfy server for
// the two calls pelmark makes, records every request exactly, and can be
// scripted to misbehave. It listens on a port the kernel picks and serves on
// threads of its own until it is destroyed; a stalled answer ends then too.
namespace testserver {

// One request as it arrived.
struct Recorded {
  std::string method;
  std::string target;  // raw path and query, as sent on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  // The value of the first header of that name (case-insensitive), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// What the server does with one request, in place of the ntfy behaviour.
struct Script {
  enum class Kind {
    Answer,       // status, reason, headers, body; `chunked` for chunked
    StallHead,    // read the request, then never answer
    StallBody,    // send a head with `status`, then `body`, then stall
    Raw,          // write `body` as the whole response bytes, then close
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string reason;  // "" means the standard phrase; "-" means none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
};

class Server {
 public:
  // `token`: when not empty, requests must carry "Authorization: Bearer
  // <token>"; none gives 401 and a wrong one 403, with ntfy-style JSON.
  explicit Server(std::string token = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"

  // Scripts the next requests, one script per request, in order; requests
  // after the scripted ones get the ntfy behaviour again.
  void Push(Script script);

  // Shorthands for Push.
  void Answer(int status, std::string body, std::string reason = "");
  void Redirect(int status, std::string location);

  // Requests received so far, in order.
  std::vector<Recorded> Requests() const;

  // Stores a message on a topic as if published now (or at `time`, in Unix
  // seconds, when not 0), so that a poll lists it.
  void Publish(const std::string& topic, const std::string& message,
               const std::string& title = "", int priority = 0,
               std::vector<std::string> tags = {}, long long time = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testserver
