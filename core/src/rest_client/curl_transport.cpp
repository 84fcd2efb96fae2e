// The libcurl transport: easy handles set so that only the request's own headers, the Host line
// and the body framing reach the wire; one handle per request, or kept with its connections.
#include <kestrova/http.hpp>

#include "rest_client/tls_roots.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

constexpr long MAX_REDIRECTS = 10;
constexpr const char* ALLOWED_PROTOCOLS = "http,https";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// How far the exchange got before it failed.
enum class Stage {
  NoStatusLine,     ///< nothing that reads as an HTTP/1.x status line arrived
  BeforeFinalHead,  ///< a status line arrived (maybe of a redirect), the final head did not end
  InBody,           ///< the final head ended: the body was being read
};

// The one place where libcurl's codes become transport failures.
TransportFailure failure_of(CURLcode code, Stage stage) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Every URL is checked before it is sent: this is a reply without a status line, which
      // libcurl calls HTTP/0.9 and refuses.
      return stage == Stage::NoStatusLine ? TransportFailure::BrokenResponse : TransportFailure::BadUrl;
    case CURLE_URL_MALFORMAT: return TransportFailure::BadUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY: return TransportFailure::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return stage == Stage::InBody ? TransportFailure::BrokenResponse : TransportFailure::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return TransportFailure::Tls;
    case CURLE_OPERATION_TIMEDOUT: return TransportFailure::Timeout;
    case CURLE_TOO_MANY_REDIRECTS: return TransportFailure::TooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_RANGE_ERROR: return TransportFailure::BrokenResponse;
    default: return TransportFailure::Other;
  }
}

// What the callbacks collect: the headers and body of the latest response only.
struct Reception {
  std::vector<HttpHeader> headers;
  std::string body;
  long status = 0;
  bool head_complete = false;  ///< the head of the final (non-1xx) response has ended
  bool out_of_memory = false;
  bool body_too_large = false;
};

