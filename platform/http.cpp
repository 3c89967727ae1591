#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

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
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  decltype(&curl_url) url;
  decltype(&curl_url_set) urlSet;
  decltype(&curl_url_cleanup) urlCleanup;
  decltype(&curl_url_strerror) urlStrerror;
};

// The oldest libcurl that strips "Authorization" on a redirect to another
// port or scheme, and that takes protocol lists as strings.
constexpr unsigned kMinCurlVersion = 0x075500;  // 7.85.0

// The reason the last dl* call failed.
std::string dlProblem() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

template <typename F>
bool bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

Result<Curl> openCurl() {
  void* library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return Fail("load libcurl: " + dlProblem());
  Curl c{};
  bool bound = bind(library, "curl_global_init", c.globalInit) &&
               bind(library, "curl_version_info", c.versionInfo) &&
               bind(library, "curl_easy_init", c.easyInit) &&
               bind(library, "curl_easy_cleanup", c.easyCleanup) &&
               bind(library, "curl_easy_setopt", c.easySetopt) &&
               bind(library, "curl_easy_perform", c.easyPerform) &&
               bind(library, "curl_easy_strerror", c.easyStrerror) &&
               bind(library, "curl_slist_append", c.slistAppend) &&
               bind(library, "curl_slist_free_all", c.slistFreeAll) &&
               bind(library, "curl_url", c.url) &&
               bind(library, "curl_url_set", c.urlSet) &&
               bind(library, "curl_url_cleanup", c.urlCleanup) &&
               bind(library, "curl_url_strerror", c.urlStrerror);
  if (!bound) return Fail("load libcurl: " + dlProblem());
  const curl_version_info_data* info = c.versionInfo(CURLVERSION_NOW);
  if (info->version_num < kMinCurlVersion) {
    return Fail(std::string("load libcurl: version ") + info->version +
                " is older than 7.85.0");
  }
  CURLcode initialized = c.globalInit(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) {
    return Fail(std::string("load libcurl: ") + c.easyStrerror(initialized));
  }
  return c;
}

// The library, opened once for the whole process and never closed.
const Result<Curl>& loadCurl() {
  static const Result<Curl> curl = openCurl();
  return curl;
}

// zlib comes with libcurl, which depends on it; it is bound the same way
// and only once a response arrives gzip-compressed.
struct Zlib {
  decltype(&::inflateInit2_) init;
  decltype(&::inflate) step;
  decltype(&::inflateReset) reset;
  decltype(&::inflateEnd) end;
};

