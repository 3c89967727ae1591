#include "platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/http/exchange.h"
#include "platform/http/gzip.h"
#include "platform/http/idn.h"
#include "platform/http/library.h"
#include "platform/text.h"

namespace platform::http {
namespace {

// libcurl is opened at run time rather than linked: loading it costs a few
// milliseconds at every start, which commands that make no request should
// not pay. These are the functions the client uses.
struct Curl {
  decltype(&curl_global_init) globalInit;
  decltype(&curl_version_info) versionInfo;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_perform) easyPerform;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  decltype(&curl_url) url;
  decltype(&curl_url_set) urlSet;
  decltype(&curl_url_get) urlGet;
  decltype(&curl_free) free;
  decltype(&curl_url_cleanup) urlCleanup;
  decltype(&curl_url_strerror) urlStrerror;
};

// The oldest libcurl that strips "Authorization" on a redirect to another
// port or scheme, and that takes protocol lists as strings.
constexpr unsigned kMinCurlVersion = 0x075500;  // 7.85.0

// Sets an environment variable for the time the object lives, unless the
// user set it (or, for `alias`, its older name): the environment is then as
// it was again, so that commands started later never see the setting. Any
// other thread would see the environment change under it, so this is for a
// process that has no other thread at the time.
class ScopedDefault {
 public:
  ScopedDefault(const char* name, const char* alias, const char* value)
      : name_(name) {
    set_ = std::getenv(name) == nullptr && std::getenv(alias) == nullptr &&
           ::setenv(name, value, 0) == 0;
  }
  ~ScopedDefault() {
    if (set_) ::unsetenv(name_);
  }
  ScopedDefault(const ScopedDefault&) = delete;
  ScopedDefault& operator=(const ScopedDefault&) = delete;

