#pragma once

// A real nginx for the tests that run pelmark behind a reverse proxy: a
// configuration of the test's own, run in the foreground from the test's
// folder, listening on loopback ports that were free a moment ago.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>

#include "process.h"
#include "support.h"

namespace nginx_testing {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// Whether nginx is installed where the tests look for it.
inline bool Installed() { return std::filesystem::exists(kNginx); }

// A loopback port that was free a moment ago, or 0. nginx cannot be asked
// to pick one itself.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether something takes connections on the loopback `port`.
inline bool Answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// nginx started from `dir` with `http` as what its http block holds (the
// servers and their settings; access logging is off), its error log, pid
// file and temporary folders in `dir`. It is stopped with SIGTERM and
// waited for when the object goes.
class Nginx {
 public:
  Nginx(const std::string& dir, const std::string& http) : dir_(dir) {
    std::string conf = std::string(::geteuid() == 0 ? "user root;\n" : "") +
                       "worker_processes 1;\nerror_log " + dir +
                       "/error.log;\npid " + dir +
                       "/nginx.pid;\nevents { worker_connections 64; }\n"
                       "http {\n  access_log off;\n";
    for (const char* temp :
         {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf +=
          std::string("  ") + temp + "_temp_path " + dir + "/" + temp + ";\n";
    }
    conf += http + "}\n";
    testing_support::WriteAll(dir + "/nginx.conf", conf);
    process_ = testing_support::Spawn(
        {kNginx, "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"},
        testing_support::InheritedEnvironment());
  }
  ~Nginx() {
    if (process_.pid > 0) {
      ::kill(process_.pid, SIGTERM);
      testing_support::Wait(process_.pid);
    }
    for (int fd : {process_.out, process_.err}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Whether it started and every one of `ports` answers, waited for up to
  // 5 s.
  bool Ready(std::initializer_list<int> ports) const {
    auto all = [&] {
      for (int port : ports) {
        if (!Answers(port)) return false;
      }
      return true;
    };
    for (int i = 0; i < 500 && process_.pid > 0 && !all(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process_.pid > 0 && all();
  }

  // What nginx wrote to its error log, to tell why it is not ready.
  std::string ErrorLog() const {
    return testing_support::ReadAll(dir_ + "/error.log");
  }

 private:
  std::string dir_;
  testing_support::Child process_;
};

}  // namespace nginx_testing
