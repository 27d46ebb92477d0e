// A stand-in for the agent service executable (built as `kestro.exe`). It
// answers the three command lines the application runs:
//
//   kestro.exe init --defaults --accept-security   (reads its answers from stdin)
//   kestro.exe env set NAME VALUE
//   kestro.exe app --host 127.0.0.1 --port N       (serves HTTP until ended)
//
// Every run appends one JSON line {"pid", "argv", "env", "stdin"} to the file
// named by FAKE_ZODUZ_RECORD. The app run serves GET /, the page API under
// /api (models, channels, chats, cron tasks, skills, the console chat event
// stream, the conversation stream; errors as {"detail"}; the CORS answers for
// the origins in ZODUZ_CORS_ORIGINS) and its control API under /__fake
// (README.md), and appends {"chat": body} lines for each console chat.
//
// Told through the environment:
//   FAKE_ZODUZ_INIT_EXIT=n        exit code of init (default 0)
//   FAKE_ZODUZ_INIT_DELAY_MS=n    init works this long before it exits
//   FAKE_ZODUZ_INIT_HOLD=path     init waits until this file exists (a test
//                                 holds the start-up where it needs it)
//   FAKE_ZODUZ_NO_MARKER=1        init leaves no .kestro/config.json behind
//   FAKE_ZODUZ_INIT_LINGER=path   init leaves a helper behind that keeps its
//                                 output streams open until this file exists
//                                 (or the application has gone)
//   FAKE_ZODUZ_ENV_SET_EXIT=n     exit code of env set (default 0)
//   FAKE_ZODUZ_ENV_SET_HANG=1     env set never exits
//   FAKE_ZODUZ_BAD_UTF8=1         every run also prints lines that are not UTF-8
//   FAKE_ZODUZ_CHATTY=n           every run prints n lines on stdout and on stderr
//   FAKE_ZODUZ_APP_MODE=serve|silent|exit   silent: listens, never answers;
//                                 exit: ends at once with FAKE_ZODUZ_APP_EXIT
//   FAKE_ZODUZ_503_COUNT=n        the first n GET / answer 503
//   FAKE_ZODUZ_ROOT_STATUS=n      status of GET / once the 503s are over (default 200)
//   FAKE_ZODUZ_CHAT_PAUSE_MS=n    pause between the chat stream's events (default 200)
//   FAKE_ZODUZ_APP_LAUNCHER=exit|stay   the app run is a launcher that starts
//                                 the service (this program again, same
//                                 arguments); exit: waits until it listens,
//                                 then exits 0 (exit 1 when it never did);
//                                 stay: starts it through a double fork, so
//                                 that it is no descendant of the launcher,
//                                 and stays until the service ends
//
// The app run ends by itself when the process that started it goes away, so
// a test that dies leaves no service behind; a launcher's service watches the
// process that started the launcher instead.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_site.hpp"
#include "util/crypto.hpp"
#include "util/uuid.hpp"
#include "net/replies.hpp"
#include "util/utf8.hpp"

// POSIX leaves this declaration to the program. environment_object() and run_launcher() walk the
// array up to its null pointer.
extern char** environ;

namespace {

using kestro::asio::awaitable;
namespace net = kestro::net;
namespace asio = kestro::asio;

// A variable that is set but empty gives the empty text, not the fallback; env_number() treats the
// same case as unset.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  // Only a missing or empty variable gives the fallback. Text that does not start with a number
  // gives 0, and "12x" gives 12.
  if (!v || !*v) return fallback;
  return std::strtol(v, nullptr, 10);
}

void append_record(const nlohmann::json& record) {
  const char* path = std::getenv("FAKE_ZODUZ_RECORD");
  if (!path || !*path) return;
  // The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler would
  // throw. Without an indent the dump holds no line break, which keeps it to one record per line.
  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // O_APPEND places each write at the current end of the file, so runs that overlap as separate
  // processes do not overwrite each other's lines. The whole line goes out in one write() for the
  // same reason.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

nlohmann::json environment_object() {
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Split at the first '=' only, so "A=b=c" gives the name "A" and the value "b=c". An entry
    // without '=' is left out.
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = kestro::util::lossy_utf8(entry.substr(eq + 1));
  }
  return env;
}

// Returns when the writer closes its end, so a caller that keeps init's stdin open keeps init
// waiting here. A read error ends the input as well, with what has arrived so far.
std::string read_all_stdin() {
  std::string input;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  return input;
}

// The output a run prints besides its own lines.
void print_extras(const std::string& what) {
  // The broken bytes stand between valid lines, which shows whether a reader goes on after them.
  // 0xff never occurs in UTF-8, \xc3 needs a continuation byte where '(' follows, and \xe2\x82 is
  // a three-byte character without its last byte.
  if (env_number("FAKE_ZODUZ_BAD_UTF8", 0) == 1) {
    std::cout << what << " before\n" << "\xff\xfe broken \xc3(\n" << what << " after\n" << std::flush;
    std::cerr << what << " error \xe2\x82 cut\n" << std::flush;
  }
  // Each line is longer than 80 characters, so n = 1000 puts more than 80 kB on each stream. That
  // exceeds the default 64 kB of a Linux pipe: a caller that drains only one of two pipes leaves
  // the run blocked on the other.
  const long chatty = env_number("FAKE_ZODUZ_CHATTY", 0);
  const std::string filler(80, 'x');
  for (long i = 0; i < chatty; ++i) {
    std::cout << what << " out " << i << ' ' << filler << '\n';
    std::cerr << what << " err " << i << ' ' << filler << '\n';
  }
  std::cout << std::flush;
  std::cerr << std::flush;
}