Result<Zlib> openZlib() {
  void* library = dlopen("libz.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return Fail("load zlib: " + dlProblem());
  Zlib z{};
  bool bound = bind(library, "inflateInit2_", z.init) &&
               bind(library, "inflate", z.step) &&
               bind(library, "inflateReset", z.reset) &&
               bind(library, "inflateEnd", z.end);
  if (!bound) return Fail("load zlib: " + dlProblem());
  return z;
}

const Result<Zlib>& loadZlib() {
  static const Result<Zlib> zlib = openZlib();
  return zlib;
}

// Undoes a gzip content encoding as the body arrives. libcurl can do this
// too, but it takes a stream cut short inside its framing as complete, and
// a list of lines missing its end must be an error, not a shorter list.
class Gunzip {
 public:
  Gunzip() = default;
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  ~Gunzip() {
    if (started_) zlib_->end(&stream_);
  }

  // Decodes `piece` and hands what it yields to `emit(std::string_view)`,
  // which returns false to stop; "" when all went well, else the problem.
  template <typename Emit>
  std::string Feed(std::string_view piece, Emit&& emit) {
    if (!started_) {
      const Result<Zlib>& loaded = loadZlib();
      if (!loaded) return loaded.error().message;
      zlib_ = &*loaded;
      // 15 window bits, plus 16: a gzip header and trailer, not zlib's.
      if (zlib_->init(&stream_, 15 + 16, ZLIB_VERSION, sizeof stream_) !=
          Z_OK) {
        return "out of memory";
      }
      started_ = true;
      out_.resize(kOutBytes);
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream_.avail_in = static_cast<uInt>(piece.size());
    while (true) {
      // Several gzip members in a row make one body.
      if (ended_ && stream_.avail_in > 0) {
        zlib_->reset(&stream_);
        ended_ = false;
      }
      if (ended_) return "";
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
      stream_.avail_out = static_cast<uInt>(out_.size());
      int rc = zlib_->step(&stream_, Z_NO_FLUSH);
      if (rc == Z_MEM_ERROR) return "out of memory";
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return "invalid gzip data";
      }
      ended_ = rc == Z_STREAM_END;
      std::size_t made = out_.size() - stream_.avail_out;
      if (made > 0 && !emit(std::string_view(out_.data(), made))) {
        stopped_ = true;
        return "";
      }
      // Done when the input is used up and zlib holds no more output.
      if (stream_.avail_in == 0 && stream_.avail_out > 0) return "";
      if (rc == Z_BUF_ERROR) return "";
    }
  }

  // Whether the data fed so far ends where a gzip member ends.
  bool Complete() const { return !started_ || ended_ || stopped_; }

 private:
  static constexpr std::size_t kOutBytes = 256 * 1024;
  const Zlib* zlib_ = nullptr;
  z_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
  bool stopped_ = false;
  std::string out_;
};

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

// The largest response head taken; a server sending more is misbehaving.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// What the header callback learns about the responses, redirects included.
struct Progress {
  Head head;
  bool atHeadStart = true;  // the next header line starts a response
  bool hasLocation = false;
  bool headDone = false;      // the final response's head has arrived whole
  bool stopped = false;       // the reader asked to stop
  std::size_t headBytes = 0;  // the size of the head being received
  bool headTooLarge = false;
  bool gzip = false;  // the response being received is gzip-compressed
  Gunzip gunzip;
  std::string bodyProblem;  // why the body could not be decoded
  const BodyReader* reader = nullptr;
  // For a stream and for a caller that may stop the exchange (onProgress).
  const Request* request = nullptr;
  std::chrono::milliseconds headLimit{0};  // 0: libcurl's own timeout rules
  std::chrono::steady_clock::time_point start, lastData;
  bool callerStopped = false;  // Request::proceed said no
  std::string abortCause;      // why onProgress ended the transfer
};

// libcurl calls this at least once a second while a transfer runs, and as
// data moves; a non-zero answer ends the transfer.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* progress = static_cast<Progress*>(userdata);
  const Request& request = *progress->request;
  if (request.proceed && !request.proceed()) {
    progress->callerStopped = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (progress->headLimit.count() > 0 && !progress->headDone &&
      now - progress->start > progress->headLimit) {
    progress->abortCause =
        "no response head within " + FormatDuration(progress->headLimit);
    return 1;
  }
  if (request.idle.count() > 0 && progress->headDone &&
      now - progress->lastData > request.idle) {
    progress->abortCause = "no data for " + FormatDuration(request.idle);
    return 1;
  }
  return 0;
}

// "HTTP/1.1 404 Not Found" as a Head; false if `line` is not a status line.
bool parseStatusLine(std::string_view line, Head& head) {
  if (line.substr(0, 5) != "HTTP/") return false;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view rest = line.substr(space + 1);
  if (rest.size() < 3 || rest[0] < '1' || rest[0] > '9' || rest[1] < '0' ||
      rest[1] > '9' || rest[2] < '0' || rest[2] > '9') {
    return false;
  }
  std::string_view code = rest.substr(0, 3);
  // The reason phrase is everything after the one space that ends the code,
  // blanks included; libcurl writes an HTTP/2 or HTTP/3 head as
  // "HTTP/2 200 ", with none.
  std::string_view reason = rest.substr(3);
  if (!reason.empty() && reason[0] == ' ') reason.remove_prefix(1);
  head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (reason.empty()) reason = ReasonPhrase(head.status);
  head.statusText = std::string(code);
  if (!reason.empty()) head.statusText += " " + std::string(reason);
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* progress = static_cast<Progress*>(userdata);
  progress->lastData = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  if (progress->headDone) return size * count;  // trailers
  // Each line comes with its line end, which is not part of it.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (progress->atHeadStart) {
    if (parseStatusLine(line, progress->head)) {
      progress->atHeadStart = false;
      progress->hasLocation = false;
      progress->gzip = false;
      progress->headBytes = 0;
      progress->head.headers.clear();
    }
    return size * count;
  }
  progress->headBytes += size * count;
  if (progress->headBytes > kMaxHeadBytes) {
    progress->headTooLarge = true;
    return 0;
  }
  if (line.empty()) {
    progress->atHeadStart = true;
    int status = progress->head.status;
    // libcurl follows every 3xx response that names a location; its body is
    // skipped and another response follows.
    bool followed = status >= 300 && status < 400 && progress->hasLocation;
    if (status >= 200 && !followed) progress->headDone = true;
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (EqualASCIIFold(name, "location") && !value.empty()) {
    progress->hasLocation = true;
  }
  if (EqualASCIIFold(name, "content-encoding")) {
    progress->gzip =
        EqualASCIIFold(value, "gzip") || EqualASCIIFold(value, "x-gzip");
  }
  progress->head.headers.push_back({std::string(name), std::string(value)});
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* progress = static_cast<Progress*>(userdata);
  progress->headDone = true;
  progress->lastData = std::chrono::steady_clock::now();
  std::string_view piece(data, size * count);
  auto read = [progress](std::string_view decoded) {
    if (!*progress->reader || (*progress->reader)(progress->head, decoded)) {
      return true;
    }
    progress->stopped = true;
    return false;
  };
  if (progress->gzip) {
    progress->bodyProblem = progress->gunzip.Feed(piece, read);
    if (!progress->bodyProblem.empty()) return 0;
  } else {
    read(piece);
  }
  return progress->stopped ? 0 : size * count;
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
  std::string_view scheme(url.data(), url.find(':'));
  if (!EqualASCIIFold(scheme, "http") && !EqualASCIIFold(scheme, "https")) {
    return "invalid URL: unsupported URL scheme";
  }
  return "";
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
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const Header& h = headers[i];
    bool overridden = false;
    for (std::size_t j = i + 1; j < headers.size(); ++j) {
      if (EqualASCIIFold(headers[j].name, h.name)) overridden = true;
    }
    if (overridden) continue;
    hasContentType |= EqualASCIIFold(h.name, "Content-Type");
    hasExpect |= EqualASCIIFold(h.name, "Expect");
    std::string_view value = TrimBlanks(h.value);
    // libcurl drops "Name:" as a request to remove the header; "Name;" is
    // how it is told to send one with an empty value.
    std::string line =
        value.empty() ? h.name + ";" : h.name + ": " + std::string(value);
    if (!append(line)) return Fail("out of memory");
  }
  if (!hasContentType && !append("Content-Type:")) return Fail("out of memory");
  if (!hasExpect && !append("Expect:")) return Fail("out of memory");
  return list;
}

