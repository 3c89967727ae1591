// pelmark-testserver [--port N] [--token T] [--writer TOKEN:PREFIX]: runs
// the test server on its own until SIGTERM or SIGINT; --writer lets TOKEN
// publish to the topics starting with PREFIX and do nothing else. It prints
// "listening on http://127.0.0.1:<port>" once it accepts connections; port 0
// (the default) lets the kernel pick.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server.h"

namespace {

void fail(const std::string& message) {
  std::string line = "pelmark-testserver: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(2);
}

bool parsePort(std::string_view text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return false;
  *port = n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string token, writer;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    std::string_view name = arg.substr(0, arg.find('='));
    std::string value;
    if (name != "-port" && name != "-token" && name != "-writer") {
      fail("unknown argument " + std::string(argv[i]) +
           "\nusage: pelmark-testserver [--port N] [--token T] "
           "[--writer TOKEN:PREFIX]");
    }
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      fail("missing value for " + std::string(argv[i]));
    }
    if (name == "-port" && !parsePort(value, &port)) {
      fail("invalid port " + value);
    }
    if (name == "-token") token = value;
    if (name == "-writer") {
      if (value.find(':') == std::string::npos) {
        fail("invalid writer " + value + ": use TOKEN:PREFIX");
      }
      writer = value;
    }
  }

  // The signals are blocked before the server starts its threads, which
  // inherit the mask, so only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  testserver::Server server(token, port);
  if (!server.StartError().empty()) {
    std::string line = "pelmark-testserver: " + server.StartError() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  if (!writer.empty()) {
    const std::size_t colon = writer.find(':');
    server.AllowWriter(writer.substr(0, colon), writer.substr(colon + 1));
  }
  std::string line = "listening on " + server.URL() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  return 0;
}