 private:
  const char* name_;
  bool set_ = false;
};

// OpenSSL's OPENSSL_INIT_NO_ATEXIT (1.1.1b on).
constexpr std::uint64_t kOpenSSLNoAtExit = 0x00080000;

Result<Curl> openCurl() {
  Result<Library> library = [] {
    // libcurl's LDAP support brings GnuTLS, which sets itself up as it is
    // loaded (its configuration file, its ASN.1 tables): about a twentieth
    // of loading libcurl, for a library no request here uses. libcurl's
    // own TLS library is set up by curl_global_init, GnuTLS included when
    // libcurl is built with it, so the load-time set-up can be skipped.
    ScopedDefault noImplicitInit("GNUTLS_NO_IMPLICIT_INIT",
                                 "GNUTLS_NO_EXPLICIT_INIT", "1");
    return Library::Open("libcurl.so.4", "libcurl");
  }();
  if (!library) return std::unexpected(library.error());
  Curl c{};
  library->Bind("curl_global_init", c.globalInit)
      .Bind("curl_version_info", c.versionInfo)
      .Bind("curl_easy_init", c.easyInit)
      .Bind("curl_easy_cleanup", c.easyCleanup)
      .Bind("curl_easy_setopt", c.easySetopt)
      .Bind("curl_easy_perform", c.easyPerform)
      .Bind("curl_easy_getinfo", c.easyGetinfo)
      .Bind("curl_easy_strerror", c.easyStrerror)
      .Bind("curl_slist_append", c.slistAppend)
      .Bind("curl_slist_free_all", c.slistFreeAll)
      .Bind("curl_url", c.url)
      .Bind("curl_url_set", c.urlSet)
      .Bind("curl_url_get", c.urlGet)
      .Bind("curl_free", c.free)
      .Bind("curl_url_cleanup", c.urlCleanup)
      .Bind("curl_url_strerror", c.urlStrerror);
  if (Status bound = library->Bound(); !bound) {
    return std::unexpected(bound.error());
  }
  const curl_version_info_data* info = c.versionInfo(CURLVERSION_NOW);
  if (info->version_num < kMinCurlVersion) {
    return library->Failure(std::string("version ") + info->version +
                            " is older than 7.85.0");
  }
  // Where libcurl uses OpenSSL, OpenSSL would free all its tables at exit,
  // which a process that is ending does not need; it is told not to before
  // curl_global_init sets it up. Other TLS libraries lack the function.
  int (*initCrypto)(std::uint64_t, const void*) = nullptr;
  if (library->Find("OPENSSL_init_crypto", initCrypto)) {
    initCrypto(kOpenSSLNoAtExit, nullptr);
  }
  CURLcode initialized = c.globalInit(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) {
    return library->Failure(c.easyStrerror(initialized));
  }
  return c;
}

// The library, opened once for the whole process and never closed.
const Result<Curl>& loadCurl() {
  static const Result<Curl> curl = openCurl();
  return curl;
}

struct EasyFree {
  const Curl* curl;
  void operator()(CURL* easy) const { curl->easyCleanup(easy); }
};
struct ListFree {
  const Curl* curl;
  void operator()(curl_slist* list) const { curl->slistFreeAll(list); }
};
struct URLFree {
  const Curl* curl;
  void operator()(CURLU* url) const { curl->urlCleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;
using URL = std::unique_ptr<CURLU, URLFree>;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// A message from libcurl in the project's style: one line, its first word
// lowered unless that is a name ("SSL", "CONNECT").
std::string curlText(std::string_view text) {
  std::string out = LowerInitial(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' ||
                          out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Parts of it may come from the server (a certificate's names).
  return EscapeControls(out);
}

// The cause of a failed transfer: the detailed message when libcurl left
// one, else the text for `code`. The detailed message often ends with the
// text for `code` ("...: Couldn't connect to server"), which is lowered too.
std::string transferCause(const Curl& curl, CURLcode code, const char* detail) {
  std::string generic = curl.easyStrerror(code);
  if (detail[0] == '\0') return curlText(generic);
  std::string out = curlText(detail);
  std::string suffix = ": " + generic;
  if (out.size() > suffix.size() &&
      out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0) {
    out.resize(out.size() - generic.size());
    out += curlText(generic);
  }
  return out;
}

// Large pieces mean fewer system calls and callbacks on long streams.
constexpr long kReceiveBuffer = 512 * 1024;

// libcurl calls this at least once a second while a transfer runs, and as
// data moves; a non-zero answer ends the transfer.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return Progress(*static_cast<ExchangeState*>(userdata)) ? 0 : 1;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<ExchangeState*>(userdata);
  return HeadLine(*state, std::string_view(data, size * count)) ? size * count
                                                                : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<ExchangeState*>(userdata);
  return BodyPiece(*state, std::string_view(data, size * count)) ? size * count
                                                                 : 0;
}

// Where the body being sent has got to.
struct Upload {
  const BodySource* source = nullptr;
  std::uint64_t offset = 0;  // the next byte to send
  std::string problem;       // why the body could not be read
};

// Hands libcurl the next piece of the body, never more than the declared
// length, so that the bytes sent always match it.
size_t onRead(char* buffer, size_t size, size_t count, void* userdata) {
  auto* upload = static_cast<Upload*>(userdata);
  const std::uint64_t left = upload->source->size - upload->offset;
  if (left == 0) return 0;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  Result<std::size_t> n = upload->source->read(upload->offset, buffer, want);
  if (!n) {
    upload->problem = n.error().message;
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0 || *n > want) {
    upload->problem = "it ended after " + std::to_string(upload->offset) +
                      " of its " + std::to_string(upload->source->size) +
                      " bytes";
    return CURL_READFUNC_ABORT;
  }
  upload->offset += *n;
  return *n;
}

// Lets libcurl start the body again, as it does when it follows a redirect.
int onSeek(void* userdata, curl_off_t offset, int origin) {
  auto* upload = static_cast<Upload*>(userdata);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > upload->source->size) {
    return CURL_SEEKFUNC_FAIL;
  }
  upload->offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The reason `url` cannot be requested, or "" if it can. A "%" must start an
// escape; libcurl itself would pass a stray one on to the server.
std::string urlProblem(const Curl& curl, const std::string& url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && (i + 2 >= url.size() || !IsHexDigit(url[i + 1]) ||
                          !IsHexDigit(url[i + 2]))) {
      return "invalid URL: \"%\" not followed by two hex digits";
    }
  }
  URL parsed(curl.url(), URLFree{&curl});
  if (!parsed) return "out of memory";
  CURLUcode rc =
      curl.urlSet(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return "invalid URL: " + curlText(curl.urlStrerror(rc));
  std::string_view scheme = std::string_view(url).substr(0, url.find(':'));
  if (!EqualASCIIFold(scheme, "http") && !EqualASCIIFold(scheme, "https")) {
    return "invalid URL: unsupported URL scheme";
  }
  return "";
}

// `url`, which urlProblem accepted, as it is requested: an internationalized
// host name in its ASCII form, everything else as it is. libcurl would
// convert the name only where the locale's character set is UTF-8; here the
// text is UTF-8 whatever the locale says.
Result<std::string> lookupURL(const Curl& curl, const std::string& url) {
  URL parsed(curl.url(), URLFree{&curl});
  if (!parsed) return Fail("out of memory");
  if (curl.urlSet(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) !=
      CURLUE_OK) {
    return url;
  }
  char* host = nullptr;
  if (curl.urlGet(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return url;
  }
  std::string name = host;
  curl.free(host);
  if (!idn::NeedsConversion(name)) return url;
  Result<std::string> ascii = idn::HostToASCII(name);
  if (!ascii) {
    return Fail("invalid URL: host name " + Quote(name) + ": " +
                ascii.error().message);
  }
  char* converted = nullptr;
  if (curl.urlSet(parsed.get(), CURLUPART_HOST, ascii->c_str(), 0) !=
          CURLUE_OK ||
      curl.urlGet(parsed.get(), CURLUPART_URL, &converted, 0) != CURLUE_OK) {
    return Fail("invalid URL: host name " + Quote(name) +
                " has no valid ASCII form");
  }
  std::string out = converted;
  curl.free(converted);
  return out;
}

// The header list to send: each name once with its last value, blanks
// trimmed, and libcurl's own Content-Type and Expect suppressed unless the
// request sets them.
Result<List> headerList(const Curl& curl, const std::vector<Header>& headers) {
  List list(nullptr, ListFree{&curl});
  auto append = [&](const std::string& line) {
    curl_slist* longer = curl.slistAppend(list.get(), line.c_str());
    if (longer == nullptr) return false;
    list.release();
    list.reset(longer);
    return true;
  };
  bool hasContentType = false, hasExpect = false;
  for (const Header& h : SentHeaders(headers)) {
    hasContentType |= EqualASCIIFold(h.name, "Content-Type");
    hasExpect |= EqualASCIIFold(h.name, "Expect");
    // libcurl drops "Name:" as a request to remove the header; "Name;" is
    // how it is told to send one with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!append(line)) return Fail("out of memory");
  }
  if (!hasContentType && !append("Content-Type:")) return Fail("out of memory");
  if (!hasExpect && !append("Expect:")) return Fail("out of memory");
  return list;
}

// The reason `request`'s headers must not be sent, or "": one that could
// smuggle a line into the request.
std::string headerProblem(const Request& request) {
  for (const Header& h : request.headers) {
    if (!isToken(h.name)) return "invalid header name " + Quote(h.name);
    if (HasControl(h.value)) {
      return "invalid value for header " + Quote(h.name) +
             ": control character";
    }
  }
  return "";
}

// Whether `name` is what OpenSSL looks a certificate up by in a folder:
// its subject's hash, eight hex digits, then "." and a number ("9d66eef0.0").
bool isHashName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!IsHexDigit(name[i])) return false;
  }
  for (std::size_t i = 9; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The folder of the system's trusted certificates as libcurl knows it: the
// one it was built to search, or /etc/ssl/certs when it names none.
const std::string& systemDirectory(const Curl& curl, CURL* easy) {
  static const std::string directory = [&] {
    char* path = nullptr;
    if (curl.easyGetinfo(easy, CURLINFO_CAPATH, &path) == CURLE_OK &&
        path != nullptr && *path != '\0') {
      return std::string(path);
    }
    return std::string("/etc/ssl/certs");
  }();
  return directory;
}

// Whether that folder holds certificates named by their hash and OpenSSL
// looks them up there, so that a chain can be checked without the bundle.
// The folder is read once, and only for a request over TLS.
bool systemDirectoryHashed(const Curl& curl, CURL* easy) {
  static const bool hashed = [&] {
    // Only OpenSSL is documented to look certificates up by hash (other
    // TLS libraries read every file of the folder).
    const curl_version_info_data* info = curl.versionInfo(CURLVERSION_NOW);
    if (info->ssl_version == nullptr ||
        !std::string_view(info->ssl_version).starts_with("OpenSSL/")) {
      return false;
    }
    return HasEntry(systemDirectory(curl, easy), isHashName);
  }();
  return hashed;
}

// Where TLS looks for trusted certificates: SSL_CERT_FILE, and
// SSL_CERT_DIR besides the system directory. A private CA file replaces
// libcurl's bundle, so the system directory is named as well; OpenSSL takes
// a colon-separated list. TLS libraries that know no directories keep their
// defaults. With `byHash`, libcurl's bundle is not read: OpenSSL parses a
// bundle whole before the handshake (some 150 certificates, most of a
// send's time), where it looks up only the certificates a chain needs in a
// folder of hash names. Whether it did is returned.
Result<bool> setCertificates(const Curl& curl, CURL* easy, bool byHash) {
  auto fail = [&](CURLcode rc) {
    return Fail(curlText(curl.easyStrerror(rc)));
  };
  const char* file = std::getenv("SSL_CERT_FILE");
  const bool hasFile = file != nullptr && *file != '\0';
  if (hasFile) {
    if (CURLcode rc = curl.easySetopt(easy, CURLOPT_CAINFO, file);
        rc != CURLE_OK) {
      return fail(rc);
    }
  }
  std::string directories = systemDirectory(curl, easy);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    directories.insert(0, std::string(dir) + ":");
  }
  CURLcode rc = curl.easySetopt(easy, CURLOPT_CAPATH, directories.c_str());
  if (rc == CURLE_NOT_BUILT_IN || rc == CURLE_UNKNOWN_OPTION) return false;
  if (rc != CURLE_OK) return fail(rc);
  if (!byHash || hasFile || !systemDirectoryHashed(curl, easy)) return false;
  if (rc = curl.easySetopt(easy, CURLOPT_CAINFO, nullptr); rc != CURLE_OK) {
    return fail(rc);
  }
  return true;
}

// Sets up `easy` to send `request` to `url` with `method` and `headers`, its
// body from `upload` when that is set, reporting to `state` and leaving
// libcurl's detailed message in `detail`.
CURLcode configure(const Curl& curl, CURL* easy, const Request& request,
                   const std::string& url, const std::string& method,
                   Upload* upload, curl_slist* headers,
                   std::chrono::milliseconds timeout, ExchangeState& state,
                   char* detail) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl.easySetopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // "." and ".." are names the server must see, not steps to resolve here.
  set(CURLOPT_PATH_AS_IS, 1L);
  if (request.stream) {
    // Connecting is bounded here, the head by onProgress; the body has no
    // overall limit.
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    state.headLimit = timeout;
  } else {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  if (request.stream || request.proceed || request.idle.count() > 0) {
    set(CURLOPT_XFERINFOFUNCTION, &onProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&state));
    set(CURLOPT_NOPROGRESS, 0L);
  }
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  set(CURLOPT_POSTREDIR,
      static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // JSON lines often shrink to a tenth of their size or less when
  // compressed, so gzip is offered; the body is undone here on the way in
  // (gzip::Decoder), so the reader sees the same bytes either way. A stream
  // does not offer it: a compressing proxy holds back a body that never
  // ends until it has a block to compress, so nothing would arrive.
  if (!request.stream) set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTPHEADER, headers);
  if (upload != nullptr) {
    const auto size = static_cast<curl_off_t>(upload->source->size);
    if (method == "PUT") {
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, size);
    } else {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    }
    set(CURLOPT_READFUNCTION, &onRead);
    set(CURLOPT_READDATA, static_cast<void*>(upload));
    set(CURLOPT_SEEKFUNCTION, &onSeek);
    set(CURLOPT_SEEKDATA, static_cast<void*>(upload));
  } else if (method == "POST") {
    // An empty body still needs a buffer, or libcurl would read stdin.
    const char* body = request.body.empty() ? "" : request.body.data();
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, body);
  } else if (method == "DELETE") {
    set(CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&state));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&state));
  return rc;
}