// Builds the errors of one exchange: `<METHOD> "<url>": <cause>`, with the
// URL's password hidden and both shown escaped.
class Failure {
 public:
  Failure(const std::string& method, const std::string& url) {
    std::string shownMethod = Quote(method);
    prefix_ = shownMethod.substr(1, shownMethod.size() - 2) + " " +
              Quote(Redact(url)) + ": ";
  }

  std::unexpected<Error> operator()(
      std::string_view cause, Error::Code code = Error::Code::Other) const {
    return Fail(prefix_ + std::string(cause), code);
  }

 private:
  std::string prefix_;
};

// The reason `request` must not be sent, or "": a URL that does not parse
// or a header that could smuggle a line into the request.
std::string requestProblem(const Curl& curl, const Request& request) {
  std::string problem = urlProblem(curl, request.url);
  if (!problem.empty()) return problem;
  for (const Header& h : request.headers) {
    if (!isToken(h.name)) return "invalid header name " + Quote(h.name);
    if (HasControl(h.value)) {
      return "invalid value for header " + Quote(h.name) +
             ": control character";
    }
  }
  return "";
}

// Where TLS looks for trusted certificates: SSL_CERT_FILE, and
// SSL_CERT_DIR besides the system directory. A private CA file replaces
// libcurl's bundle, so the system directory is named as well; OpenSSL takes
// a colon-separated list. TLS libraries that know no directories keep their
// defaults.
CURLcode setCertificates(const Curl& curl, CURL* easy) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    CURLcode rc = curl.easySetopt(easy, CURLOPT_CAINFO, file);
    if (rc != CURLE_OK) return rc;
  }
  std::string directories = "/etc/ssl/certs";
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    directories.insert(0, std::string(dir) + ":");
  }
  CURLcode rc = curl.easySetopt(easy, CURLOPT_CAPATH, directories.c_str());
  if (rc == CURLE_NOT_BUILT_IN || rc == CURLE_UNKNOWN_OPTION) return CURLE_OK;
  return rc;
}

