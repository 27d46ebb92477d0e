/*
 * Carries a page's HTTP request through separate calls. The first checks the URL and settings and
 * stores a pending request under an id; the second starts a coroutine that opens the transfer,
 * follows admitted redirects and, on success, replaces the request id with a body id; later calls
 * each read one piece of the body. Both kinds of id live in per-page tables in one HttpState,
 * which the handlers and coroutines share and keep alive. Cancelling, or the page going away,
 * takes the entries out of the tables and stops the transfers behind them.
 */
#include "shell/facilities/http_facility.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "shell/facilities/facility_kit.hpp"
#include "shell/facilities/url_scope.hpp"
#include "util/crypto.hpp"
#include "util/try.hpp"

namespace kestro::shell::facilities {
namespace {

namespace asio = boost::asio;

// The fetch handler recognises this text by its opening words "url not allowed" and passes it on
// without naming clientConfig as the invalid argument, so the two places must change together.
std::string not_in_scope(const std::string& url) { return "url not allowed on the configured scope: " + url; }

// A request between "fetch" and the end of "fetch_send".
struct PendingFetch {
  // Stays as pending_fetch built it; send works on its own copy, which redirects rewrite.
  net::HttpRequest request;
  ParsedUrl url;
  int max_redirections = default_max_redirections;
  // Kept from the fetch call, so redirects are judged by the scopes granted then and not by those
  // of the later fetch_send call.
  UrlScope scope;

  // Guards cancelled and sending, which handlers and the send coroutine may touch from different
  // threads. The fields above are filled in before the request enters the table and are only read
  // afterwards.
  std::mutex mutex;
  bool cancelled = false;
  std::optional<Responder> sending;  // the fetch_send call waiting for the head

