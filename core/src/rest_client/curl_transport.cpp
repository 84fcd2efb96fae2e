// The libcurl transport: easy handles set so that only the request's own headers, the Host line
// and the body framing reach the wire; one handle per request, or kept with its connections. What
// to send where is decided by the pure rules of response_head, redirect and proxy_choice.
#include <kestrova/http.hpp>

#include <kestrova/environment.hpp>

#include "rest_client/certificate_names.hpp"
#include "rest_client/proxy_choice.hpp"
#include "rest_client/redirect.hpp"
#include "rest_client/response_head.hpp"
#include "rest_client/tls_roots.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova {
namespace {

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

// Whether any byte of the request had left this machine when the exchange ended.
enum class Sent { Nothing, Some };

// The one place where libcurl's codes become transport failures. A failure that could come before
// or after the request left (a reset, a close, the deadline) is told apart by what was sent, so
// that Connect always means the server cannot have seen the request.
TransportFailure failure_of(CURLcode code, Stage stage, Sent sent) {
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
      return stage == Stage::InBody || sent == Sent::Some ? TransportFailure::BrokenResponse
                                                          : TransportFailure::Connect;
    // All of these end the handshake, which comes before any byte of the request.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return TransportFailure::Tls;
    case CURLE_OPERATION_TIMEDOUT: return sent == Sent::Some ? TransportFailure::Timeout : TransportFailure::Connect;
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

// What libcurl counted as written: the head bytes (a proxy's CONNECT included, which errs on the
// side of "may have arrived") and the body bytes. When it cannot tell, assume something left. A
// proxy that answered the CONNECT with anything but 2xx (407, a redirect) opened no tunnel: only
// the CONNECT went out, and nothing of the request can have reached the marketplace.
Sent sent_by(CURL* h) {
  long tunnel = 0;
  if (curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel) == CURLE_OK && tunnel != 0 &&
      (tunnel < 200 || tunnel > 299))
    return Sent::Nothing;
  long head = 0;
  curl_off_t body = 0;
  if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &head) != CURLE_OK ||
      curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &body) != CURLE_OK)
    return Sent::Some;
  return head > 0 || body > 0 ? Sent::Some : Sent::Nothing;
}

// What the callbacks collect: the head and body of the latest response only.
struct Reception {
  HeadReader reader;
  std::string body;
  bool out_of_memory = false;
  bool body_too_large = false;
  bool head_too_large = false;  ///< the head, or the trailers after the body, passed the head limits
  bool unusable_length = false;
};

// curl hands over every line of every head it reads, interim 1xx answers first and the trailers of
// a chunked body last; each one is counted, so that no server can make either endless.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& reception = *static_cast<Reception*>(user);
  const std::string_view line(data, size * count);
  try {
    const bool was_complete = reception.reader.head.complete;
    if (!take_head_line(reception.reader, line)) {
      reception.head_too_large = true;
      return 0;
    }
    // Which of two lengths libcurl would go by, or how it reads one that is no number, is beside
    // the point: neither can be trusted.
    if (!was_complete && reception.reader.head.complete && has_unusable_length(reception.reader.head.headers)) {
      reception.unusable_length = true;
      return 0;
    }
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

// A streamed body, handed to libcurl as it asks for it. A file that changed size aborts the
// transfer: the server then sees a body cut short, never a whole one with the wrong bytes.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
  const std::optional<std::size_t> n = static_cast<BodyReader*>(user)->read(std::span<char>(buffer, size * count));
  return n ? *n : CURL_READFUNC_ABORT;
}

// libcurl rewinds a body it must send again (a reused connection that turned out closed).
int on_seek(void* user, curl_off_t offset, int origin) noexcept {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<BodyReader*>(user)->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                                  : CURL_SEEKFUNC_FAIL;
}

// Lets a caller abandon a transfer: libcurl calls this at least once a second while it waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void*) noexcept {
  auto* const ctx = static_cast<SSL_CTX*>(ssl_context);
  if (!trust_built_in_roots(ctx)) return CURLE_OUT_OF_MEMORY;
  require_subject_alt_name(ctx);
  return CURLE_OK;
}

CURLcode global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