// Returns once `file` exists (at once for no file). A held init whose
// application went away ends with it instead of waiting on.
void wait_for_release(const std::string& file) {
  if (file.empty()) return;
  // Remembered up front, because a process whose parent ends is handed to another one; a changed
  // getppid() is how the loop notices that the application has gone.
  const pid_t parent = ::getppid();
  std::error_code ec;
  // With the error_code overload a failed check counts as "not there yet" and the wait goes on,
  // where the other overload would throw.
  while (!std::filesystem::exists(file, ec)) {
    if (::getppid() != parent) std::_Exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A helper that init leaves running, as a daemon it starts would: it
// inherits init's output streams and holds them after init has exited.
void leave_lingering_helper(const std::string& release) {
  if (release.empty()) return;
  // Read before the fork: inside the helper getppid() would name init, which exits soon, while the
  // helper has to follow the application.
  const pid_t application = ::getppid();
  const pid_t helper = ::fork();
  // Init itself returns here, and so does a failed fork (-1), which simply leaves no helper. Only
  // the child, which sees 0, goes on to the loop.
  if (helper != 0) return;
  std::error_code ec;
  // Signal 0 delivers nothing and only tests whether the process exists.
  while (!std::filesystem::exists(release, ec) && ::kill(application, 0) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The helper is a copy of init, so it must not return into run_init(); _Exit also skips init's
  // exit handlers and stream flushes.
  std::_Exit(0);
}

// The output comes before the delay and the hold, so a caller can read it while init is still at
// work. The marker comes after both waits, so it cannot appear while a test still holds init.
int run_init() {
  leave_lingering_helper(env_or("FAKE_ZODUZ_INIT_LINGER", ""));
  std::cout << "initialising with defaults\n" << std::flush;
  std::cerr << "init: no terminal, using defaults\n" << std::flush;
  print_extras("init");
  const long delay = env_number("FAKE_ZODUZ_INIT_DELAY_MS", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  wait_for_release(env_or("FAKE_ZODUZ_INIT_HOLD", ""));
  const long code = env_number("FAKE_ZODUZ_INIT_EXIT", 0);
  // A failing exit code leaves no marker either, with or without FAKE_ZODUZ_NO_MARKER.
  if (code == 0 && env_number("FAKE_ZODUZ_NO_MARKER", 0) != 1) {
    // USERPROFILE wins over HOME. When it is set but empty, env_or() does not move on to HOME and
    // no marker is written.
    std::string profile = env_or("USERPROFILE", env_or("HOME", ""));
    if (!profile.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(profile) / ".kestro", ec);
      // O_TRUNC replaces a configuration left by an earlier run with an empty object.
      int fd = ::open((std::filesystem::path(profile) / ".kestro" / "config.json").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, "{}\n", 3);
        ::close(fd);
      }
    }
  }
  return static_cast<int>(code);
}

// The value is not passed in; it shows only in the argv of the record. main() appends that record
// before calling this, so a run that hangs here has been recorded too.
int run_env_set(const std::string& name) {
  std::cout << "  stored " << name << "  \n\n" << std::flush;
  print_extras("env set " + name);
  if (env_number("FAKE_ZODUZ_ENV_SET_HANG", 0) == 1)
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  return static_cast<int>(env_number("FAKE_ZODUZ_ENV_SET_EXIT", 0));
}

// Ends this process once the one that started it has gone (for a launcher's
// service: the one that started the launcher).
void watch_parent() {
  // run_launcher() sets this variable for the service it starts. The service cannot go by its own
  // parent, which is the launcher or, after the double fork, neither the launcher nor the
  // application.
  if (const long watched = env_number("FAKE_ZODUZ_WATCH_PID", 0); watched > 0) {
    // A pidfd stands for the process itself, so it works for a process that is no child of this
    // one and is not misled when the number is used again.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(watched), 0));
    // When no descriptor can be had, for instance because the process has already ended, the run
    // ends as if it had just seen that happen.
    if (pidfd < 0) std::_Exit(0);
    std::thread([pidfd] {
      pollfd p{pidfd, POLLIN, 0};
      // A pidfd becomes readable when its process ends. There is no time limit, and a wait
      // interrupted by a signal starts over.
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      // _Exit, because exit() would destroy static objects while the other threads still run.
      std::_Exit(0);
    }).detach();
    return;
  }
  // Without a launcher the parent is the process to watch. Looking every 200 ms means the service
  // may outlive it by about that long.
  const pid_t parent = ::getppid();
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (::getppid() != parent) std::_Exit(0);
    }
  }).detach();
}

// Listens and never accepts: connections queue in the backlog, and every
// request waits for an answer that never comes.
int run_silent(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Bound to the loopback address whatever --host says. Address and port are both stored in
  // network byte order.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    std::cerr << "bind failed\n";
    return 1;
  }
  // Printed after listen() has succeeded, so a caller that waits for this line can connect at
  // once: the kernel completes connections without an accept().
  std::cout << "kestro app listening (silent) on 127.0.0.1:" << port << "\n" << std::flush;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

using Json = nlohmann::json;
using net::http::status;
using net::http::verb;

std::string method_text(verb method) { return std::string(net::to_std_view(net::http::to_string(method))); }

net::Response json_answer(status code, const Json& value) { return net::json_reply(code, value); }
net::Response detail(status code, const std::string& text) { return json_answer(code, Json{{"detail", text}}); }

// One console chat turn as the agent service streams it: a reasoning message
// and a reply message, each announced and then filled by text increments;
// the reply message, once completed, comes again whole with its content
// parts. Readers that follow the increments (the office view, the home chat)
// and readers that take whole contents (the channel relay) both get the
// reply once, and neither gets the reasoning.
std::vector<std::string> default_turn(const std::string& question) {
  // One server-sent event: a "data:" line closed by an empty line. dump() without an indent keeps
  // the JSON on one line, since a line break inside it would end the data line. It throws on
  // invalid UTF-8, so texts taken from a request go through lossy_utf8 first.
  auto event = [](const Json& value) { return "data: " + value.dump() + "\n\n"; };
  std::vector<std::string> pieces{"data: {\"type\":\"start\"}\n\n"};
  pieces.push_back(event({{"object", "message"}, {"type", "reasoning"}, {"id", "msg_r"}, {"role", "assistant"}, {"status", "in_progress"}}));
  pieces.push_back(event({{"object", "content"}, {"type", "text"}, {"delta", true}, {"msg_id", "msg_r"}, {"text", "思考中…"}}));
  pieces.push_back(event({{"object", "message"}, {"type", "reasoning"}, {"id", "msg_r"}, {"role", "assistant"}, {"status", "completed"}}));
  pieces.push_back(event({{"object", "message"}, {"type", "message"}, {"id", "msg_a"}, {"role", "assistant"}, {"status", "in_progress"}}));
  std::string reply;
  // The empty entry stands for the start of the question. For "hi" the increments are "正在", "处理："
  // and "hi", and `reply` grows to "正在处理：hi", the text the completed message repeats.
  for (const char* part : {"正在", "处理：", ""}) {
    std::string text = *part ? part : kestro::util::lossy_utf8(kestro::util::utf8_prefix(question, 60));
    reply += text;
    pieces.push_back(event({{"object", "content"}, {"type", "text"}, {"delta", true}, {"msg_id", "msg_a"}, {"text", text}}));
  }
  pieces.push_back(event({{"object", "message"},
                          {"type", "message"},
                          {"id", "msg_a"},
                          {"role", "assistant"},
                          {"status", "completed"},
                          {"content", Json::array({{{"object", "content"}, {"type", "text"}, {"msg_id", "msg_a"}, {"text", reply}}})}}));
  pieces.push_back("data: {\"type\":\"done\"}\n\n");
  // This last piece is not JSON, so a reader has to recognise the text before it parses.
  pieces.push_back("data: [DONE]\n\n");
  return pieces;
}