  bool is_cancelled() {
    std::lock_guard lk(mutex);
    return cancelled;
  }
  // A send that waits for the head is answered now; its transfer is dropped
  // once it opens.
  void cancel() {
    // The responder is copied out and called after the lock is released, so nothing that the
    // answer sets off can deadlock on the mutex.
    std::optional<Responder> waiting;
    {
      std::lock_guard lk(mutex);
      cancelled = true;
      waiting = sending;
    }
    if (waiting) waiting->reject("Request cancelled");
  }
};

struct ResponseBody {
  explicit ResponseBody(net::HttpStream s) : stream(std::move(s)) {}
  net::HttpStream stream;
  // Allows one read at a time: fetch_read_body claims the flag and read_piece clears it.
  std::atomic<bool> reading{false};
};

struct HttpState {
  explicit HttpState(util::Runtime& runtime) : client(runtime) {}
  net::HttpClient client;
  PageResources<PendingFetch> requests;
  PageResources<ResponseBody> bodies;
};

bool iequal(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal has no end for b. The parameters are unsigned
  // char because tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A request body: a text (its UTF-8 bytes), {"base64": text} (the pages'
// other bytes, a third larger than they are where the array of numbers is
// four times), or an array of byte values.
std::expected<std::string, std::string> body_bytes(const Json& data) {
  if (data.is_null()) return std::string();
  if (data.is_string()) return data.get<std::string>();
  if (data.is_object()) {
    const Json* text = util::find_member(data, "base64");
    if (!text || !text->is_string() || data.size() != 1)
      return std::unexpected(std::string("data: an object body must be {\"base64\": text}"));
    // Empty text is settled here, so the result does not depend on how the decoder treats empty
    // input.
    if (text->get_ref<const std::string&>().empty()) return std::string();
    auto bytes = util::base64_decode(text->get_ref<const std::string&>());
    if (!bytes) return std::unexpected("data: " + bytes.error());
    return bytes;
  }
  if (!data.is_array()) return std::unexpected("data: " + util::invalid_type_text(data, "a sequence of bytes"));
  std::string out;
  out.reserve(data.size());
  for (const auto& b : data) {
    // The type is tested before the value, so 1.5 is refused and not cut to 1. -1 and 256 are
    // refused as well, and a number above INT64_MAX reads as negative and fails too; 200 becomes
    // the byte 0xC8.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return std::unexpected("data: " + util::invalid_type_text(b, "a byte"));
    out.push_back(static_cast<char>(b.get<std::int64_t>()));
  }
  return out;
}

std::expected<net::HttpHeaders, std::string> request_headers(const Json& headers) {
  net::HttpHeaders out;
  if (headers.is_null()) return out;
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      if (!value.is_string()) return std::unexpected("headers: " + util::invalid_type_text(value, "a string"));
      out.add(name, value.get<std::string>());
    }
    return out;
  }
  if (!headers.is_array()) return std::unexpected("headers: " + util::invalid_type_text(headers, "a sequence of pairs"));
  // Unlike an object, the array form can repeat a name, and both pairs then reach add.
  for (const auto& pair : headers) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return std::unexpected("headers: " + util::invalid_type_text(pair, "a pair of strings"));
    out.add(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

std::optional<std::int64_t> whole_number(const Json& v) {
  // Both integer kinds pass here as long as they fit, so 5 leaves at once. A value above INT64_MAX
  // reads as negative, falls to the next test and is capped: 2^63 gives 9223372036854775807.
  // Negative numbers and fractions give nullopt.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
  return std::nullopt;
}

// The request a page describes in `clientConfig`.
std::expected<std::shared_ptr<PendingFetch>, std::string> pending_fetch(const Json& config, const GrantedScopes& scopes) {
  if (!config.is_object()) return std::unexpected(util::invalid_type_text(config, "a map"));
  auto f = std::make_shared<PendingFetch>();
  const Json* url = util::find_member(config, "url");
  if (!url || !url->is_string()) return std::unexpected(std::string("missing field `url`"));
  f->scope = UrlScope::of(scopes);
  auto parsed = parse_url(url->get<std::string>());
  if (!parsed || !f->scope.admits(*parsed)) return std::unexpected(not_in_scope(url->get<std::string>()));
  // The parsed form is what was judged, and send requests its normalized text, so the address
  // fetched is the one admitted and not the page's raw spelling.
  f->url = std::move(*parsed);

  if (const Json* m = util::find_member(config, "method"); m && !m->is_null()) {
    if (!m->is_string() || m->get<std::string>().empty())
      return std::unexpected("method: " + util::invalid_type_text(*m, "a method name"));
    // follow compares the method with "HEAD" and "POST" in capitals, so a page's "post" must be
    // raised here to be rewritten correctly.
    f->request.method = upper(m->get<std::string>());
  }
  KESTRO_TRY(headers, request_headers(config.value("headers", Json(nullptr))));
  f->request.headers = std::move(headers);
  KESTRO_TRY(body, body_bytes(config.value("data", Json(nullptr))));
  f->request.body = std::move(body);

  if (const Json* r = util::find_member(config, "maxRedirections"); r && !r->is_null()) {
    auto n = whole_number(*r);
    if (!n) return std::unexpected("maxRedirections: " + util::invalid_type_text(*r, "a count"));
    // The cap comes before the narrowing cast: 5000000000 would not fit an int and becomes 1000. 0
    // turns following off, and the page then receives the redirect response itself.
    f->max_redirections = static_cast<int>(std::min<std::int64_t>(*n, 1000));
  }
  if (const Json* t = util::find_member(config, "connectTimeout"); t && !t->is_null()) {
    auto ms = whole_number(*t);
    if (!ms) return std::unexpected("connectTimeout: " + util::invalid_type_text(*t, "milliseconds"));
    f->request.connect_timeout = std::chrono::milliseconds(*ms);
  }
  // Our transfers always verify certificates and pick their proxy themselves.
  if (const Json* p = util::find_member(config, "proxy"); p && !p->is_null())
    return std::unexpected(std::string("proxy settings are not supported"));
  if (const Json* d = util::find_member(config, "danger"); d && !d->is_null()) {
    // A danger object with both flags false is accepted. If it is not an object, or a flag is not
    // a boolean, value throws, and guarded makes that the call's error.
    bool risky = d->value("acceptInvalidCerts", false) || d->value("acceptInvalidHostnames", false);
    if (risky) return std::unexpected(std::string("accepting invalid certificates or host names is not supported"));
  }
  // The client must not follow redirects itself, or a target would be contacted before send has
  // judged it against the scope.
  f->request.redirects = net::RedirectPolicy::none;
  return f;
}

// The scheme counts too, so a step from http to https on the same host is a change of origin and
// drops the credentials.
std::string origin_of(const ParsedUrl& u) { return u.scheme + "://" + u.host + ":" + u.port; }

// The next request of a redirect chain, the way browsers rewrite it.
void follow(net::HttpRequest& request, int status, const ParsedUrl& from, const ParsedUrl& to) {
  // 303 turns every method but HEAD into GET, 301 and 302 do so only for POST, and 307 and 308
  // change nothing. A POST answered with 302 goes on as a GET without a body, while a PUT answered
  // with 302 is sent again with its body.
  bool to_get = status == 303 ? request.method != "HEAD" : (status == 301 || status == 302) && request.method == "POST";
  auto drop = [&](std::initializer_list<std::string_view> names) {
    std::erase_if(request.headers.entries(), [&](const auto& h) {
      return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequal(h.first, n); });
    });
  };
  if (to_get) {
    request.method = "GET";
    request.body.clear();
    // These headers describe the body that was just cleared and would be false on the new GET.
    drop({"content-type", "content-length", "content-encoding", "content-language", "content-location"});
  }
  // The headers are removed from the request that the whole chain shares, so credentials dropped
  // on the way from one origin to a second stay dropped if a later redirect leads back to the
  // first.
  if (origin_of(from) != origin_of(to)) drop({"authorization", "cookie", "proxy-authorization"});
  request.url = to.normalized;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Json head_json(const net::ResponseHead& head, const std::string& url, std::uint32_t body_rid) {
  Json headers = Json::array();
  for (const auto& [name, value] : head.headers.entries()) headers.push_back(Json::array({name, value}));
  return {{"status", head.status},
          {"statusText", std::string(net::reason_phrase(head.status).value_or(""))},
          {"url", url},
          {"headers", std::move(headers)},
          {"rid", body_rid}};
}

// The parameters are taken by value because the coroutine goes on after the handler that spawned
// it has returned; references to the handler's locals would dangle after a suspension.
asio::awaitable<void> send(std::shared_ptr<HttpState> state, std::shared_ptr<PendingFetch> f, std::string label,
                           std::uint32_t rid, Responder responder) {
  net::HttpRequest request = f->request;
  request.url = f->url.normalized;
  ParsedUrl at = f->url;
  int redirects_left = f->max_redirections;
  auto fail = [&](const std::string& text) {
    state->requests.take(label, rid);
    responder.reject(text);
  };
  for (;;) {
    auto opened = co_await state->client.open(request);
    // A cancelled request has been answered already; dropping the stream ends its transfer.
    if (f->is_cancelled()) co_return;
    if (!opened) {
      fail(opened.error().text);
      co_return;
    }

    const int status = opened->status();
    auto location = opened->headers().get("Location");
    // A redirect status without a Location, or with following turned off, is no error: it falls
    // through and is delivered as the final response.
    if (is_redirect(status) && location && f->max_redirections > 0) {
      // With a limit of 2 the counter reads 2, 1, 0 at this test: two redirects are followed and
      // the third fails.
      if (redirects_left-- == 0) {
        fail("too many redirects (at most " + std::to_string(f->max_redirections) + ")");
        co_return;
      }
      // A Location may be relative, so it is resolved against the address of the current hop and
      // not that of the first request.
      auto target = resolve_url(at.normalized, *location);
      if (!target) {
        fail(not_in_scope(std::string(*location)));
        co_return;
      }
      auto next = parse_url(*target);
      if (!next || !f->scope.admits(*next)) {
        fail(not_in_scope(*target));
        co_return;
      }
      // follow needs the old address to compare origins, so at moves on only after it. The
      // continue then drops this response, body and all, before the next open.
      follow(request, status, at, *next);
      at = std::move(*next);
      continue;
    }

    // Cancelled, or its page went, while the head came: nobody reads the body.
    if (!state->requests.take(label, rid)) co_return;
    // The head is copied out before the stream is moved into ResponseBody, as opened must not be
    // read after that.
    auto head = opened->head();
    auto body = std::make_shared<ResponseBody>(std::move(*opened));
    // The body enters the table before the answer goes out, because the page may read it as soon
    // as it learns the id. If resolve returns false, the entry is taken out again so that it does
    // not stay there without a reader.
    auto body_rid = state->bodies.add(label, body);
    if (!responder.resolve(head_json(head, at.normalized, body_rid))) state->bodies.take(label, body_rid);
    co_return;
  }
}

asio::awaitable<void> read_piece(std::shared_ptr<HttpState> state, std::shared_ptr<ResponseBody> body,
                                 std::string label, std::uint32_t rid, Responder responder) {
  auto piece = co_await body->stream.next();
  // Cleared before answering: the page may ask for the next piece as soon as it has this one, and
  // would be refused if the flag were still set.
  body->reading = false;
  // The result has two layers: no outer value means that the transfer failed, an empty inner one
  // that the body has ended. In both cases the id is released, and a further read of it is refused
  // as invalid.
  if (!piece) {
    state->bodies.take(label, rid);
    responder.reject(piece.error().text);
  } else if (!*piece) {
    state->bodies.take(label, rid);
    responder.resolve(Json::array({1}));
  } else {
    (*piece)->push_back('\0');
    // The last number tells the page what it got: the piece "Hi" arrives as [72,105,0] and the end
    // as [1].
    responder.resolve(bytes_to_json(**piece));
  }
}

}  // namespace

void register_http_facility(App& app) {
  auto state = std::make_shared<HttpState>(app.runtime());

  add_sync(app, "http", "fetch", [state](FacilityCall& call) -> Result {
    KESTRO_TRY(config, call.args.any("clientConfig"));
    auto f = pending_fetch(config, call.scopes);
    if (!f) {
      if (f.error().starts_with("url not allowed")) return std::unexpected(f.error());
      return std::unexpected(call.args.invalid("clientConfig", f.error()));
    }
    return Json(state->requests.add(call.label, *f));
  });

  app.facilities().add(facility_key("http", "fetch_send"), [state](FacilityCall& call) {
    auto rid = resource_id(call.args);
    if (!rid) {
      call.responder.reject(rid.error());
      return;
    }
    auto f = state->requests.get(call.label, *rid);
    if (!f) {
      call.responder.reject(invalid_resource_id(*rid));
      return;
    }
    {
      // The test and the assignment share one lock, so of two racing calls for the same id only
      // one starts a transfer. sending is never cleared, which limits a request to a single send.
      std::lock_guard lk(f->mutex);
      if (f->sending) {
      call.responder.reject("request " + std::to_string(*rid) + " was sent already");
      return;
    }
      f->sending = call.responder;
    }
    call.app.runtime().spawn(send(state, f, call.label, *rid, call.responder));
  });

  add_sync(app, "http", "fetch_cancel", [state](FacilityCall& call) -> Result {
    KESTRO_TRY(rid, resource_id(call.args));
    // Cancelling what has already ended (or never was) leaves nothing to do.
    if (auto f = state->requests.take(call.label, rid)) f->cancel();
    return Json(nullptr);
  });

  app.facilities().add(facility_key("http", "fetch_read_body"), [state](FacilityCall& call) {
    auto rid = resource_id(call.args);
    if (!rid) {
      call.responder.reject(rid.error());
      return;
    }
    auto body = state->bodies.get(call.label, *rid);
    if (!body) {
      call.responder.reject(invalid_resource_id(*rid));
      return;
    }
    // exchange sets the flag and returns its old value in one step, so two calls cannot both find
    // the body free and wait on the same stream.
    if (body->reading.exchange(true)) {
      call.responder.reject("the body is being read already");
      return;
    }
    call.app.runtime().spawn(read_piece(state, body, call.label, *rid, call.responder));
  });

  add_sync(app, "http", "fetch_cancel_body", [state](FacilityCall& call) -> Result {
    KESTRO_TRY(rid, resource_id(call.args));
    // A read in progress holds its own shared pointer, so the body outlives its table entry until
    // that read is done.
    if (auto body = state->bodies.take(call.label, rid)) body->stream.cancel();
    return Json(nullptr);
  });

  // A page that goes without reading its bodies to the end would otherwise
  // keep their transfers paused, and their connections open, for good.
  app.on_page_gone([state](const std::string& label) {
    // take_all releases the table's lock before it returns, so the cancels run outside it and may
    // answer without blocking other calls on the table.
    for (const auto& f : state->requests.take_all(label)) f->cancel();
    for (const auto& body : state->bodies.take_all(label)) body->stream.cancel();
  });
}

}  // namespace kestro::shell::facilities