// The origin of an absolute URL as libcurl reads it, or nothing when the text is not one. No
// scheme is guessed: "example.com/api" is not a URL here. The parser that connects is the one that
// decides where credentials and bodies may go, so no second reading can disagree with it.
std::optional<Origin> origin_of(const std::string& url) {
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Origin origin;
  for (auto [part, text] : {std::pair{CURLUPART_SCHEME, &origin.scheme}, std::pair{CURLUPART_HOST, &origin.host},
                            std::pair{CURLUPART_PORT, &origin.port}}) {
    char* got = nullptr;
    if (curl_url_get(parsed.get(), part, &got, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    const std::unique_ptr<char, CurlTextDeleter> owned(got);
    *text = got;
  }
  return origin;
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

// Whether an exchange sends a body: the request's own, or an empty one for a bodiless POST or PUT.
enum class SendsBody { No, Yes };

// The request's headers, plus the entries that stop curl from adding its own: no Accept unless
// given, no "Expect: 100-continue" (and its wait), no form content type on a bodiless POST.
std::optional<HeaderList> header_list(const HttpRequest& request, const Hop& hop, SendsBody sends_body) {
  HeaderList list;
  for (const auto& header : hop_headers(request.headers, hop)) {
    if (!append(list, header_line(header))) return std::nullopt;
  }
  if (!find_header(request.headers, "accept") && !append(list, "Accept:")) return std::nullopt;
  if (!append(list, "Expect:")) return std::nullopt;
  if (sends_body == SendsBody::Yes && !find_header(request.headers, "content-type")) {
    const std::string line = (hop.with_body && !request.content_type.empty()) ? "content-type: " + request.content_type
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

struct Exchange {
  HttpResponse response;
  std::optional<std::string> redirect_url;  ///< absolute; set for a redirect worth following
};

// One request and its whole response on `h`, redirects not followed. Every option is set afresh
// here; a reused handle keeps only its open connections and TLS sessions from earlier requests.
std::expected<Exchange, TransportFailure> exchange(CURL* h, const HttpRequest& request, const Hop& hop,
                                                   const EnvLookup& env, long limit_ms) {
  curl_easy_reset(h);

  const SendsBody sends_body =
      hop.with_body || hop.method == HttpMethod::Post || hop.method == HttpMethod::Put ? SendsBody::Yes : SendsBody::No;
  auto headers = header_list(request, hop, sends_body);
  if (!headers) return std::unexpected(TransportFailure::Other);
  const ProxyChoice proxy = choose_proxy(hop.origin.scheme, env);
  Reception reception;
  const std::string method(method_name(hop.method));
  // A hop with the body sends the request's own from its first byte; any other sends none.
  const bool streams = hop.with_body && request.streamed_body.has_value();
  const std::string_view body =
      hop.with_body && request.body.has_value() ? std::string_view(*request.body) : std::string_view("");
  std::optional<BodyReader> reader;
  if (streams) reader.emplace(*request.streamed_body);

  CURLcode set = CURLE_OK;
  const auto option = [&set](CURLcode rc) {
    if (set == CURLE_OK) set = rc;
  };
  option(curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str()));
  option(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS));
  option(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  option(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  option(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms));
  // A transfer that ends while its name is still being resolved (the deadline, a stop) leaves the
  // resolver thread to finish on its own instead of waiting for it: a silent name server would
  // otherwise hold the call for the resolver's own timeouts, far past the deadline.
  option(curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L));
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
  // Both always set, even to nothing, so that libcurl never reads the process environment itself.
  option(curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str()));
  option(curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str()));
  if (request.stop.stop_possible()) {
    option(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
    option(curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&request.stop)));
    option(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  }
  if (streams) {
    option(curl_easy_setopt(h, CURLOPT_POST, 1L));
    option(
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size(*request.streamed_body))));
    option(curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read));
    option(curl_easy_setopt(h, CURLOPT_READDATA, &*reader));
    option(curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek));
    option(curl_easy_setopt(h, CURLOPT_SEEKDATA, &*reader));
  } else if (sends_body == SendsBody::Yes) {
    option(curl_easy_setopt(h, CURLOPT_POST, 1L));
    option(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    option(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
  } else {
    option(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  }
  if (hop.method != HttpMethod::Post && (sends_body == SendsBody::Yes || hop.method != HttpMethod::Get))
    option(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
  if (set != CURLE_OK) return std::unexpected(TransportFailure::Other);

  const CURLcode done = curl_easy_perform(h);
  if (reception.out_of_memory) return std::unexpected(TransportFailure::Other);
  if (reception.body_too_large || reception.head_too_large || reception.unusable_length)
    return std::unexpected(TransportFailure::BrokenResponse);
  if (done != CURLE_OK) {
    const ResponseHead& head = reception.reader.head;
    const Stage stage = head.complete ? Stage::InBody : head.status != 0 ? Stage::BeforeFinalHead : Stage::NoStatusLine;
    return std::unexpected(failure_of(done, stage, sent_by(h)));
  }

  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 100 || status > 999)
    return std::unexpected(TransportFailure::BrokenResponse);
  Exchange result{HttpResponse{static_cast<std::uint16_t>(status), std::move(reception.reader.head.headers),
                               std::move(reception.body)},
                  std::nullopt};
  char* location = nullptr;
  // libcurl resolves the Location against the URL it asked, as it would to follow it.
  if (is_redirect_status(static_cast<int>(status)) &&
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    result.redirect_url = std::string(location);
  }
  return result;
}

// Redirects are followed here rather than by libcurl, which keeps a custom method such as PUT
// while dropping its body, and keeps the body's content type on the GET that replaces a POST.
// The whole chain runs on one handle, so a redirect to the same host uses the same connection.
std::expected<HttpResponse, TransportFailure> send_on(CURL* h, const HttpRequest& request, const EnvLookup& env) {
  auto hop = first_hop(request, origin_of(request.url));
  if (!hop) return std::unexpected(hop.error());
  const Origin first_origin = hop->origin;

  // One deadline for the whole chain, counted in milliseconds so that no limit overflows a clock.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const long limit_ms = timeout_ms(request.timeout_secs);
  for (std::size_t followed = 0;; ++followed) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (spent >= limit_ms) {
      return std::unexpected(followed == 0 ? TransportFailure::Connect : TransportFailure::Timeout);
    }
    if (request.stop.stop_requested()) return std::unexpected(TransportFailure::Other);
    auto step = exchange(h, request, *hop, env, limit_ms - static_cast<long>(spent));
    if (!step) {
      // Past the first hop the request has reached a server, which answered with the redirect:
      // whatever stops a later hop, the request may have arrived.
      if (followed > 0 && !request_may_have_arrived(step.error())) return std::unexpected(TransportFailure::Other);
      return std::unexpected(step.error());
    }
    if (!step->redirect_url) return std::move(step->response);
    const RedirectTarget target{*step->redirect_url, origin_of(*step->redirect_url)};
    hop = next_hop(*hop, step->response.status, target, first_origin, followed);
    if (!hop) return std::unexpected(hop.error());
  }
}

// A fresh handle per request: nothing outlives the call, which suits a one-shot program.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(EnvLookup env) : env_(std::move(env)) {}

  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    if (global_init() != CURLE_OK) return std::unexpected(TransportFailure::Other);
    const EasyHandle easy(curl_easy_init());
    if (!easy) return std::unexpected(TransportFailure::Other);
    return send_on(easy.get(), request, env_);
  }

 private:
  const EnvLookup env_;
};