std::string last_user_text(const Json& body) {
  // Only the last entry of "input" counts, and in it the first part of type "text". With the parts
  // [image, text "b"] the result is "b". A missing, empty or non-array "input" falls back to
  // "message".
  const Json* input = body.contains("input") ? &body["input"] : nullptr;
  if (!input || !input->is_array() || input->empty()) return body.value("message", std::string());
  const Json& content = input->back().value("content", Json::array());
  // Content given as a plain string has no object parts, so the loop finds nothing and the result
  // is empty.
  for (const auto& part : content)
    if (part.is_object() && part.value("type", "") == "text") return part.value("text", "");
  return "";
}

std::vector<std::string> origins_from_env() {
  std::vector<std::string> origins;
  std::string list = env_or("ZODUZ_CORS_ORIGINS", "");
  std::size_t start = 0;
  while (start < list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    // Empty entries are dropped and nothing is trimmed: "a,,b," gives "a" and "b", while "a, b"
    // gives "a" and " b".
    if (comma > start) origins.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return origins;
}

// `hold`: after the first piece the stream waits until that file exists, so a
// check can look at a turn that is still streaming for as long as it needs.
net::Response stream_of(std::vector<std::string> pieces, std::chrono::milliseconds pause, std::shared_ptr<Json> log,
                        std::string hold = "") {
  net::Response r;
  r.headers.set(net::http::field::content_type, "text/event-stream");
  r.headers.set(net::http::field::cache_control, "no-cache");
  // The coroutine reads the captures through the lambda object, so r.stream has to stay alive
  // until the stream has ended. `log` is the request's entry in PageApi, which gets its totals
  // only after the loop.
  r.stream = [pieces = std::move(pieces), pause, log, hold](net::StreamWriter& writer) -> awaitable<std::expected<void, std::string>> {
    std::size_t sent = 0;
    for (const auto& piece : pieces) {
      // Leaves the loop and not the coroutine, so the totals are still logged when the client has
      // gone. `sent` counts only pieces whose write succeeded.
      if (!co_await writer.write(piece)) break;
      ++sent;
      std::error_code ec;
      // Holds only after the first piece. The check on the client lets the stream end when the
      // reader leaves and the file never appears.
      while (sent == 1 && !hold.empty() && !std::filesystem::exists(hold, ec) && !writer.client_gone())
        co_await kestro::fakes::pause_for(std::chrono::milliseconds(20));
      // No pause follows the last piece: 5 pieces at 200 ms take 4 pauses, about 800 ms.
      if (sent < pieces.size()) co_await kestro::fakes::pause_for(pause);
    }
    (*log)["pieces_sent"] = sent;
    (*log)["client_gone"] = writer.client_gone();
    co_return std::expected<void, std::string>{};
  };
  return r;
}

// The agent service's page API, kept in memory. Runs on the site's one thread.
class PageApi {
 public:
  PageApi() : origins_(origins_from_env()) {
    providers_ = Json::array({
        {{"id", "kestro"}, {"name", "Kestro"}, {"models", Json::array({{{"id", "kestro"}, {"name", "kestro"}}})},
         {"extra_models", Json::array()}, {"base_url", ""}, {"api_key", ""}, {"chat_model", "OpenAIChatModel"}},
        {{"id", "openai"}, {"name", "OpenAI"}, {"models", Json::array({{{"id", "gpt-4o"}, {"name", "GPT-4o"}}})},
         {"extra_models", Json::array()}, {"base_url", ""}, {"api_key", ""}, {"chat_model", "OpenAIChatModel"}},
    });
    // Both empty: no model is active until PUT /api/models/active or the control route "settings"
    // names one.
    active_ = {{"provider_id", ""}, {"model", ""}};
    channels_ = {{"console", {{"enabled", true}, {"bot_prefix", ""}}},
                 {"dingtalk", {{"enabled", false}, {"client_id", ""}, {"client_secret", ""}}},
                 {"feishu", {{"enabled", false}, {"app_id", ""}, {"app_secret", ""}}},
                 {"weixin_bot", {{"enabled", false}, {"logged_in", false}}}};
    skills_ = Json::array({{{"name", "safety-executor"}, {"enabled", true}, {"content", "---\nname: safety-executor\n---\n"}}});
  }

  // The order of the checks decides what is logged. Control calls, paths outside /api/ and
  // preflights return before an entry is made, so the request list holds only the other calls
  // under /api/.
  awaitable<net::Response> serve(net::Request request) {
    const std::string origin = std::string(request.header("Origin").value_or(""));
    if (request.path.starts_with("/__fake/")) co_return control(request);
    if (!request.path.starts_with("/api/")) co_return net::text_reply(status::not_found, "Not Found");
    // The origin must equal a listed one exactly, scheme and port included. A request without an
    // Origin header never counts as allowed.
    const bool allowed = !origin.empty() && std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
    // A preflight is an OPTIONS request that carries this header. Any other OPTIONS request goes
    // on to answer() like a normal call.
    if (request.method == verb::options && request.header("Access-Control-Request-Method")) {
      if (!allowed) co_return net::text_reply(status::bad_request, "Disallowed CORS origin");
      net::Response preflight;
      // The answer depends on who asks, so a cache must keep it apart by Origin.
      preflight.headers.set("Vary", "Origin");
      preflight.headers.set("Access-Control-Allow-Origin", origin);
      preflight.headers.set("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
      // Repeats the headers the browser asked for, so a page may send any of them, x-agent-id
      // included.
      preflight.headers.set("Access-Control-Allow-Headers",
                            std::string(request.header("Access-Control-Request-Headers").value_or("content-type")));
      preflight.headers.set("Access-Control-Max-Age", "600");
      co_return preflight;
    }
    // Shared, because a streamed answer adds "pieces_sent" and "client_gone" to it long after this
    // call has returned.
    auto entry = std::make_shared<Json>(Json{{"method", method_text(request.method)}, {"path", request.path},
                                             {"query", request.query}, {"body", kestro::util::lossy_utf8(request.body)},
                                             {"origin", origin},
                                             {"agent_id", std::string(request.header("x-agent-id").value_or(""))}});
    net::Response response = answer(request, entry);
    requests_.push_back(entry);
    // A request from an origin that is not listed is still answered and logged; it only lacks
    // these headers, and so the browser keeps the answer from the page.
    if (allowed) {
      response.headers.set("Vary", "Origin");
      response.headers.set("Access-Control-Allow-Origin", origin);
    }
    co_return response;
  }

 private:
  net::Response answer(const net::Request& request, const std::shared_ptr<Json>& entry) {
    const std::string method = method_text(request.method);
    // Scripts come before the built-in routes, so a scripted path hides the real route and leaves
    // its state untouched. The first match in the order added wins; a script without "method" fits
    // every method.
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if ((*it)["path"] != request.path || ((*it).contains("method") && (*it)["method"] != method)) continue;
      // A copy, because the erase below destroys the element while its fields are still needed.
      Json script = *it;
      // With "times" 2 the first request leaves 1 and the second leaves 0 and removes the script;
      // the third reaches the next matching script or the real route. Without "times", or with 0
      // or less, a script never runs out.
      if (script.value("times", -1) > 0) {
        (*it)["times"] = script.value("times", -1) - 1;
        if ((*it)["times"] == 0) scripts_.erase(it);
      }
      const auto code = static_cast<status>(script.value("status", 200));
      // Sends the text as it stands, so a test can answer with something that is not JSON. "raw"
      // wins over "body".
      if (script.contains("raw")) {
        auto r = net::text_reply(code, script.value("raw", ""));
        r.headers.set("Content-Type", script.value("content_type", std::string("text/plain; charset=utf-8")));
        return r;
      }
      // A 204 answer carries no body, so a "body" in the script is ignored here.
      if (code == status::no_content) {
        net::Response r;
        r.status = code;
        return r;
      }
      return json_answer(code, script.value("body", Json(nullptr)));
    }

    Json body;
    const bool has_body = !request.body.empty();
    if (has_body) {
      // The last argument turns exceptions off: broken JSON gives a discarded value, which becomes
      // the 400 below. An empty request body is not parsed and leaves `body` null.
      body = Json::parse(request.body, nullptr, false);
      if (body.is_discarded()) return detail(status::bad_request, "Invalid JSON body");
    }
    std::vector<std::string> p;
    // On a match `p` holds what the "{}" segments took: "/api/models/openai/config" against
    // "/api/models/{}/config" gives p[0] = "openai". Each route has to read `p` before another
    // pattern is tried.
    auto is = [&](verb m, const char* pattern) { return request.method == m && kestro::fakes::match_path(pattern, request.path, p); };

    if (is(verb::get, "/api/models")) return json_answer(status::ok, providers_);
    if (is(verb::get, "/api/models/active")) return json_answer(status::ok, Json{{"active_llm", active_}});
    if (is(verb::put, "/api/models/active")) {
      Json* provider = find_by(providers_, "id", body.value("provider_id", ""));
      if (!provider) return detail(status::not_found, "Provider '" + body.value("provider_id", "") + "' not found");
      const std::string model = body.value("model", "");
      // The model may be one of the provider's own or one added through /models. A refusal leaves
      // the active model as it was.
      if (!find_by((*provider)["models"], "id", model) && !find_by((*provider)["extra_models"], "id", model))
        return detail(status::bad_request, "Model '" + model + "' not found in provider '" + (*provider)["id"].get<std::string>() + "'");
      active_ = {{"provider_id", (*provider)["id"]}, {"model", model}};
      return json_answer(status::ok, Json{{"active_llm", active_}});
    }
    if (is(verb::post, "/api/models/custom-providers")) {
      const std::string id = body.value("id", "");
      if (id.empty()) return detail(status::unprocessable_entity, "id is required");
      if (find_by(providers_, "id", id)) return detail(status::bad_request, "Provider '" + id + "' already exists");
      // The request names the address "default_base_url", but it is stored as "base_url", the key
      // the config route changes. The API key starts empty and is set through that route too.
      Json provider{{"id", id}, {"name", body.value("name", id)}, {"models", body.value("models", Json::array())},
                    {"extra_models", Json::array()}, {"base_url", body.value("default_base_url", "")}, {"api_key", ""},
                    {"chat_model", body.value("chat_model", "OpenAIChatModel")}, {"is_custom", true}};
      providers_.push_back(provider);
      return json_answer(status::ok, provider);
    }
    if (is(verb::put, "/api/models/{}/config")) {
      Json* provider = find_by(providers_, "id", p[0]);
      if (!provider) return detail(status::not_found, "Provider '" + p[0] + "' not found");
      // Only these three keys are taken over; a key missing from the body keeps its value, and
      // other keys are ignored.
      for (const char* key : {"base_url", "api_key", "chat_model"})
        if (body.contains(key)) (*provider)[key] = body[key];
      return json_answer(status::ok, *provider);
    }
    if (is(verb::post, "/api/models/{}/models")) {
      Json* provider = find_by(providers_, "id", p[0]);
      if (!provider) return detail(status::not_found, "Provider '" + p[0] + "' not found");
      const std::string id = body.value("id", "");
      if (find_by((*provider)["models"], "id", id) || find_by((*provider)["extra_models"], "id", id))
        return detail(status::bad_request, "Model '" + id + "' already exists");
      (*provider)["extra_models"].push_back({{"id", id}, {"name", body.value("name", id)}});
      return json_answer(status::ok, *provider);
    }
    if (is(verb::get, "/api/config/channels")) return json_answer(status::ok, channels_);
    // Every call makes a new text ending in 12 hex digits (6 random bytes). The status stays
    // "wait", so this route never reports a finished login.
    if (is(verb::get, "/api/agents/default/config/channels/weixin_bot/qr"))
      // A login text that is no image address: the page draws it as a code.
      return json_answer(status::ok, Json{{"qrcode_url", "weixin-login:fake-" + kestro::util::to_hex(kestro::util::random_bytes(6))},
                                          {"status", "wait"},
                                          {"logged_in", false}});
    if (is(verb::get, "/api/config/channels/{}")) {
      if (!channels_.contains(p[0])) return detail(status::not_found, "Channel '" + p[0] + "' not found");
      return json_answer(status::ok, channels_[p[0]]);
    }
    if (is(verb::put, "/api/config/channels/{}")) {
      if (!body.is_object()) return detail(status::unprocessable_entity, "the channel configuration must be an object");
      // Replaces the whole configuration, so a field missing from the body is gone. A channel not
      // known before is created, although GET answers 404 for it until then.
      channels_[p[0]] = body;
      return json_answer(status::ok, body);
    }
    if (is(verb::get, "/api/chats")) {
      // Each listing counts down while a chat is waiting. With reveal_after 2 the first listing
      // goes from 2 to 1 and does not show it, and the second reaches 0 and does. The null test
      // comes first, so listings without a waiting chat do not count.
      if (!reveal_.is_null() && --reveal_after_ <= 0) {
        chats_.push_back(reveal_);
        reveal_ = nullptr;
      }
      const std::string user = kestro::fakes::query_value(request.query, "user_id");
      const std::string channel = kestro::fakes::query_value(request.query, "channel");
      Json list = Json::array();
      // A filter that is missing or empty in the query lets every chat through; when both are
      // given, both must fit.
      for (const auto& chat : chats_)
        if ((user.empty() || chat.value("user_id", "") == user) && (channel.empty() || chat.value("channel", "") == channel))
          list.push_back(chat);
      return json_answer(status::ok, list);
    }
    if (is(verb::post, "/api/chats")) {
      if (!body.is_object()) return detail(status::unprocessable_entity, "the chat must be an object");
      // An id sent by the client is kept but must be new; a missing or empty one is replaced by a
      // generated one.
      if (body.value("id", "").empty()) body["id"] = kestro::util::uuid_v4();
      if (find_by(chats_, "id", body["id"].get<std::string>())) return detail(status::bad_request, "Chat already exists");
      chats_.push_back(body);
      return json_answer(status::ok, body);
    }
    if (is(verb::get, "/api/chats/{}") || is(verb::put, "/api/chats/{}") || is(verb::delete_, "/api/chats/{}")) {
      Json* chat = find_by(chats_, "id", p[0]);
      if (!chat) return detail(status::not_found, "Chat not found");
      if (request.method == verb::get) return json_answer(status::ok, *chat);
      if (request.method == verb::put) {
        // Merges at the top level only: keys missing from the body stay, while a nested value such
        // as "meta" is replaced whole.
        for (auto& [key, value] : body.items()) (*chat)[key] = value;
        return json_answer(status::ok, *chat);
      }
      erase_by(chats_, "id", p[0]);
      return json_answer(status::ok, Json{{"deleted", true}});
    }
    if (is(verb::get, "/api/cron/tasks")) return json_answer(status::ok, tasks_);
    if (is(verb::post, "/api/cron/tasks")) {
      if (!body.is_object()) return detail(status::unprocessable_entity, "the task must be an object");
      // "state" belongs to the service. With strict_cron on, a client that sends back a task just
      // as it was listed is refused, so it has to drop this field first.
      if (strict_cron_ && body.contains("state")) return detail(status::unprocessable_entity, "state: extra fields not permitted");
      Json task = body;
      // Generated ids run "task-1", "task-2" and so on. The counter does not go back after a
      // delete or a "reset".
      if (task.value("id", "").empty()) task["id"] = "task-" + std::to_string(next_task_++);
      // Overwrites a "state" that came through with strict_cron off: a new task has not run yet.
      task["state"] = {{"last_run", nullptr}, {"next_run", nullptr}, {"last_status", nullptr}};
      tasks_.push_back(task);
      return json_answer(status::ok, task);
    }
    if (is(verb::put, "/api/cron/tasks/{}")) {
      Json* task = find_by(tasks_, "id", p[0]);
      if (!task) return detail(status::not_found, "Task '" + p[0] + "' not found");
      if (!body.is_object()) return detail(status::unprocessable_entity, "the task must be an object");
      // Stricter than creating: the id is already in the path, so it may not be in the body
      // either.
      for (const char* key : {"id", "state"})
        if (strict_cron_ && body.contains(key)) return detail(status::unprocessable_entity, std::string(key) + ": extra fields not permitted");
      // Saved before the body replaces the whole task, then put back together with the id from the
      // path. Other fields missing from the body are lost.
      Json state = (*task)["state"];
      *task = body;
      (*task)["id"] = p[0];
      (*task)["state"] = state;
      return json_answer(status::ok, *task);
    }
    if (is(verb::delete_, "/api/cron/tasks/{}")) {
      if (!erase_by(tasks_, "id", p[0])) return detail(status::not_found, "Task '" + p[0] + "' not found");
      return json_answer(status::ok, Json{{"deleted", true}});
    }
    // The run route lies under "jobs", not "tasks". It only confirms the start; the task's state
    // does not change.
    if (is(verb::post, "/api/cron/jobs/{}/run")) {
      if (!find_by(tasks_, "id", p[0])) return detail(status::not_found, "Task '" + p[0] + "' not found");
      return json_answer(status::ok, Json{{"started", true}, {"id", p[0]}});
    }
    if (is(verb::get, "/api/skills")) return json_answer(status::ok, skills_);
    if (is(verb::post, "/api/skills")) {
      // A body that is not an object gives an empty name, and so the same 422 as a missing one.
      const std::string name = body.is_object() ? body.value("name", "") : "";
      if (name.empty()) return detail(status::unprocessable_entity, "name is required");
      // As the service does: a name that exists is refused, a rewrite deletes first.
      if (find_by(skills_, "name", name)) return detail(status::conflict, "Skill '" + name + "' already exists");
      skills_.push_back({{"name", name}, {"enabled", true}, {"content", body.value("content", "")}});
      return json_answer(status::ok, Json{{"created", true}, {"name", name}});
    }
    if (is(verb::post, "/api/skills/hub/install")) {
      std::string url = body.is_object() ? body.value("bundle_url", "") : "";
      if (url.empty()) return detail(status::unprocessable_entity, "bundle_url is required");
      // The name is the last path segment without query, fragment or ".zip":
      // ".../pdf-tools.zip?x=1" becomes "pdf-tools.zip?x=1", "pdf-tools.zip" and then "pdf-tools".
      // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole text is used.
      std::string name = url.substr(url.find_last_of('/') + 1);
      name = name.substr(0, name.find_first_of("?#"));
      if (name.ends_with(".zip")) name.resize(name.size() - 4);
      if (name.empty()) return detail(status::bad_request, "Cannot tell the skill's name from " + url);
      Json* skill = find_by(skills_, "name", name);
      if (skill && !body.value("overwrite", false)) return detail(status::conflict, "Skill '" + name + "' already exists");
      // A new skill starts with empty content, because the bundle is not fetched. For a skill that
      // exists only the enabled flag changes.
      if (!skill) skills_.push_back({{"name", name}, {"enabled", body.value("enable", true)}, {"content", ""}, {"bundle_url", url}});
      else (*skill)["enabled"] = body.value("enable", true);
      return json_answer(status::ok, Json{{"installed", true}, {"name", name}});
    }
    // Both routes share this block; the end of the path decides which value is stored.
    if (is(verb::post, "/api/skills/{}/enable") || is(verb::post, "/api/skills/{}/disable")) {
      Json* skill = find_by(skills_, "name", p[0]);
      if (!skill) return detail(status::not_found, "Skill '" + p[0] + "' not found");
      (*skill)["enabled"] = request.path.ends_with("/enable");
      return json_answer(status::ok, *skill);
    }
    if (is(verb::delete_, "/api/skills/{}")) {
      if (!erase_by(skills_, "name", p[0])) return detail(status::not_found, "Skill '" + p[0] + "' not found");
      return json_answer(status::ok, Json{{"deleted", true}});
    }
    if (is(verb::post, "/api/console/chat/stop")) {
      // The stop is only confirmed: a chat stream that is still running goes on to its end.
      const std::string session = body.is_object() ? body.value("session_id", "") : "";
      if (session.empty()) return detail(status::unprocessable_entity, "session_id is required");
      return json_answer(status::ok, Json{{"stopped", true}, {"session_id", session}});
    }
    if (is(verb::post, "/api/console/chat")) {
      // Written to the record file before the stream starts, so a test can read the chat while it
      // is still streaming, and also after the service has ended.
      append_record({{"chat", kestro::util::lossy_utf8(request.body)}});
      // A reconnect adds no messages to the chat, but it is answered with a stream like any other
      // call.
      if (body.is_object() && !body.value("reconnect", false)) note_turn(body);
      const auto pause = std::chrono::milliseconds(env_number("FAKE_ZODUZ_CHAT_PAUSE_MS", 200));
      if (!chat_scripts_.empty()) {
        // Each script serves one chat, in the order added; once the queue is empty the default
        // turn is back. "pause_ms" falls back to the pause from the environment.
        Json script = chat_scripts_.front();
        chat_scripts_.pop_front();
        return stream_of(script.value("pieces", std::vector<std::string>{}),
                         std::chrono::milliseconds(script.value("pause_ms", pause.count())), entry,
                         script.value("hold_file", ""));
      }
      return stream_of(default_turn(last_user_text(body)), pause, entry);
    }
    if (is(verb::get, "/api/conversations/stream")) return conversation_stream(entry);
    return detail(status::not_found, "Not Found");
  }

  static std::string now_iso() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // The part below the second: 1500 ms since the epoch gives 500, and the whole text is
    // "1970-01-01T00:00:01.500". The time is UTC, though no zone is written.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char fraction[8];
    // Padded to three digits, so 7 ms reads ".007" and not ".7".
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms));
    return std::string(text) + fraction;
  }

  // A console turn belongs to the chat of its session, which the service
  // makes on the session's first turn, as the agent service does.
  void note_turn(const Json& body) {
    const std::string session = body.value("session_id", "");
    // A turn without a session cannot be tied to a chat and leaves no trace in the list.
    if (session.empty()) return;
    // Question and complete answer are stored before the stream begins, so a chat read in mid-turn
    // already shows the answer.
    const std::string question = last_user_text(body);
    Json* chat = find_by(chats_, "session_id", session);
    if (!chat) {
      // The first question gives the chat its name; later turns of the session find this chat
      // again and only add messages.
      chats_.push_back({{"id", kestro::util::uuid_v4()}, {"name", kestro::util::lossy_utf8(kestro::util::utf8_prefix(question, 30))},
                        {"session_id", session}, {"user_id", body.value("user_id", "default")},
                        {"channel", body.value("channel", "console")}, {"meta", Json::object()},
                        {"created_at", now_iso()}, {"messages", Json::array()}});
      // Looked up after push_back, which may move the elements of the list.
      chat = &chats_.back();
    }
    (*chat)["updated_at"] = now_iso();
    (*chat)["messages"].push_back({{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", kestro::util::lossy_utf8(question)}}})}});
    (*chat)["messages"].push_back({{"role", "assistant"}, {"type", "message"},
                                   {"content", Json::array({{{"type", "text"}, {"text", kestro::util::lossy_utf8("正在处理：" + std::string(kestro::util::utf8_prefix(question, 60)))}}})}});
  }

  net::Response conversation_stream(const std::shared_ptr<Json>& entry) {
    // control() appends to this queue and the stream below empties it. No lock is needed, because
    // both run on the site's one thread.
    auto queue = std::make_shared<std::deque<std::string>>();
    listeners_.push_back(queue);
    // Used only for its event-stream headers; the stream it makes is replaced on the next line.
    net::Response r = stream_of({}, std::chrono::milliseconds(0), entry);
    r.stream = [queue, entry](net::StreamWriter& writer) -> awaitable<std::expected<void, std::string>> {
      // A line that starts with a colon is a comment in the event-stream format. Readers skip it,
      // yet bytes reach the client before the first event does.
      if (!co_await writer.write(": connected\n\n")) co_return std::expected<void, std::string>{};
      std::size_t sent = 0;
      while (!writer.client_gone()) {
        while (!queue->empty()) {
          // A copy, because pop_front() destroys the element and the text is still needed for the
          // write.
          const std::string piece = queue->front();
          queue->pop_front();
          if (piece.empty()) co_return std::expected<void, std::string>{};  // the end of the stream
          if (!co_await writer.write(piece)) break;
          ++sent;
        }
        // Nothing wakes the coroutine when a piece is queued, so a piece may wait about 50 ms
        // before it goes out.
        co_await kestro::fakes::pause_for(std::chrono::milliseconds(50));
      }
      (*entry)["pieces_sent"] = sent;
      (*entry)["client_gone"] = true;
      co_return std::expected<void, std::string>{};
    };
    return r;
  }

  net::Response control(const net::Request& request) {
    // serve() has checked the prefix, so "/__fake/chat-script" leaves "chat-script".
    const std::string what = request.path.substr(std::string("/__fake/").size());
    // An empty body counts as {}, so "reset" can be called without one. Broken JSON gives a
    // discarded value, which is no object and gets the 400.
    Json body = request.body.empty() ? Json::object() : Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return net::text_reply(status::bad_request, "the body must be a JSON object");
    if (request.method == verb::get && what == "requests") {
      Json list = Json::array();
      // The entry of a stream that is still running has no "pieces_sent" or "client_gone" yet, so
      // a test that needs them has to ask again.
      for (const auto& r : requests_) list.push_back(*r);
      return json_answer(status::ok, list);
    }
    if (request.method == verb::get && what == "state")
      return json_answer(status::ok, Json{{"providers", providers_}, {"active_llm", active_}, {"channels", channels_},
                                          {"chats", chats_}, {"tasks", tasks_}, {"skills", skills_}});
    if (request.method != verb::post) return net::text_reply(status::not_found, "no such control route");
    if (what == "script") {
      if (!body.contains("path")) return net::text_reply(status::bad_request, "a script needs a path");
      scripts_.push_back(body);
    } else if (what == "chat-script") {
      chat_scripts_.push_back(body);
    } else if (what == "conversation") {
      std::vector<std::string> pieces = body.value("pieces", std::vector<std::string>{});
      // An empty piece marks the end of the stream for conversation_stream(), so an empty text
      // among "pieces" ends it too.
      if (body.value("end", false)) pieces.push_back("");
      // Every stream has a queue of its own and gets every piece. One that connects later does not
      // see what was sent before.
      for (auto& queue : listeners_)
        for (const auto& piece : pieces) queue->push_back(piece);
    } else if (what == "settings") {
      // Only the keys present in the body change anything, and each replaces the stored value
      // whole.
      strict_cron_ = body.value("strict_cron", strict_cron_);
      if (body.contains("active_llm")) active_ = body["active_llm"];
      if (body.contains("providers")) providers_ = body["providers"];
      if (body.contains("skills")) skills_ = body["skills"];
      if (body.contains("tasks")) tasks_ = body["tasks"];
      if (body.contains("chats")) chats_ = body["chats"];
      if (body.contains("reveal_chat")) {
        reveal_ = body["reveal_chat"];
        // The default of 1 shows the chat in the very next listing.
        reveal_after_ = body.value("reveal_after", 1);
      }
    } else if (what == "reset") {
      // Clears only the request log and the scripts. Providers, channels, chats, tasks and skills
      // keep their values, and a running stream still holds its own log entry.
      requests_.clear();
      scripts_.clear();
      chat_scripts_.clear();
    } else {
      return net::text_reply(status::not_found, "no such control route");
    }
    return json_answer(status::ok, Json{{"ok", true}});
  }

  // Returns the first match as a pointer into the list itself, so changes through it are stored.
  // Adding to the list or erasing from it makes the pointer invalid.
  static Json* find_by(Json& list, const char* key, const std::string& value) {
    if (!list.is_array()) return nullptr;
    for (auto& item : list)
      if (item.is_object() && item.contains(key) && item[key].is_string() && item[key] == value) return &item;
    return nullptr;
  }
  static bool erase_by(Json& list, const char* key, const std::string& value) {
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->is_object() && it->value(key, "") == value) {
        // Returns right after the erase, which makes the iterator invalid; a second entry with the
        // same value would stay.
        list.erase(it);
        return true;
      }
    return false;
  }

  std::vector<std::string> origins_;
  Json providers_, active_, channels_, skills_;
  Json chats_ = Json::array();
  // A chat the listing shows only from its reveal_after-th request on.
  Json reveal_ = nullptr;
  int reveal_after_ = 0;
  Json tasks_ = Json::array();
  int next_task_ = 1;
  bool strict_cron_ = true;
  // In order of arrival, as "requests" returns them. Pointers, so that a running stream and the
  // log share one entry.
  std::vector<std::shared_ptr<Json>> requests_;
  std::vector<Json> scripts_;
  std::deque<Json> chat_scripts_;
  std::vector<std::shared_ptr<std::deque<std::string>>> listeners_;
};
// Tells a launcher that the service listens: one byte on the descriptor it
// handed down, which stays open until the service ends.
void tell_launcher() {
  // Set only by run_launcher(). A service started directly gets -1 and writes nothing.
  const long fd = env_number("FAKE_ZODUZ_READY_FD", -1);
  if (fd >= 0) (void)!::write(static_cast<int>(fd), "1", 1);
}

// A launcher in front of the service: `mode` "exit" or "stay".
int run_launcher(const std::string& mode, const std::vector<std::string>& args) {
  char self[4096];
  // Gives the path of the running program whatever argv[0] says. readlink() writes no terminating
  // zero, hence the byte kept free and the line that sets it.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = '\0';
  int ready[2];
  // Both ends close on exec, and then the flag is taken off the write end alone. The service
  // inherits just that end, and the launcher keeps the read end to itself.
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  ::fcntl(ready[1], F_SETFD, 0);  // the service's end

  // Built before any fork: a forked child of a process with threads may not allocate.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // With the launcher variable left in, the service would become a launcher itself and start
    // another one, and so on. The other two are set afresh below, so an old value must not stay
    // beside the new one.
    if (entry.starts_with("FAKE_ZODUZ_APP_LAUNCHER=") || entry.starts_with("FAKE_ZODUZ_READY_FD=") ||
        entry.starts_with("FAKE_ZODUZ_WATCH_PID="))
      continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("FAKE_ZODUZ_READY_FD=" + std::to_string(ready[1]));
  // The process that started the launcher, which watch_parent() in the service then follows.
  env_text.push_back("FAKE_ZODUZ_WATCH_PID=" + std::to_string(::getppid()));
  std::vector<char*> envp, argv;
  // The pointers lead into the strings of env_text, so the vector must be complete by now: growing
  // it could move the strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text = args;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t service = -1;
  if (mode == "exit") {
    // Here the service stays a child of the launcher, so its exit status can be fetched below if
    // it never listens.
    if (::posix_spawn(&service, self, nullptr, nullptr, argv.data(), envp.data()) != 0) return 1;
  } else {
    const pid_t middle = ::fork();
    if (middle < 0) return 1;
    if (middle == 0) {
      // Once the middle process exits, the service has lost its parent and is handed to another
      // process. After a fork in a program with threads only async-signal-safe calls are allowed,
      // such as execve() and _exit().
      if (::fork() == 0) {
        ::execve(self, argv.data(), envp.data());
        ::_exit(127);
      }
      ::_exit(0);
    }
    int status = 0;
    // Collects the middle process, which exits at once and would otherwise remain as a zombie.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(ready[1]);

  // The launcher has closed its own write end, so only the service holds one. A byte therefore
  // means that it listens, and 0 means that it ended without saying so.
  char byte = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  if (mode == "exit") {
    if (n == 1) return 0;
    int status = 0;
    ::waitpid(service, &status, 0);
    // Passes on the service's own failure, such as 3 from FAKE_ZODUZ_APP_MODE=exit. An exit with 0
    // or a death by signal becomes 1, since the service never listened.
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
  }
  if (n != 1) return 1;
  // The service writes nothing after its one byte, so this blocks until the pipe closes at its
  // end. A read interrupted by a signal is tried again.
  while ((n = ::read(ready[0], &byte, 1)) != 0) {
    if (n < 0 && errno != EINTR) break;
  }
  return 0;
}

int run_app(const std::string& host, int port, const std::vector<std::string>& args) {
  // Comes first, so that the launcher, the silent mode and the real service all end with the
  // process they watch.
  watch_parent();
  if (const std::string launcher = env_or("FAKE_ZODUZ_APP_LAUNCHER", ""); launcher == "exit" || launcher == "stay")
    return run_launcher(launcher, args);
  const std::string mode = env_or("FAKE_ZODUZ_APP_MODE", "serve");
  // Ends before any output. Behind a launcher this is a service that never reports that it
  // listens.
  if (mode == "exit") return static_cast<int>(env_number("FAKE_ZODUZ_APP_EXIT", 3));
  print_extras("app");
  if (mode == "silent") return run_silent(port);

  auto failures_left = std::make_shared<std::atomic<long>>(env_number("FAKE_ZODUZ_503_COUNT", 0));
  const int root_status = static_cast<int>(env_number("FAKE_ZODUZ_ROOT_STATUS", 200));
  auto api = std::make_shared<PageApi>();
  kestro::fakes::FakeSite site;
  site.add(net::http::verb::get, "/", [failures_left, root_status](net::Request, std::vector<std::string>) -> awaitable<net::Response> {
    // fetch_sub returns the value before the subtraction: with a count of 2 the first two requests
    // see 2 and 1 and get 503, and the third sees 0 and gets root_status.
    if (failures_left->fetch_sub(1) > 0) co_return net::text_reply(net::http::status::service_unavailable, "warming up");
    co_return net::text_reply(static_cast<net::http::status>(root_status), "kestro fake service");
  });
  // The coroutine of serve() works on the PageApi without owning it. `api` is declared before
  // `site` and so outlives it, and the handler holds a share as well.
  site.fallback([api](net::Request request, std::vector<std::string>) { return api->serve(std::move(request)); });
  if (auto bound = site.start(host, static_cast<std::uint16_t>(port)); !bound) {
    std::cerr << "bind failed: " << bound.error() << "\n";
    return 1;
  }
  std::cout << "kestro app listening on " << host << ":" << port << "\n" << std::flush;
  std::cerr << "app: ready\n" << std::flush;
  // Only after start() has bound the port, so a launcher that exits 0 on this byte leaves a
  // service that can be reached.
  tell_launcher();
  // Requests are served on the site's own thread; this one only keeps the process alive until the
  // site stops.
  site.wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Built before the command line is checked, so a run with wrong arguments is recorded as well.
  nlohmann::json record{{"pid", ::getpid()}, {"argv", nlohmann::json::array()}, {"env", environment_object()}};
  for (const auto& a : args) record["argv"].push_back(kestro::util::lossy_utf8(a));

  if (args.size() == 4 && args[1] == "init" && args[2] == "--defaults" && args[3] == "--accept-security") {
    // Only init reads its input. Another run would hang here if its caller left stdin open, so it
    // records null instead.
    record["stdin"] = kestro::util::lossy_utf8(read_all_stdin());
    // Appended before the work starts, so a test can see that init is running while it is still
    // delayed or held.
    append_record(record);
    return run_init();
  }
  record["stdin"] = nullptr;
  append_record(record);
  if (args.size() == 5 && args[1] == "env" && args[2] == "set") return run_env_set(args[3]);
  if (args.size() == 6 && args[1] == "app" && args[2] == "--host" && args[4] == "--port")
    return run_app(args[3], std::atoi(args[5].c_str()), args);
  // Reached by any command line that does not fit one of the three forms exactly, the number of
  // arguments included.
  std::cerr << "usage: kestro.exe init --defaults --accept-security | env set NAME VALUE | app --host H --port N\n";
  return 2;
}