// What a transfer that libcurl finished with `rc` amounts to.
Result<Exchange> outcome(const Curl& curl, CURLcode rc, ExchangeState& state,
                         const char* detail, const Failure& fail) {
  // libcurl refuses a single header line above 100 KiB before showing it,
  // and names that "out of memory".
  if (rc == CURLE_OUT_OF_MEMORY && !state.atHeadStart && !state.headDone) {
    state.headTooLarge = true;
  }
  Ended ended;
  if (rc == CURLE_OK) {
    ended.kind = Ended::Kind::Finished;
  } else if (rc == CURLE_WRITE_ERROR) {
    ended.kind = Ended::Kind::ReaderStopped;
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    ended.kind = Ended::Kind::Aborted;
  } else {
    ended.kind = Ended::Kind::Failed;
  }
  if (rc != CURLE_OK) ended.cause = transferCause(curl, rc, detail);
  Result<Exchange> concluded = Conclude(state, ended, fail);
  if (!concluded && (rc == CURLE_PEER_FAILED_VERIFICATION ||
                     rc == CURLE_SSL_CACERT_BADFILE)) {
    concluded.error().code = Error::Code::Untrusted;
  }
  return concluded;
}

// Runs a poll's transfer on a thread of its own, which only receives, and
// reads the body here while more of it comes. Falls back to one thread
// when no other can be made.
CURLcode performReceiving(const Curl& curl, CURL* easy, ExchangeState& state) {
  CURLcode rc = curl.easySetopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  if (rc == CURLE_OK) {
    rc =
        curl.easySetopt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&state));
  }
  if (rc == CURLE_OK) rc = curl.easySetopt(easy, CURLOPT_NOPROGRESS, 0L);
  if (rc != CURLE_OK) return rc;
  CURLcode received = CURLE_OK;
  if (!ReceiveAside(state, [&] { received = curl.easyPerform(easy); })) {
    return curl.easyPerform(easy);
  }
  // The transfer ends as it would have ended had the reader been called
  // from it.
  if (state.stopped || !state.bodyProblem.empty()) return CURLE_WRITE_ERROR;
  if (state.callerStopped) return CURLE_ABORTED_BY_CALLBACK;
  return received;
}

