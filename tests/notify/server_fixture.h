#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notify/client.h"
#include "server/server.h"

namespace testing_support {

// A client for a fresh test server, with the server URL written with a
// trailing "/" as configurations often have it.
class ServerTest : public ::testing::Test {
 protected:
  // The requests the server got, as "METHOD target".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const testserver::Recorded& r : server_.Requests()) {
      out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  testserver::Server server_;
  notify::Client client_ = notify::New(server_.URL() + "/", "tk_1");
};

}  // namespace testing_support
