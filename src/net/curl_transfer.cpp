#include "net/curl_transfer.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace kestro::net::detail {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlString {
  char* text = nullptr;
  ~CurlString() { curl_free(text); }
};

HttpError make_error(HttpErrorKind kind, std::string text, int status = 0) {
  return HttpError{kind, std::move(text), status};
}

bool is_token_char(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

// A header value may hold visible characters, blanks, tabs and bytes of
// non-ASCII text; anything else (a line break above all) could smuggle
// further headers into the request.
bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 32 || c == 127) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The scheme of a URL, or an error text.
std::expected<std::string, std::string> url_scheme(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(std::string("out of memory"));
  std::string text(url);
  if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  CurlString scheme;
  if (auto rc = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  return lower(scheme.text);
}

// `location` resolved against `base`; empty when it cannot be.
std::string resolve_location(const char* base, std::string_view location) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || !base) return {};
  if (curl_url_set(handle.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return {};
  std::string text(location);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  CurlString resolved;
  if (curl_url_get(handle.get(), CURLUPART_URL, &resolved.text, 0) != CURLUE_OK) return {};
  return resolved.text;
}

// The no-proxy list: loopback always goes direct, besides what the user's
// environment names.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.1,::1";
  const char* user = std::getenv("no_proxy");
  if (!user || !*user) user = std::getenv("NO_PROXY");
  if (user && *user) {
    if (std::string_view(user) == "*") return "*";
    list += ',';
    list += user;
  }
  return list;
}

struct Transfer {
  Transfer(const HttpRequest& r, TransferEvents& e) : request(r), events(e) {}

  const HttpRequest& request;
  TransferEvents& events;
  CURL* easy = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  int status = 0;
  HttpHeaders headers;
  bool head_done = false;
  bool paused = false;
  std::optional<HttpError> failure;  // set by a callback that stopped the transfer

  bool redirect_follows() const { return request.redirects != RedirectPolicy::none; }

  // The end of a response head. False stops the transfer.
  bool finish_head() {
    if (status >= 100 && status < 200) return true;  // an interim response; the real one follows
    if (status >= 300 && status < 400 && redirect_follows()) {
      auto location = headers.get("Location");
      if (location && !location->empty()) {
        // libcurl follows this one: check the target first.
        char* current = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        std::string target = resolve_location(current, *location);
        if (target.empty()) {
          failure = make_error(HttpErrorKind::redirect_refused,
                               "Redirect refused: unusable target \"" + std::string(*location) + "\"");
          return false;
        }
        auto scheme = url_scheme(target);
        bool allowed =
            scheme && (*scheme == "https" || (*scheme == "http" && request.redirects == RedirectPolicy::follow));
        if (!allowed) {
          failure = make_error(HttpErrorKind::redirect_refused,
                               request.redirects == RedirectPolicy::https_only
                                   ? "Redirect refused: only https targets are followed, not " + target
                                   : "Redirect refused: only http and https targets are followed, not " + target);
          return false;
        }
        return true;
      }
    }
    return deliver_head();
  }

  bool deliver_head() {
    head_done = true;
    ResponseHead head{status, headers};
    auto accepted = events.on_head(head);
    if (!accepted) {
      failure = make_error(HttpErrorKind::http, std::move(accepted).error(), status);
      return false;
    }
    return true;
  }

  void header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new response begins (after an interim one or a redirect): only the
      // last one's fields count.
      headers = HttpHeaders();
      status = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        int code = 0;
        std::size_t i = space + 1;
        for (int digits = 0; digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++digits, ++i)
          code = code * 10 + (line[i] - '0');
        status = code;
      }
      return;
    }
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
    if (content.empty()) return;
    if (content.front() == ' ' || content.front() == '\t') {
      // An obsolete folded continuation of the previous value.
      if (!headers.empty()) {
        auto& value = headers.entries().back().second;
        value += ' ';
        value += trim(content);
      }
      return;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return;
    headers.add(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (self.head_done) return length;  // trailers of a chunked body
    std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") return self.finish_head() ? length : 0;
    self.header_line(line);
    return length;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (self.events.cancelled()) return 0;
    if (!self.head_done && !self.deliver_head()) return 0;
    auto taken = self.events.on_body(std::string_view(data, length));
    if (!taken) {
      self.failure = make_error(HttpErrorKind::write, std::move(taken).error(), self.status);
      return 0;
    }
    if (!*taken) {
      self.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the piece and offers it again after the pause
    }
    return length;
  }

  HttpError curl_error(CURLcode code) const {
    std::string detail = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    const int known_status = head_done ? status : 0;
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
        return make_error(HttpErrorKind::connect, "Connection failed: " + detail, known_status);
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        return make_error(HttpErrorKind::connect, "Connection lost: " + detail, known_status);
      case CURLE_OPERATION_TIMEDOUT:
        return make_error(HttpErrorKind::timeout, "Request timeout: " + detail, known_status);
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
      case CURLE_USE_SSL_FAILED:
        return make_error(HttpErrorKind::tls, "TLS failure: " + detail, known_status);
      case CURLE_TOO_MANY_REDIRECTS:
        return make_error(HttpErrorKind::too_many_redirects, "Too many redirects: " + detail, known_status);
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return make_error(HttpErrorKind::bad_url, "Invalid URL: " + detail, known_status);
      case CURLE_ABORTED_BY_CALLBACK:
        return make_error(HttpErrorKind::cancelled, "Request cancelled", known_status);
      case CURLE_WRITE_ERROR:
        return make_error(HttpErrorKind::write, "Write failure: " + detail, known_status);
      default:
        return make_error(HttpErrorKind::protocol, "HTTP protocol error: " + detail, known_status);
    }
  }
};