// One try at `request`, with the system's certificates looked up by hash
// alone when `byHash` and it can: `retry` is set, and the result is to be
// dropped, when a chain did not verify that way and trying again with the
// bundle repeats nothing a server acted on.
Result<Exchange> transfer(const Curl& curl, const Client& client,
                          const Request& request, const std::string& method,
                          const std::string& url, curl_slist* headers,
                          bool byHash, const Failure& fail,
                          const BodyReader& reader, bool& retry) {
  const std::chrono::milliseconds timeout = client.timeout;
  const std::string& userAgent = client.userAgent;
  Easy easy(curl.easyInit(), EasyFree{&curl});
  if (!easy) return fail("out of memory");
  ExchangeState state;
  state.reader = &reader;
  state.request = &request;
  state.start = state.lastData = ExchangeState::Clock::now();
  // A stream has no overall limit, so decoding it has no deadline either.
  state.deadline = request.stream ? ExchangeState::Clock::time_point::max()
                                  : state.start + timeout;
  char detail[CURL_ERROR_SIZE] = "";
  // A PUT always streams its body, one held in memory included; libcurl
  // uploads only that way.
  BodySource inMemory{
      .size = request.body.size(),
      .read = [&request](std::uint64_t offset, char* buffer,
                         std::size_t count) -> Result<std::size_t> {
        std::string_view rest = request.body.substr(offset, count);
        std::copy(rest.begin(), rest.end(), buffer);
        return rest.size();
      }};
  Upload upload;
  if (request.source != nullptr && method != "GET") {
    upload.source = request.source;
  } else if (method == "PUT") {
    upload.source = &inMemory;
  }
  CURLcode rc = configure(curl, easy.get(), request, url, method,
                          upload.source != nullptr ? &upload : nullptr, headers,
                          timeout, state, detail);
  if (rc == CURLE_OK && !userAgent.empty()) {
    rc = curl.easySetopt(easy.get(), CURLOPT_USERAGENT, userAgent.c_str());
  }
  if (rc != CURLE_OK) return fail(curlText(curl.easyStrerror(rc)));
  Result<bool> hashOnly = setCertificates(curl, easy.get(), byHash);
  if (!hashOnly) return fail(hashOnly.error().message);

  // A poll's body is received on one core and read on another; a stream,
  // which comes as the server has it, and a publish are not worth a thread.
  rc = method == "GET" && !request.stream
           ? performReceiving(curl, easy.get(), state)
           : curl.easyPerform(easy.get());
  // Tried again only where that cannot repeat what a server acted on:
  // before any answer came (the request was not sent), or for a GET whose
  // body had not begun (a redirect to a server whose CA is in the bundle
  // alone).
  const bool unanswered = state.head.status == 0 || method == "GET";
  if (*hashOnly && rc == CURLE_PEER_FAILED_VERIFICATION && unanswered &&
      state.received == 0) {
    retry = true;
    return fail("certificate not verified");
  }
  if (!upload.problem.empty()) {
    return fail("sending the body: " + upload.problem);
  }
  return outcome(curl, rc, state, detail, fail);
}

}  // namespace