// Idle handles wait here between calls with their connections and TLS sessions open. A call takes
// the handle its thread gave back last when it is still idle (so a worker that calls one host
// again and again keeps its own connection), any idle one otherwise, or a new one; no two calls
// ever share a handle. At most as many handles exist as calls ever ran at once.
class ReusingCurlTransport final : public HttpTransport {
 public:
  explicit ReusingCurlTransport(EnvLookup env) : env_(std::move(env)) {}

  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    if (global_init() != CURLE_OK) return std::unexpected(TransportFailure::Other);
    EasyHandle easy = take();
    if (!easy) return std::unexpected(TransportFailure::Other);
    auto response = send_on(easy.get(), request, env_);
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

  const EnvLookup env_;
  std::mutex mutex_;
  std::vector<Idle> idle_;
};

}  // namespace

std::unique_ptr<HttpTransport> make_curl_transport(EnvLookup env) {
  return std::make_unique<CurlTransport>(std::move(env));
}

std::unique_ptr<HttpTransport> make_curl_transport() {
  return make_curl_transport(process_environment());
}

std::unique_ptr<HttpTransport> make_reusing_curl_transport(EnvLookup env) {
  return std::make_unique<ReusingCurlTransport>(std::move(env));
}

std::unique_ptr<HttpTransport> make_reusing_curl_transport() {
  return make_reusing_curl_transport(process_environment());
}

}  // namespace kestrova