bool is_status_line(std::string_view line) {
  return line.starts_with("HTTP/");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

long status_of(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (const char c : status_line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// curl hands over every head it reads: interim 1xx answers come before the final one. Each status
// line starts afresh, so nothing of an interim answer is taken for the final response's.
void take_header_line(Reception& r, std::string_view line) {
  if (is_status_line(line)) {
    r.headers.clear();
    r.body.clear();
    r.status = status_of(line);
    r.head_complete = false;
    return;
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    r.head_complete = r.status >= 200;
    return;
  }
  if (r.head_complete) return;  // trailers after a chunked body are not headers of the response
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    r.headers.back().value += ' ';
    r.headers.back().value += content;
    return;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return;
  r.headers.push_back({std::string(content.substr(0, colon)), std::string(trim(content.substr(colon + 1)))});
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& reception = *static_cast<Reception*>(user);
  try {
    take_header_line(reception, std::string_view(data, size * count));
  } catch (const std::bad_alloc&) {
    reception.out_of_memory = true;
    return 0;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& reception = *static_cast<Reception*>(user);
  if (size * count > MAX_RESPONSE_BODY_BYTES - reception.body.size()) {
    reception.body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    reception.body.append(data, size * count);
  } catch (const std::bad_alloc&) {
    reception.out_of_memory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// Lets a caller abandon a transfer: libcurl calls this at least once a second while it waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void*) noexcept {
  return trust_built_in_roots(static_cast<SSL_CTX*>(ssl_context)) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

CURLcode global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

// The lower-case scheme of an absolute URL, or nothing when the text is not one. No scheme is
// guessed: "example.com/api" is not a URL here.
std::optional<std::string> scheme_of(const std::string& url) {
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  const std::unique_ptr<char, CurlTextDeleter> owned(scheme);
  return std::string(scheme);
}

// libcurl reads every proxy variable except the upper-case HTTP_PROXY (a guard for CGI programs,
// where that name carries a request header). This is no CGI program: HTTP_PROXY serves http
// URLs when http_proxy is absent. libcurl still applies NO_PROXY to a proxy set this way.
std::optional<std::string> upper_case_http_proxy(std::string_view scheme) {
  if (scheme != "http" || std::getenv("http_proxy") != nullptr) return std::nullopt;
  const char* proxy = std::getenv("HTTP_PROXY");
  if (proxy == nullptr || *proxy == '\0') return std::nullopt;
  return std::string(proxy);
}

// A header line as curl takes it: "name: value", or "name;" for an empty value ("name:" would
// remove the header instead).
std::string header_line(const HttpHeader& header) {
  return header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
}

bool append(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_named(const HttpHeader& header, std::string_view name) {
  return std::ranges::equal(header.name, name, {}, ascii_lower, ascii_lower);
}

// One exchange of a request's redirect chain: where it goes, with which method, and whether the
// request's body and credentials still go with it.
struct Hop {
  std::string url;
  std::string scheme;
  HttpMethod method = HttpMethod::Get;
  const std::string* body = nullptr;
  bool with_authorization = true;
};

// The request's headers, plus the entries that stop curl from adding its own: no Accept unless
// given, no "Expect: 100-continue" (and its wait), no form content type on a bodiless POST.
std::optional<HeaderList> header_list(const HttpRequest& request, const Hop& hop, bool sends_body) {
  HeaderList list;
  for (const auto& header : request.headers) {
    if (!hop.with_authorization && is_named(header, "authorization")) continue;
    if (!append(list, header_line(header))) return std::nullopt;
  }
  if (!find_header(request.headers, "accept") && !append(list, "Accept:")) return std::nullopt;
  if (!append(list, "Expect:")) return std::nullopt;
  if (sends_body && !find_header(request.headers, "content-type")) {
    const std::string line = (hop.body != nullptr && !request.content_type.empty())
                                 ? "content-type: " + request.content_type
                                 : std::string("Content-Type:");
    if (!append(list, line)) return std::nullopt;
  }
  return list;
}

long timeout_ms(std::uint64_t timeout_secs) {
  constexpr std::uint64_t MAX_SECS = static_cast<std::uint64_t>(LONG_MAX) / 1000;
  // 0 would mean "no limit at all" to libcurl; the shortest real limit is the faithful reading.
  return std::max(1L, static_cast<long>(std::min(timeout_secs, MAX_SECS) * 1000));
}

// The scheme, host (letter case ignored) and port of an absolute URL: what decides whether a
// redirect still goes to the host the credentials were meant for.
std::optional<std::string> origin_of(const std::string& url) {
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  std::string origin;
  for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    const std::unique_ptr<char, CurlTextDeleter> owned(text);
    for (const char c : std::string_view(text)) origin += ascii_lower(c);
    origin += ' ';
  }
  return origin;
}

// 303 turns every method but GET into a bodiless GET, and 301 and 302 do the same to POST, as
// browsers do; every other redirect repeats the request whole, body included.
bool becomes_get(long status, HttpMethod method) {
  return (status == 303 && method != HttpMethod::Get) ||
         ((status == 301 || status == 302) && method == HttpMethod::Post);
}

struct Exchange {
  HttpResponse response;
  std::optional<std::string> redirect_url;  ///< absolute; set for a redirect worth following
};

// One request and its whole response on `h`, redirects not followed. Every option is set afresh
// here; a reused handle keeps only its open connections and TLS sessions from earlier requests.
std::expected<Exchange, TransportFailure> exchange(CURL* h, const HttpRequest& request, const Hop& hop, long limit_ms) {
  curl_easy_reset(h);

  const bool sends_body = hop.body != nullptr || hop.method == HttpMethod::Post || hop.method == HttpMethod::Put;
  auto headers = header_list(request, hop, sends_body);
  if (!headers) return std::unexpected(TransportFailure::Other);
  const auto proxy = upper_case_http_proxy(hop.scheme);
  Reception reception;
  const std::string method(method_name(hop.method));
  const std::string_view body = hop.body != nullptr ? std::string_view(*hop.body) : std::string_view("");

  CURLcode set = CURLE_OK;
  const auto option = [&set](CURLcode rc) {
    if (set == CURLE_OK) set = rc;
  };
  option(curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str()));
  option(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS));
  option(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  option(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  option(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms));
  option(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get()));
  option(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // Trust only the built-in roots: Debian's libcurl would otherwise load the system bundle.
  option(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr));
  option(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  option(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr));
  option(curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr));
  option(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  option(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  option(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context));
  option(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  option(curl_easy_setopt(h, CURLOPT_HEADERDATA, &reception));
  option(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  option(curl_easy_setopt(h, CURLOPT_WRITEDATA, &reception));
  if (proxy) option(curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str()));
  if (request.stop.stop_possible()) {
    option(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
    option(curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&request.stop)));
    option(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  }
  if (sends_body) {
    option(curl_easy_setopt(h, CURLOPT_POST, 1L));
    option(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    option(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
  } else {
    option(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  }
  if (hop.method != HttpMethod::Post && (sends_body || hop.method != HttpMethod::Get))
    option(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
  if (set != CURLE_OK) return std::unexpected(TransportFailure::Other);

  const CURLcode done = curl_easy_perform(h);
  if (reception.out_of_memory) return std::unexpected(TransportFailure::Other);
  if (reception.body_too_large) return std::unexpected(TransportFailure::BrokenResponse);
  if (done != CURLE_OK) {
    const Stage stage = reception.head_complete ? Stage::InBody
                        : reception.status != 0 ? Stage::BeforeFinalHead
                                                : Stage::NoStatusLine;
    return std::unexpected(failure_of(done, stage));
  }

  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 100 || status > 999)
    return std::unexpected(TransportFailure::BrokenResponse);
  Exchange result{
      HttpResponse{static_cast<std::uint16_t>(status), std::move(reception.headers), std::move(reception.body)},
      std::nullopt};
  char* location = nullptr;
  if (status >= 300 && status < 400 && status != 304 &&
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    result.redirect_url = std::string(location);
  }
  return result;
}

// Redirects are followed here rather than by libcurl, which keeps a custom method such as PUT
// while dropping its body, and keeps the body's content type on the GET that replaces a POST.
// The whole chain runs on one handle, so a redirect to the same host uses the same connection.
std::expected<HttpResponse, TransportFailure> send_on(CURL* h, const HttpRequest& request) {
  auto scheme = scheme_of(request.url);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::unexpected(TransportFailure::BadUrl);
  const auto first_origin = origin_of(request.url);

  // One deadline for the whole chain, counted in milliseconds so that no limit overflows a clock.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const long limit_ms = timeout_ms(request.timeout_secs);
  Hop hop{request.url, std::move(*scheme), request.method, request.body ? &*request.body : nullptr, true};
  for (long redirects = 0;; ++redirects) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (spent >= limit_ms) return std::unexpected(TransportFailure::Timeout);
    if (request.stop.stop_requested()) return std::unexpected(TransportFailure::Other);
    auto step = exchange(h, request, hop, limit_ms - static_cast<long>(spent));
    if (!step) return std::unexpected(step.error());
    if (!step->redirect_url) return std::move(step->response);
    if (redirects == MAX_REDIRECTS) return std::unexpected(TransportFailure::TooManyRedirects);

    auto next_scheme = scheme_of(*step->redirect_url);
    if (!next_scheme || (*next_scheme != "http" && *next_scheme != "https"))
      return std::unexpected(TransportFailure::BadUrl);
    if (becomes_get(step->response.status, hop.method)) {
      hop.method = HttpMethod::Get;
      hop.body = nullptr;
    }
    const bool same_origin = first_origin && origin_of(*step->redirect_url) == first_origin;
    // A body (a credential being delivered, say) goes only where the caller sent it.
    if (hop.body != nullptr && !same_origin) return std::unexpected(TransportFailure::UnsafeRedirect);
    // Once dropped, the credentials stay dropped, even if a later hop comes back.
    hop.with_authorization = hop.with_authorization && same_origin;
    hop.url = std::move(*step->redirect_url);
    hop.scheme = std::move(*next_scheme);
  }
}

// A fresh handle per request: nothing outlives the call, which suits a one-shot program.
class CurlTransport final : public HttpTransport {
 public:
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    if (global_init() != CURLE_OK) return std::unexpected(TransportFailure::Other);
    const EasyHandle easy(curl_easy_init());
    if (!easy) return std::unexpected(TransportFailure::Other);
    return send_on(easy.get(), request);
  }
};

// Idle handles wait here between calls with their connections and TLS sessions open. A call takes
// the handle its thread gave back last when it is still idle (so a worker that calls one host
// again and again keeps its own connection), any idle one otherwise, or a new one; no two calls
// ever share a handle. At most as many handles exist as calls ever ran at once.
class ReusingCurlTransport final : public HttpTransport {
 public:
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    if (global_init() != CURLE_OK) return std::unexpected(TransportFailure::Other);
    EasyHandle easy = take();
    if (!easy) return std::unexpected(TransportFailure::Other);
    auto response = send_on(easy.get(), request);
    give_back(std::move(easy));
    return response;
  }

 private:
  struct Idle {
    std::thread::id last_user;
    EasyHandle handle;
  };

  EasyHandle take() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        const auto mine = std::ranges::find(idle_, std::this_thread::get_id(), &Idle::last_user);
        const auto chosen = mine != idle_.end() ? mine : idle_.end() - 1;
        EasyHandle handle = std::move(chosen->handle);
        idle_.erase(chosen);
        return handle;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void give_back(EasyHandle handle) {
    const std::lock_guard lock(mutex_);
    idle_.push_back({std::this_thread::get_id(), std::move(handle)});
  }

  std::mutex mutex_;
  std::vector<Idle> idle_;
};

}  // namespace

std::unique_ptr<HttpTransport> make_curl_transport() {
  return std::make_unique<CurlTransport>();
}

std::unique_ptr<HttpTransport> make_reusing_curl_transport() {
  return std::make_unique<ReusingCurlTransport>();
}

}  // namespace kestrova