Result<Exchange> Client::Do(const Request& request,
                            const BodyReader& reader) const {
  const std::string method = request.method.empty() ? "GET" : request.method;
  const Failure fail(method, request);
  constexpr Error::Code kUnsendable = Error::Code::Unsendable;
  if (method != "GET" && method != "POST" && method != "PUT" &&
      method != "DELETE") {
    return fail("unsupported method", kUnsendable);
  }
  const Result<Curl>& loaded = loadCurl();
  if (!loaded) return fail(loaded.error().message, kUnsendable);
  const Curl& curl = *loaded;

  if (std::string problem = urlProblem(curl, request.url); !problem.empty()) {
    return fail(problem, kUnsendable);
  }
  if (std::string problem = headerProblem(request); !problem.empty()) {
    return fail(problem, kUnsendable);
  }
  if (HasControl(userAgent)) {
    return fail("invalid user agent: control character", kUnsendable);
  }
  Result<std::string> url = lookupURL(curl, request.url);
  if (!url) return fail(url.error().message);
  Result<List> headers = headerList(curl, request.headers);
  if (!headers) return fail(headers.error().message);

  // Over HTTPS the system's certificates are looked up by hash where they
  // can be; a chain that does not verify that way is tried once more with
  // the bundle, which may hold certificates added to it alone.
  const bool secure =
      EqualASCIIFold(std::string_view(*url).substr(0, 6), "https:");
  bool byHash = secure;
  for (;;) {
    bool retry = false;
    Result<Exchange> done =
        transfer(curl, *this, request, method, *url, headers->get(), byHash,
                 fail, reader, retry);
    if (!retry) return done;
    byHash = false;
  }
}

std::string ProductToken(std::string_view product, std::string_view version) {
  std::string out(product);
  if (isToken(version)) {
    out += '/';
    out += version;
  }
  return out;
}

const std::string* Head::Find(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualASCIIFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string Redact(std::string_view url) {
  // Without "//" the text is no proper URL, but what looks like user
  // information at its start is still hidden.
  std::size_t start = url.find("//");
  start = start == std::string_view::npos ? 0 : start + 2;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string RedactServer(std::string_view server) {
  std::size_t scheme = server.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t colon = server.find(':', start);
  std::size_t at = server.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos ||
      at < colon) {
    return std::string(server);
  }
  std::string out(server.substr(0, colon + 1));
  out += "xxxxx";
  out += server.substr(at);
  return out;
}

std::string_view ReasonPhrase(int status) {
  struct Reason {
    int status;
    std::string_view text;
  };
  static constexpr Reason kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Reason& r : kReasons) {
    if (r.status == status) return r.text;
  }
  return "";
}

}  // namespace platform::http
