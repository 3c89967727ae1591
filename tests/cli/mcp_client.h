#pragma once

// A scripted client of `pelmark mcp` for the tests: the built binary with
// pipes to its streams, the requests and the reading of answers, and a
// fixture with the test server and a configuration.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "process.h"
#include "server/server.h"
#include "support.h"

namespace mcp_testing {

using platform::json::Value;
using testing_support::TempDir;
using testing_support::WriteAll;
using namespace std::chrono_literals;

inline const std::string kToken = "tk_mcp_never_shown_0123";

// A running `pelmark mcp` with pipes to all three of its streams.
class McpProcess {
 public:
  McpProcess(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv = {PELMARK_BINARY, "mcp"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::CommandLine command(argv, env);
    if (::posix_spawn(&pid_, command.args[0], &actions, nullptr,
                      command.args.data(), command.envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~McpProcess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      testing_support::Wait(pid_);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  void Send(std::string_view line) {
    std::string data = std::string(line) + "\n";
    std::string_view left = data;
    while (!left.empty() && in_ >= 0) {
      ssize_t n = ::write(in_, left.data(), left.size());
      if (n <= 0) return;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line of standard output, or nothing when none came within
  // `limit` or the output ended.
  std::optional<std::string> Line(std::chrono::milliseconds limit = 5s) {
    std::optional<std::string> line =
        testing_support::ReadLine(out_, buffer_, limit);
    if (line) lines_.push_back(*line);
    return line;
  }

  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Reads the rest of both outputs and waits for the process: its exit
  // status (128 + a signal), or -1 when it had not ended within `limit`,
  // when it is killed.
  int Finish(std::chrono::seconds limit = 5s) {
    testing_support::Child child{pid_, out_, err_};
    std::string rest;
    auto started = std::chrono::steady_clock::now();
    testing_support::Drain(child, rest, err, limit);
    out_ = err_ = -1;
    buffer_ += rest;
    for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
      lines_.push_back(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
    }
    if (!buffer_.empty()) lines_.push_back(buffer_);
    status_ = testing_support::Wait(pid_);
    took = std::chrono::steady_clock::now() - started;
    return std::chrono::steady_clock::now() - started > limit ? -1 : status_;
  }

  const std::vector<std::string>& Lines() const { return lines_; }
  std::string err;
  std::chrono::steady_clock::duration took{};

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// A port on 127.0.0.1 whose connections are taken by the kernel and never
// answered: every request there waits until its caller stops it.
class StallingPort {
 public:
  StallingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~StallingPort() { ::close(fd_); }
  StallingPort(const StallingPort&) = delete;
  StallingPort& operator=(const StallingPort&) = delete;

  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline Value parse(std::string_view line) {
  platform::Result<Value> value = platform::json::ParseValue(line);
  EXPECT_TRUE(value) << line;
  return value ? *value : Value{};
}

// The member at `path` ("result.tools"), or null when there is none.
inline const Value* at(const Value& value, std::string_view path) {
  const Value* here = &value;
  while (here != nullptr && !path.empty()) {
    std::size_t dot = path.find('.');
    here = here->Find(path.substr(0, dot));
    path = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  }
  return here;
}

inline std::string text(const Value& value, std::string_view path) {
  const Value* found = at(value, path);
  return found != nullptr ? found->text : "<none>";
}

inline std::string written(const Value* value) {
  if (value == nullptr) return "<none>";
  std::string out;
  platform::json::AppendValue(out, *value);
  return out;
}

inline std::string initialize(std::string_view id, std::string_view revision) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
         ",\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"" +
         std::string(revision) +
         "\",\"capabilities\":{},\"clientInfo\":{\"name\":\"suite\","
         "\"version\":\"1\"}}}";
}

inline std::string call(std::string_view id, std::string_view tool,
                        std::string_view arguments,
                        std::string_view extra = "") {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
         std::string(tool) + "\",\"arguments\":" + std::string(arguments) +
         std::string(extra) + "}}";
}

inline std::string ping(std::string_view id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
         ",\"method\":\"ping\"}";
}

inline const std::string kMeta =
    "\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"2026-07-28\","
    "\"io.modelcontextprotocol/clientCapabilities\":{}}";

class McpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    WriteAll(config_, "{\"server\": \"" + server_.URL() + "\", \"token\": \"" +
                          kToken + "\", \"default_topic\": \"alerts\"}");
  }

  // Every line each process wrote is one JSON object, and the token shows
  // nowhere.
  void TearDown() override {
    for (McpProcess* process : started_) {
      if (process->took == std::chrono::steady_clock::duration{}) {
        process->CloseInput();
        process->Finish();
      }
      for (const std::string& line : process->Lines()) {
        platform::Result<Value> value = platform::json::ParseValue(line);
        EXPECT_TRUE(value && value->IsObject()) << line;
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      }
      EXPECT_EQ(process->err.find(kToken), std::string::npos) << process->err;
    }
  }

  McpProcess& start(const std::vector<std::string>& args = {}) {
    processes_.push_back(std::make_unique<McpProcess>(
        args, testing_support::PelmarkEnvironment(dir_.path(), config_)));
    started_.push_back(processes_.back().get());
    EXPECT_TRUE(processes_.back()->Started());
    return *processes_.back();
  }

  // Sends `line` and reads the answer.
  Value ask(McpProcess& process, std::string_view line) {
    process.Send(line);
    std::optional<std::string> answer = process.Line();
    EXPECT_TRUE(answer) << "no answer to " << line;
    return answer ? parse(*answer) : Value{};
  }

  // Calls `tool` with `arguments` as request `id` and returns the sentence
  // the refusal gives the model; the answer must be a tool result that is
  // an error, without structured content.
  std::string refusal(McpProcess& process, const std::string& id,
                      std::string_view tool, std::string_view arguments) {
    Value answer = ask(process, call(id, tool, arguments));
    const Value* result = at(answer, "result");
    EXPECT_NE(result, nullptr) << written(&answer);
    if (result == nullptr) return "<no result>";
    EXPECT_EQ(written(result->Find("isError")), "true");
    EXPECT_EQ(result->Find("structuredContent"), nullptr);
    const Value* content = result->Find("content");
    if (content == nullptr || content->items.empty()) return "<no content>";
    return text(content->items.front(), "text");
  }

  // A process past the handshake of `revision`.
  McpProcess& started(std::string_view revision,
                      const std::vector<std::string>& args = {}) {
    McpProcess& process = start(args);
    Value answer = ask(process, initialize("0", revision));
    EXPECT_EQ(text(answer, "result.protocolVersion"), revision);
    process.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return process;
  }

  TempDir dir_;
  std::string config_ = dir_ / "config.json";
  testserver::Server server_{kToken};
  std::vector<std::unique_ptr<McpProcess>> processes_;
  std::vector<McpProcess*> started_;
};

}  // namespace mcp_testing
