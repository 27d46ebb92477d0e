#include "net/curl_transfer.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/post.hpp>

#include "net/proxy_choice.hpp"
#include "util/ascii_text.hpp"
#include "util/descriptors.hpp"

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
// libcurl opens its connections without close-on-exec; ours have it from
// the start (see util/descriptors.hpp).
curl_socket_t open_connection_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A multi handle holds descriptors of its own (the pair that wakes its poll)
// for as long as it lives, and libcurl opens them without close-on-exec.
CURLM* make_multi_handle() {
  auto before = util::inheritable_descriptors();
  CURLM* multi = curl_multi_init();
  auto after = util::inheritable_descriptors();
  if (before && after) {
    for (const auto& d : *after) {
      const bool new_one = std::none_of(before->begin(), before->end(), [&](const auto& b) { return b.fd == d.fd; });
      if (new_one) ::fcntl(d.fd, F_SETFD, FD_CLOEXEC);
    }
  }
  return multi;
}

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
  return util::ascii_lower(scheme.text);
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
  const std::atomic<bool>* cancel_requested = nullptr;
  std::string proxy;  // the proxy this transfer goes through; empty: direct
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
        // The proxy was chosen for the first address: loopback goes direct,
        // other hosts through the user's proxy. A hop across that line would
        // reach a remote host around the proxy, or ask the proxy for its own
        // loopback.
        if (url_is_loopback(current ? current : "") != url_is_loopback(target)) {
          failure = make_error(HttpErrorKind::redirect_refused,
                               "Redirect refused: a redirect between this machine and another host is not followed, "
                               "not " + target);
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
    if (self.cancel_requested && self.cancel_requested->load()) return 0;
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
    HttpError error = classify(code, detail, known_status);
    // Through a proxy, a connection that fails before an answer is the
    // proxy's (or the proxy's to the server): the user must learn which.
    if (!proxy.empty() && !head_done && (error.kind == HttpErrorKind::connect || error.kind == HttpErrorKind::timeout))
      error.text += " (through the proxy " + proxy_display(proxy) + ")";
    return error;
  }

  static HttpError classify(CURLcode code, const std::string& detail, int known_status) {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
        return make_error(HttpErrorKind::connect, "Connection failed: " + detail, known_status);
      case CURLE_PROXY:
        return make_error(HttpErrorKind::connect, "Connection failed: proxy refused: " + detail, known_status);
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


namespace {

class TransferService;

// One transfer: what the caller handed over, the easy handle, and how it ends.
struct Job final : TransferControl, std::enable_shared_from_this<Job> {
  Job(HttpRequest r, std::shared_ptr<TransferEvents> e, std::function<void(TransferResult)> d)
      : request(std::move(r)), events(std::move(e)), done(std::move(d)), transfer(request, *events) {
    transfer.cancel_requested = &cancel_requested;
  }

  void cancel() override;
  void wake() override;

  // Waits until done has been called.
  void wait_finished() {
    std::unique_lock lock(finish_mutex);
    finished_changed.wait(lock, [&] { return finished; });
  }

  const HttpRequest request;
  const std::shared_ptr<TransferEvents> events;
  std::function<void(TransferResult)> done;
  Transfer transfer;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  std::atomic<bool> cancel_requested{false};
  TransferService* service = nullptr;

  std::mutex finish_mutex;
  std::condition_variable finished_changed;
  bool finished = false;  // guarded by finish_mutex
};

// Keeps the transfers that report to one io_context, so that the context's
// shut-down can end them before its handlers go away.
class TransferService final : public asio::execution_context::service {
 public:
  using key_type = TransferService;
  static inline asio::execution_context::id id;

  explicit TransferService(asio::execution_context& context) : asio::execution_context::service(context) {}

  void enlist(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mutex_);
    jobs_.insert(job.get());
  }
  void discharge(Job* job) {
    std::lock_guard lock(mutex_);
    jobs_.erase(job);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Job>> pending;
    {
      std::lock_guard lock(mutex_);
      for (Job* job : jobs_) pending.push_back(job->shared_from_this());
    }
    for (auto& job : pending) job->cancel();
    for (auto& job : pending) job->wait_finished();
  }

  std::mutex mutex_;
  std::unordered_set<Job*> jobs_;
};

// The one thread that drives every transfer of the process through one
// multi handle. It lives as long as the process: it only waits in
// curl_multi_poll when idle, and a shut-down of the process needs nothing
// from it.
class TransferLoop {
 public:
  static TransferLoop& instance() {
    static TransferLoop* loop = new TransferLoop;
    return *loop;
  }

  void add(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      adding_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

  void attend(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      attention_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  TransferLoop() : multi_(make_multi_handle()) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<std::shared_ptr<Job>> adding, attention;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        adding.swap(adding_);
        attention.swap(attention_);
      }
      for (auto& job : adding) {
        if (job->cancel_requested) {
          complete(*job, std::unexpected(make_error(HttpErrorKind::cancelled, "Request cancelled")));
          continue;
        }
        if (CURLMcode mc = curl_multi_add_handle(multi_, job->easy.get()); mc != CURLM_OK) {
          complete(*job, std::unexpected(multi_error(mc)));
          continue;
        }
        running_.emplace(job->easy.get(), job);
      }
      adding.clear();
      for (auto& job : attention) {
        if (!running_.contains(job->easy.get())) continue;  // finished meanwhile
        if (job->cancel_requested) {
          end(job->easy.get(), CURLE_ABORTED_BY_CALLBACK);
        } else if (job->transfer.paused && job->events->has_room()) {
          job->transfer.paused = false;
          curl_easy_pause(job->easy.get(), CURLPAUSE_CONT);  // may hand the kept piece over right here
        }
      }
      attention.clear();

      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) fail_all(mc);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) end(message->easy_handle, message->data.result);
      }
      if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); mc != CURLM_OK) fail_all(mc);
    }
  }

  static HttpError multi_error(CURLMcode mc) {
    return make_error(HttpErrorKind::protocol, std::string("HTTP client failure: ") + curl_multi_strerror(mc));
  }

  void fail_all(CURLMcode mc) {
    std::vector<CURL*> handles;
    for (auto& [easy, job] : running_) handles.push_back(easy);
    for (CURL* easy : handles) end(easy, CURLE_OK, multi_error(mc));
  }

  // Takes a transfer out of the loop and reports how it ended.
  void end(CURL* easy, CURLcode code, std::optional<HttpError> loop_failure = {}) {
    auto found = running_.find(easy);
    if (found == running_.end()) return;
    std::shared_ptr<Job> job = std::move(found->second);
    running_.erase(found);
    curl_multi_remove_handle(multi_, easy);

    Transfer& t = job->transfer;
    const int known_status = t.head_done ? t.status : 0;
    TransferResult result;
    if (job->cancel_requested) {
      result = std::unexpected(make_error(HttpErrorKind::cancelled, "Request cancelled", known_status));
    } else if (t.failure) {
      result = std::unexpected(std::move(*t.failure));
    } else if (loop_failure) {
      result = std::unexpected(std::move(*loop_failure));
    } else if (code != CURLE_OK) {
      result = std::unexpected(t.curl_error(code));
    } else if (!t.head_done && !t.deliver_head()) {
      result = std::unexpected(std::move(*t.failure));
    } else {
      result = ResponseHead{t.status, std::move(t.headers)};
    }
    complete(*job, std::move(result));
  }

  static void complete(Job& job, TransferResult result) {
    {
      // The callback holds the caller's handler: it must be gone before a
      // waiting shut-down of the caller's io_context is let go on.
      auto done = std::move(job.done);
      done(std::move(result));
    }
    if (job.service) job.service->discharge(&job);
    {
      std::lock_guard lock(job.finish_mutex);
      job.finished = true;
    }
    job.finished_changed.notify_all();
  }

  CURLM* const multi_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Job>> adding_;     // guarded by mutex_
  std::vector<std::shared_ptr<Job>> attention_;  // guarded by mutex_
  std::unordered_map<CURL*, std::shared_ptr<Job>> running_;  // the loop thread's own
};

