// HTTPS with the system's trusted certificates, laid out as Debian lays
// them out: /etc/ssl/certs holds one file per CA with a link named by its
// subject hash, and the bundle ca-certificates.crt. Each run sees a store
// made for it, bind-mounted over /etc/ssl/certs in a mount namespace of its
// own (`unshare -m`), so the machine's real store is never touched; the
// tests skip where that cannot be done (not root, no namespaces).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "process.h"
#include "support.h"

namespace {

using testing_support::Ran;
using testing_support::TempDir;
using testing_support::WriteAll;

const std::map<std::string, std::string> kToolEnv = {{"PATH", "/usr/bin:/bin"}};

// Runs `script` under /bin/sh in `dir`; fails the test when it fails.
void shell(const std::string& dir, const std::string& script) {
  Ran ran = testing_support::RunProcess(
      {"/bin/sh", "-c", "set -e; cd '" + dir + "'\n" + script}, kToolEnv);
  ASSERT_EQ(ran.status, 0) << script << ": " << ran.err;
}

// What is in a store besides the machine's own certificates.
struct Store {
  bool hashLink = false;   // the test CA, with its hash link
  bool inBundle = false;   // the test CA appended to the bundle
  bool badBundle = false;  // a bundle that holds no certificate at all
  bool systemCopy = true;  // a copy of the machine's store to start from
};

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    if (!std::filesystem::is_directory("/etc/ssl/certs")) {
      GTEST_SKIP() << "no /etc/ssl/certs to stand in for";
    }
    Ran probe = testing_support::RunProcess(
        {"/usr/bin/unshare", "-m", "/bin/true"}, kToolEnv);
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace: " << probe.err;
    const std::string d = dir_.path();
    shell(d,
          "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
          "/CN=pelmark-trust-ca -keyout ca.key -out ca.pem 2>/dev/null\n"
          "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
          "-keyout server.key -out server.csr 2>/dev/null\n"
          "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\n"
          "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
          "-CAcreateserial -days 2 -extfile san.ext -out server.pem "
          "2>/dev/null\n"
          "openssl x509 -hash -noout -in ca.pem > ca.hash\n");
    // `openssl s_server -www` answers every GET with an HTML status page,
    // which tells that the handshake went through. It names its port on
    // its standard output once it listens.
    const std::string out = d + "/server.out";
    testing_support::Child server = testing_support::Spawn(
        {"/usr/bin/openssl", "s_server", "-www", "-accept", "127.0.0.1:0",
         "-cert", d + "/server.pem", "-key", d + "/server.key"},
        kToolEnv, out);
    ASSERT_GT(server.pid, 0);
    server_ = server.pid;
    serverErr_ = server.err;
    const std::string_view accept = "ACCEPT 127.0.0.1:";
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      const std::string said = testing_support::ReadAll(out);
      const std::size_t at = said.find(accept);
      const std::size_t end = at == std::string::npos
                                  ? std::string::npos
                                  : said.find('\n', at + accept.size());
      if (end == std::string::npos) {
        ::usleep(50000);
        continue;
      }
      std::from_chars(said.data() + at + accept.size(), said.data() + end,
                      port_);
    }
    ASSERT_GT(port_, 0) << "openssl s_server did not start";
    WriteAll(config_, "{\"server\": \"https://127.0.0.1:" +
                          std::to_string(port_) + "\"}");
  }

  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      testing_support::Wait(server_);
    }
    if (serverErr_ >= 0) ::close(serverErr_);
  }

  // Makes the folder `name` to stand in for /etc/ssl/certs.
  std::string makeStore(const std::string& name, const Store& store) {
    const std::string path = dir_ / name;
    std::string script = "mkdir '" + path + "'\n";
    if (store.systemCopy) script += "cp -a /etc/ssl/certs/. '" + path + "'\n";
    if (store.hashLink) {
      script += "cp ca.pem '" + path + "/pelmark-trust-ca.pem'\n";
      script += "ln -s pelmark-trust-ca.pem '" + path + "'/$(cat ca.hash).0\n";
    }
    if (store.badBundle) {
      script += "rm -f '" + path + "/ca-certificates.crt'\n";
      script +=
          "echo 'no certificate here' > '" + path + "/ca-certificates.crt'\n";
    }
    if (store.inBundle) {
      script += "cat ca.pem >> '" + path + "/ca-certificates.crt'\n";
    }
    shell(dir_.path(), script);
    return path;
  }

  // `pelmark read` of topic "t", with `store` mounted over /etc/ssl/certs.
  Ran readWith(const std::string& store,
               const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = env_;
    env.insert(extra.begin(), extra.end());
    return testing_support::RunProcess(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
         "PATH=/usr/bin:/bin; mount --make-rprivate / && "
         "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
         store, PELMARK_BINARY, "read", "--topic", "t", "--since", "all"},
        env, std::chrono::seconds(60));
  }

  // What a read ends with once the handshake succeeds: the answer is the
  // server's HTML status page.
  std::string verified() const {
    return "pelmark: GET \"https://127.0.0.1:" + std::to_string(port_) +
           "/t/json?poll=1&since=all\": the answer is an HTML page, not a "
           "list of messages; the server URL or the topic may be wrong\n";
  }

  std::string refused(const std::string& cause) const {
    return "pelmark: GET \"https://127.0.0.1:" + std::to_string(port_) +
           "/t/json?poll=1&since=all\": " + cause + "\n";
  }

  TempDir dir_;
  std::string config_ = dir_ / "config.json";
  std::map<std::string, std::string> env_ =
      testing_support::PelmarkEnvironment(dir_.path(), config_);
  int port_ = 0;
  pid_t server_ = -1;
  int serverErr_ = -1;
};