std::expected<void, HttpError> check_request(const HttpRequest& request) {
  auto scheme = url_scheme(request.url);
  if (!scheme)
    return std::unexpected(
        make_error(HttpErrorKind::bad_url, "Invalid URL \"" + request.url + "\": " + scheme.error()));
  if (*scheme != "http" && *scheme != "https")
    return std::unexpected(
        make_error(HttpErrorKind::bad_url, "Unsupported URL scheme \"" + *scheme + "\": " + request.url));
  if (!is_token(request.method))
    return std::unexpected(make_error(HttpErrorKind::bad_request, "Invalid HTTP method \"" + request.method + "\""));
  for (const auto& [name, value] : request.headers.entries()) {
    if (!is_token(name))
      return std::unexpected(make_error(HttpErrorKind::bad_request, "Invalid header name \"" + name + "\""));
    if (!is_header_value(value))
      return std::unexpected(make_error(HttpErrorKind::bad_request, "Invalid value for header " + name));
  }
  return {};
}

}  // namespace

void TransferWaker::wake() {
  std::lock_guard lock(mutex_);
  if (multi_) curl_multi_wakeup(multi_);
}

void TransferWaker::attach(CURLM* multi) {
  std::lock_guard lock(mutex_);
  multi_ = multi;
}

void TransferWaker::detach() {
  std::lock_guard lock(mutex_);
  multi_ = nullptr;
}

std::expected<ResponseHead, HttpError> run_transfer(const HttpRequest& request, TransferEvents& events,
                                                    TransferWaker* waker) {
  init_curl_once();
  if (auto valid = check_request(request); !valid) return std::unexpected(std::move(valid).error());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(make_error(HttpErrorKind::protocol, "HTTP client cannot be created"));

  Transfer transfer(request, events);
  transfer.easy = easy.get();
  CURL* h = easy.get();

  // Header list: the caller's, the range, and the removal of what libcurl
  // would add on its own (a form content type for POST, an Expect that
  // delays every larger upload by a round trip).
  curl_slist* raw_list = nullptr;
  auto append = [&](const std::string& line) { raw_list = curl_slist_append(raw_list, line.c_str()); };
  for (const auto& [name, value] : request.headers.entries()) append(value.empty() ? name + ";" : name + ": " + value);
  if (request.range_start) append("Range: bytes=" + std::to_string(*request.range_start) + "-");
  if (!request.headers.get("Content-Type")) append("Content-Type:");
  if (!request.headers.get("Expect")) append("Expect:");
  std::unique_ptr<curl_slist, ListDeleter> header_list(raw_list);

  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.error_buffer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   request.redirects == RedirectPolicy::https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.redirects == RedirectPolicy::none ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.low_speed_limit > 0 && request.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_limit));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (request.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_multi_add_handle(multi.get(), h);
  if (waker) waker->attach(multi.get());

  std::optional<CURLcode> result;
  bool cancelled = false;
  std::optional<HttpError> multi_failure;
  while (!result) {
    if (events.cancelled()) {
      cancelled = true;
      break;
    }
    if (transfer.paused && events.has_room()) {
      transfer.paused = false;
      curl_easy_pause(h, CURLPAUSE_CONT);  // may hand the kept piece over right here
    }
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      multi_failure =
          make_error(HttpErrorKind::protocol, std::string("HTTP client failure: ") + curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    if (result) break;
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      multi_failure =
          make_error(HttpErrorKind::protocol, std::string("HTTP client failure: ") + curl_multi_strerror(mc));
      break;
    }
  }
  if (waker) waker->detach();
  curl_multi_remove_handle(multi.get(), h);

  const int known_status = transfer.head_done ? transfer.status : 0;
  if (cancelled || events.cancelled())
    return std::unexpected(make_error(HttpErrorKind::cancelled, "Request cancelled", known_status));
  if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
  if (multi_failure) return std::unexpected(std::move(*multi_failure));
  if (*result != CURLE_OK) return std::unexpected(transfer.curl_error(*result));
  if (!transfer.head_done && !transfer.deliver_head()) return std::unexpected(std::move(*transfer.failure));
  return ResponseHead{transfer.status, std::move(transfer.headers)};
}

}  // namespace kestro::net::detail