// Sets up `easy` to send `request` (as a POST with its body when `post`)
// with `headers`, reporting to `progress` and leaving libcurl's detailed
// message in `detail`.
CURLcode configure(const Curl& curl, CURL* easy, const Request& request,
                   bool post, curl_slist* headers,
                   std::chrono::milliseconds timeout, Progress& progress,
                   char* detail) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl.easySetopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // "." and ".." are names the server must see, not steps to resolve here.
  set(CURLOPT_PATH_AS_IS, 1L);
  if (request.stream) {
    // Connecting is bounded here, the head by onProgress; the body has no
    // overall limit.
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    progress.headLimit = timeout;
  } else {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  if (request.stream || request.proceed || request.idle.count() > 0) {
    set(CURLOPT_XFERINFOFUNCTION, &onProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&progress));
    set(CURLOPT_NOPROGRESS, 0L);
  }
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_POSTREDIR,
      static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Servers and proxies often compress JSON several times over when asked;
  // the body is undone here on the way in (Gunzip), so the reader sees the
  // same bytes either way.
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTPHEADER, headers);
  if (post) {
    // An empty body still needs a buffer, or libcurl would read stdin.
    const char* body = request.body.empty() ? "" : request.body.data();
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, body);
  }
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&progress));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&progress));
  if (rc != CURLE_OK) return rc;
  return setCertificates(curl, easy);
}

// What a transfer that libcurl finished with `rc` amounts to: the exchange,
// with a body error when the body broke off after the head, or the error
// when no whole head arrived.
Result<Exchange> outcome(const Curl& curl, CURLcode rc, Progress& progress,
                         const char* detail, const Failure& fail) {
  Exchange exchange;
  exchange.head = progress.head;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && progress.stopped)) {
    // libcurl takes a head that the connection cut off midway as a whole
    // answer; without its end nothing is known about the outcome.
    if (!progress.headDone) {
      return fail("connection closed before the response head ended");
    }
    if (!progress.gunzip.Complete()) {
      exchange.bodyError =
          fail("reading the body: gzip data cut short").error();
    }
    return exchange;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && progress.callerStopped) {
    if (!progress.headDone) return fail("stopped");
    return exchange;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && !progress.abortCause.empty()) {
    if (!progress.headDone) return fail(progress.abortCause);
    exchange.bodyError =
        fail("reading the body: " + progress.abortCause).error();
    return exchange;
  }
  if (rc == CURLE_WRITE_ERROR && !progress.bodyProblem.empty()) {
    exchange.bodyError =
        fail("reading the body: " + progress.bodyProblem).error();
    return exchange;
  }
  // libcurl refuses a single header line above 100 KiB before showing it,
  // and names that "out of memory".
  if (rc == CURLE_OUT_OF_MEMORY && !progress.atHeadStart &&
      !progress.headDone) {
    progress.headTooLarge = true;
  }
  std::string cause = progress.headTooLarge
                          ? "response head larger than " +
                                std::to_string(kMaxHeadBytes) + " bytes"
                          : transferCause(curl, rc, detail);
  if (!progress.headDone) return fail(cause);
  exchange.bodyError = fail("reading the body: " + cause).error();
  return exchange;
}

}  // namespace

Result<Exchange> Client::Do(const Request& request,
                            const BodyReader& reader) const {
  const std::string method = request.method.empty() ? "GET" : request.method;
  const Failure fail(method, request.url);
  constexpr Error::Code kUnsendable = Error::Code::Unsendable;
  if (method != "GET" && method != "POST") {
    return fail("unsupported method", kUnsendable);
  }

  const Result<Curl>& loaded = loadCurl();
  if (!loaded) return fail(loaded.error().message, kUnsendable);
  const Curl& curl = *loaded;

  if (std::string problem = requestProblem(curl, request); !problem.empty()) {
    return fail(problem, kUnsendable);
  }
  Result<List> headers = headerList(curl, request.headers);
  if (!headers) return fail(headers.error().message);

  Easy easy(curl.easyInit(), EasyFree{&curl});
  if (!easy) return fail("out of memory");
  Progress progress;
  progress.reader = &reader;
  progress.request = &request;
  progress.start = progress.lastData = std::chrono::steady_clock::now();
  char detail[CURL_ERROR_SIZE] = "";
  CURLcode rc = configure(curl, easy.get(), request, method == "POST",
                          headers->get(), timeout, progress, detail);
  if (rc != CURLE_OK) return fail(curlText(curl.easyStrerror(rc)));

  rc = curl.easyPerform(easy.get());
  return outcome(curl, rc, progress, detail, fail);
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