const char kUntrusted[] =
    "SSL certificate problem: unable to get local issuer certificate";

TEST_F(TrustStoreTest, SystemStoreVerifiesByHashOrByBundle) {
  struct Case {
    const char* name;
    Store store;
    std::string err;  // what the run ends with; empty for verified()
  };
  const Case cases[] = {
      // The bundle cannot be read, so only the lookup by hash verifies.
      {"hash link, unreadable bundle",
       {.hashLink = true, .badBundle = true},
       ""},
      {"hash link and bundle", {.hashLink = true, .inBundle = true}, ""},
      // Appended to the bundle by hand, as containers often do: the lookup
      // by hash finds nothing, the bundle does.
      {"bundle only", {.inBundle = true}, ""},
      // A folder without hash links is no place to look up by hash.
      {"bundle in a folder of no links",
       {.inBundle = true, .systemCopy = false},
       ""},
      {"neither", {}, refused(kUntrusted)},
      {"neither, unreadable bundle",
       {.badBundle = true},
       refused("error setting certificate file: "
               "/etc/ssl/certs/ca-certificates.crt")},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string store = makeStore("store" + std::to_string(n++), c.store);
    Ran ran = readWith(store);
    EXPECT_EQ(ran.err, c.err.empty() ? verified() : c.err) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_EQ(ran.status, 1) << c.name;
  }
}

TEST_F(TrustStoreTest, CertificateVariablesKeepTheirMeaning) {
  const std::string d = dir_.path();
  shell(d,
        "mkdir hashed && cp ca.pem hashed/$(cat ca.hash).0\n"
        "echo 'no certificate here' > bad.pem\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other "
        "-keyout other.key -out other.pem 2>/dev/null\n");
  const std::string plain = makeStore("plain", {});
  const std::string linked = makeStore("linked", {.hashLink = true});
  struct Case {
    const char* name;
    std::string store;
    std::map<std::string, std::string> env;
    std::string err;  // empty: verified()
  };
  const Case cases[] = {
      {"SSL_CERT_FILE names the CA",
       plain,
       {{"SSL_CERT_FILE", d + "/ca.pem"}},
       ""},
      // The file stands in for the bundle: the system folder is still
      // searched by hash.
      {"SSL_CERT_FILE elsewhere, CA in the system folder",
       linked,
       {{"SSL_CERT_FILE", d + "/other.pem"}},
       ""},
      {"SSL_CERT_FILE unreadable",
       linked,
       {{"SSL_CERT_FILE", d + "/bad.pem"}},
       refused("error setting certificate file: " + d + "/bad.pem")},
      {"SSL_CERT_DIR names a hashed folder",
       plain,
       {{"SSL_CERT_DIR", d + "/hashed"}},
       ""},
      {"SSL_CERT_DIR without the CA",
       plain,
       {{"SSL_CERT_DIR", d}},
       refused(kUntrusted)},
  };
  for (const Case& c : cases) {
    Ran ran = readWith(c.store, c.env);
    EXPECT_EQ(ran.err, c.err.empty() ? verified() : c.err) << c.name;
    EXPECT_EQ(ran.status, 1) << c.name;
  }
}

}  // namespace