void Job::cancel() {
  if (cancel_requested.exchange(true)) return;
  TransferLoop::instance().attend(shared_from_this());
}

void Job::wake() { TransferLoop::instance().attend(shared_from_this()); }

// The easy handle for the job's request.
std::expected<void, HttpError> configure(Job& job) {
  const HttpRequest& request = job.request;
  if (auto valid = check_request(request); !valid) return std::unexpected(std::move(valid).error());
  job.easy.reset(curl_easy_init());
  if (!job.easy) return std::unexpected(make_error(HttpErrorKind::protocol, "HTTP client cannot be created"));
  CURL* h = job.easy.get();
  job.transfer.easy = h;

  // Header list: the caller's, the range, and the removal of what libcurl
  // would add on its own (a form content type for POST, an Expect that
  // delays every larger upload by a round trip).
  curl_slist* raw_list = nullptr;
  auto append = [&](const std::string& line) { raw_list = curl_slist_append(raw_list, line.c_str()); };
  for (const auto& [name, value] : request.headers.entries()) append(value.empty() ? name + ";" : name + ": " + value);
  if (request.range_start) append("Range: bytes=" + std::to_string(*request.range_start) + "-");
  if (!request.headers.get("Content-Type")) append("Content-Type:");
  if (!request.headers.get("Expect")) append("Expect:");
  job.header_list.reset(raw_list);

  job.transfer.proxy = request.proxy ? *request.proxy : proxy_for(request.url);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_connection_socket);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, job.transfer.error_buffer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   request.redirects == RedirectPolicy::https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.redirects == RedirectPolicy::none ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The proxy is decided already (net/proxy_choice.hpp): libcurl reads no
  // variable of its own. An empty one means a direct connection.
  curl_easy_setopt(h, CURLOPT_PROXY, job.transfer.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // Each request on a connection of its own, closed when it ends: a peer
  // never sees an idle connection of ours linger after its answer.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.low_speed_limit > 0 && request.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_limit));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (request.total_timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, job.header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &job.transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &job.transfer);
  if (request.receive_buffer > 0)
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(std::min<std::size_t>(request.receive_buffer, CURL_MAX_READ_SIZE)));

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
  return {};
}

}  // namespace

std::shared_ptr<TransferControl> start_transfer(asio::execution_context& owner, HttpRequest request,
                                                std::shared_ptr<TransferEvents> events,
                                                std::function<void(TransferResult)> done) {
  init_curl_once();
  auto job = std::make_shared<Job>(std::move(request), std::move(events), std::move(done));
  if (auto configured = configure(*job); !configured) {
    auto report = std::move(job->done);
    report(std::unexpected(std::move(configured).error()));
    return job;
  }
  job->service = &asio::use_service<TransferService>(owner);
  job->service->enlist(job);
  TransferLoop::instance().add(job);
  return job;
}

asio::awaitable<TransferResult> transfer(HttpRequest request, std::shared_ptr<TransferEvents> events) {
  auto executor = co_await asio::this_coro::executor;
  asio::execution_context& owner = asio::query(executor, asio::execution::context);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(TransferResult)>(
      [&](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start_transfer(owner, std::move(request), std::move(events), [shared](TransferResult result) {
          auto resume_on = asio::get_associated_executor(*shared);
          asio::post(resume_on, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace kestro::net::detail
