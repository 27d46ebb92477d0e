// The GTK backend with real WebKit views on a private Xvfb display: pages
// served from our scheme, the bridge, events, close handling, geometry,
// timers of hidden views, the local-file protocol and the navigation rules.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/app.hpp"
#include "shell/facilities/event_facility.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/web_window.hpp"
#include "util/json.hpp"

namespace kestro::shell::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

// A temporary folder that lives as long as the object. Its path is made canonical, so scope globs
// and file URLs built from it already name the real location.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestro-gtk-XXXXXX").string();
    path_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One Xvfb per test process, on a display number it picks itself.
class PrivateDisplay {
 public:
  // The server starts on the first call and is shared by the tests that follow. The static object
  // is destroyed at process exit, which ends the server.
  static PrivateDisplay& get() {
    static PrivateDisplay display;
    return display;
  }
  bool ready() const { return ready_; }
  ~PrivateDisplay() {
    // Holds a real process id only in the parent after a successful fork. Waiting after the signal
    // reaps the child, so no zombie is left behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  // Xvfb writes the number of the display it chose to the descriptor given with -displayfd once it
  // is ready. Reading that number from the pipe therefore also waits for the server to start.
  // Every early return leaves ready_ false, and the tests are then skipped.
  PrivateDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // The server's own output goes to the null device, so it does not mix with the test report.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // The descriptor travels as text. Descriptors made by plain pipe stay open across exec, so
      // the server can write to it. If exec fails, _exit ends the child without running the exit
      // handlers inherited from the parent.
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Collects the digits up to the newline: the bytes 9, 9 and newline give DISPLAY=:99. The
    // parent has closed its write end, so a server that dies early gives end of file instead of a
    // wait. Otherwise the loop gives up after 20 seconds of silence.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // No number means no server. Returning here leaves the environment untouched.
    if (number.empty()) return;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // WebKit's caches and site data stay out of the real home folder.
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
      ::setenv(var, (data_.path() / var).c_str(), 1);
    // GTK reads the variables set above when it opens the display, so this has to come after them.
    ready_ = gtk_init_check(nullptr, nullptr);
  }

  // Initialised before the constructor body, which needs its path for the XDG variables. It is
  // removed after the destructor body has stopped the server.
  TempDir data_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Runs the main loop until `done` holds; false only after a long guard
// (a hang, not a slow machine).
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The iteration below blocks until some source is ready. This timer wakes it every 5 ms, so the
  // condition and the deadline are checked again even when the page and the window system are
  // silent.
  guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  // The condition is tested before the loop runs, so one that already holds returns true without
  // handling any event.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  // The callback asks to be called again each time, so the timer would go on running if it were
  // not removed here.
  g_source_remove(tick);
  return ok;
}

// Waits while the main loop keeps running; a plain sleep would freeze the views. The guard is 5
// seconds longer than the span, so the span ends first.
void spin_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  spin_until([&] { return std::chrono::steady_clock::now() >= until; }, span + 5s);
}

// Evaluates `script` in the window's main frame; its value as JSON text.
Json eval(const std::shared_ptr<Window>& window, const std::string& script) {
  auto w = std::dynamic_pointer_cast<GtkWebWindow>(window);
  // Two layers: the optional tells whether the answer has arrived, and the expected inside it
  // tells whether the script succeeded.
  std::optional<std::expected<std::string, std::string>> result;
  w->evaluate(script, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
  // A timeout or a script error gives a marker text. It equals none of the values the tests wait
  // for, so a polling caller just tries again.
  if (!spin_until([&] { return result.has_value(); }) || !*result) return Json("<eval failed>");
  return Json::parse(**result);
}

// Waits until the page's script set window.done.
bool page_done(const std::shared_ptr<Window>& window) {
  // Each poll is an evaluation of its own, which runs the main loop until its answer arrives. The
  // comparison with true also covers a page that has not set the variable yet.
  return spin_until([&] { return eval(window, "window.done === true") == Json(true); });
}

struct Page {
  std::string type;
  std::string body;
};

// Serves pages from memory. The map is moved into the returned function, which keeps it alive as
// long as the backend holds that function. Keys start with a slash, as in /index.html, and an
// unlisted path becomes the not-found answer.
AssetSource pages(std::map<std::string, Page> files) {
  return [files = std::move(files)](const std::string& path) -> AssetResponse {
    auto it = files.find(path);
    if (it == files.end()) return AssetResponse::not_found(path);
    return {200, it->second.type, it->second.body};
  };
}

Page html(std::string body) { return {"text/html", "<!doctype html><html><body>" + std::move(body) + "</body></html>"}; }

// What a window system reports upwards, recorded.
struct RecordingHost : BackendHost {
  // Labels listed here have their close requests refused. Other windows are allowed to close.
  std::set<std::string> keep_open;
  std::vector<std::string> close_requests, destroyed;
  std::vector<InvokeCall> calls;
  // The default answer sends the call back to the page, so a test can read in the page what
  // arrived on this side. A test may replace it before calls come in.
  std::function<void(InvokeCall&)> answer = [](InvokeCall& call) {
    call.responder.resolve(Json{{"command", call.command}, {"args", call.args}, {"label", call.label},
                                {"origin", call.origin}});
  };

  bool on_close_requested(const std::string& label) override {
    close_requests.push_back(label);
    // True tells the backend to keep the window open.
    return keep_open.contains(label);
  }
  void on_window_destroyed(const std::string& label) override { destroyed.push_back(label); }
  void on_window_focused(const std::string&, bool) override {}
  void on_invoke(InvokeCall call) override {
    // Recorded before it is answered and with an empty responder. The real one stays with the
    // call, so the answer function below can still use it.
    calls.push_back({call.command, call.args, call.label, call.origin, {}});
    answer(call);
  }
};

class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test reaches GTK without a display.
    if (!PrivateDisplay::get().ready()) GTEST_SKIP() << "no Xvfb display available";
  }

  // Builds a backend from an asset source, local-file globs and the command that opens web links.
  // The default opener is the command true, which does nothing, so a stray link starts no browser.
  std::unique_ptr<Backend> make(AssetSource source, std::vector<std::string> scope = {},
                                std::vector<std::string> opener = {"true"}) {
    GtkBackendOptions options;
    options.assets = std::move(source);
    options.asset_scope = std::move(scope);
    options.opener = std::move(opener);
    auto backend = make_gtk_backend(std::move(options));
    EXPECT_TRUE(backend) << backend.error();
    // A failure has already been recorded by the line above. The caller then receives a null
    // pointer.
    return backend ? std::move(*backend) : nullptr;
  }

  // An application whose pages may call the event facility, its folders in `root`.
  static std::unique_ptr<App> events_app(std::unique_ptr<Backend> backend, const TempDir& root) {
    Paths paths{root.path(), root.path() / "data", root.path() / "local", root.path() / "config", root.path() / "log",
                root.path() / "res", root.path() / "tmp", root.path() / "run"};
    auto app = std::make_unique<App>(std::move(backend), paths);
    facilities::register_event_facility(*app);
    // Answers every request with an engaged optional of empty scopes, so the pages may call the
    // event commands they need.
    app->set_access_check([](const std::string&, const std::string&, const std::string&) {
      return std::optional<GrantedScopes>(GrantedScopes{});
    });
    return app;
  }

  static std::string asset_url(const fs::path& file) {
    gchar* escaped = g_uri_escape_string(file.c_str(), nullptr, FALSE);
    std::string out = std::string("asset://localhost/") + escaped;
    g_free(escaped);
    return out;
  }

  // Runs `page` with the local-file scope `folder/**` until it sets
  // window.done; the value of `result` then.
  Json run_file_page(const std::string& page, const fs::path& folder, const std::string& result) {
    auto backend = make(pages({{"/index.html", html(page)}}), {folder.string() + "/**"});
    RecordingHost host;
    backend->attach(&host);
    auto w = backend->create_window(window("files", "index.html"));
    // A page that hangs gives a marker text, so the caller's comparison fails with a readable
    // reason instead of reading half-filled results.
    if (!page_done(w)) return Json("<the page never finished>");
    return eval(w, result);
  }

  static WindowOptions window(const std::string& label, const std::string& url, bool visible = true) {
    WindowOptions o;
    o.label = label;
    o.url = url;
    o.size = {400, 300};
    o.visible = visible;
    return o;
  }
};

TEST_F(GtkBackendTest, PagesComeFromOurSchemeWithTheirTypeInTheHeaders) {
  // The page tests the type header in two ways. It reads the header from a fetch, and it loads a
  // module script, which browsers refuse to run unless it is served with a JavaScript type.
  auto backend = make(pages({
      {"/index.html", html(R"(<script type="module" src="/mod.js"></script><script>
        (async () => {
          const ok = await fetch("/data.json");
          window.json = {status: ok.status, type: ok.headers.get("content-type"), body: await ok.json()};
          const missing = await fetch("/missing.txt");
          window.missing = {status: missing.status, text: await missing.text()};
          window.fetched = true;
        })();</script>)")},
      {"/mod.js", {"text/javascript", "window.moduleRan = location.origin;"}},
      {"/data.json", {"application/json", R"({"a":[1,2]})"}},
  }));
  RecordingHost host;
  backend->attach(&host);
  auto w = backend->create_window(window("main", "index.html"));
  // The fetches and the module finish in no fixed order, so both signs are awaited.
  ASSERT_TRUE(spin_until([&] { return eval(w, "window.fetched === true && !!window.moduleRan") == Json(true); }));
  EXPECT_EQ(eval(w, "location.href"), Json("kestro://localhost/index.html"));
  EXPECT_EQ(eval(w, "window.moduleRan"), Json("kestro://localhost"));
  EXPECT_EQ(eval(w, "window.json"), (Json{{"status", 200}, {"type", "application/json"}, {"body", {{"a", {1, 2}}}}}));
  // fetch does not reject on a 404. The page sees the status and the text made by the not-found
  // answer.
  EXPECT_EQ(eval(w, "window.missing"), (Json{{"status", 404}, {"text", "asset not found: /missing.txt"}}));
  // Many web APIs exist only in a secure context, so our own scheme has to count as one.
  EXPECT_EQ(eval(w, "window.isSecureContext"), Json(true));
}

TEST_F(GtkBackendTest, BridgeCallsCarryTheViewsOwnLabelAndOriginAndGetExactlyOneAnswer) {
  // Three callers share this page: the main frame, a child frame of our origin, and a data: frame,
  // which has an opaque origin. The last one looks for the message handler, posts a call with a
  // made-up token if it finds one, and reports to its parent what came of it.
  const std::string script = R"(<iframe src="/child.html"></iframe>
    <iframe src="data:text/html,<script>
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestro;
      const report = (v) => parent.postMessage(v, '*');
      if (!h) report({api: typeof window.__KESTRO__, forged: 'no handler'});
      else h.postMessage(JSON.stringify({cmd: 'whoami', args: {}, token: 'f'.repeat(32)}))
        .then(() => report({api: typeof window.__KESTRO__, forged: 'answered'}),
              (e) => report({api: typeof window.__KESTRO__, forged: 'refused: ' + e.message}));
    </script>"></iframe>
    <script>
    window.addEventListener('message', (e) => { if (e.data && e.data.forged) window.foreign = e.data; });
    (async () => {
      const k = window.__KESTRO__;
      window.who = await k.core.invoke("whoami", {n: 1, bytes: new Uint8Array([1, 2, 255])});
      try { await k.core.invoke("fail"); } catch (e) { window.fail = e; }
      window.later = await k.core.invoke("later");
      window.label = k.metadata.currentWindow.label;
      window.done = true;
    })();</script>)";
  auto backend = make(pages({
      {"/bridge.html", html(script)},
      {"/child.html", html(R"(<script>window.__KESTRO__.core.invoke("whoami", {frame: "child"})
                                 .then((v) => parent.childWho = v);</script>)")},
  }));
  RecordingHost host;
  std::vector<std::thread> answerers;
  // The default answer is copied into echo before host.answer is replaced. Calling host.answer
  // from inside the new function would call that same function again.
  host.answer = [&, echo = host.answer](InvokeCall& call) {
    // fail is rejected, later is answered from another thread, and the rest is echoed. The thread
    // holds its own copy of the responder, because the call ends when this function returns. Its
    // second resolve must have no effect.
    if (call.command == "fail") call.responder.reject("boom");
    else if (call.command == "later")
      answerers.emplace_back([responder = call.responder] {
        std::this_thread::sleep_for(20ms);
        responder.resolve(Json("from another thread"));
        responder.resolve(Json("a second answer is dropped"));
      });
    else echo(call);
  };
  backend->attach(&host);
  auto one = backend->create_window(window("one", "bridge.html"));
  // The same page in a second, hidden window: its label must come from its own view, not from the
  // window opened first.
  auto two = backend->create_window(window("two", "/bridge.html", false));
  ASSERT_TRUE(page_done(one));
  ASSERT_TRUE(page_done(two));
  // The frames load on their own schedule, apart from the main script's done flag, so their
  // reports are awaited separately.
  ASSERT_TRUE(spin_until([&] { return eval(one, "!!(window.childWho && window.foreign)") == Json(true); }));
  // Joined before the vector goes away, as destroying a thread that is still joinable ends the
  // program.
  for (auto& t : answerers) t.join();

  for (auto& [w, label] : {std::pair{one, "one"}, std::pair{two, "two"}}) {
    const Json who = eval(w, "window.who");
    EXPECT_EQ(who["label"], label);
    EXPECT_EQ(who["origin"], "kestro://localhost");
    EXPECT_EQ(who["command"], "whoami");
    // The page sent a Uint8Array, and 1, 2, 255 must arrive as a plain JSON array of numbers.
    EXPECT_EQ(who["args"], (Json{{"n", 1}, {"bytes", {1, 2, 255}}})) << "byte buffers travel as numbers";
    EXPECT_EQ(eval(w, "window.fail"), Json("boom")) << "an error answer rejects with its text";
    EXPECT_EQ(eval(w, "window.later"), Json("from another thread"));
    EXPECT_EQ(eval(w, "window.label"), Json(label));
  }
  const Json child = eval(one, "window.childWho");
  EXPECT_EQ(child["label"], "one") << "a frame of our origin calls as its view";
  EXPECT_EQ(child["args"]["frame"], "child");
  const Json foreign = eval(one, "window.foreign");
  EXPECT_EQ(foreign["api"], "undefined") << "no bridge in a frame of another origin";
  EXPECT_NE(foreign["forged"], "answered");
  // An opaque origin is written as the text null, so a call that got through from the data: frame
  // would show up here.
  for (const auto& c : host.calls) EXPECT_NE(c.origin, "null") << "a forged call reached the application";
  // Two windows, each with one call from the main frame and one from the child frame, make 2 x 2 =
  // 4. A call delivered twice would raise the count.
  EXPECT_EQ(std::count_if(host.calls.begin(), host.calls.end(), [](auto& c) { return c.command == "whoami"; }), 4);
}

TEST_F(GtkBackendTest, EventsReachOnlyThePagesTheyAreAddressedTo) {
  // The page sets done after listen has resolved. Once page_done returns, the listener is
  // registered and an event sent from here cannot come too early.
  const std::string page = R"(<script>
    window.got = [];
    (async () => {
      const me = window.__KESTRO__.metadata.currentWindow.label;
      await window.__KESTRO__.event.listen("ping", (e) => window.got.push(e.payload), {target: me});
      window.done = true;
    })();</script>)";
  auto backend = make(pages({{"/index.html", html(page)}}));
  // Declared before the app, so the folders outlive it.
  TempDir root;
  auto app_owner = events_app(std::move(backend), root);
  App& app = *app_owner;
  auto one = app.create_window(window("one", "index.html"));
  auto two = app.create_window(window("two", "index.html", false));
  ASSERT_TRUE(page_done(one));
  ASSERT_TRUE(page_done(two));

  // A payload that would break out of a script if it were pasted in as code.
  const Json hostile = {{"text", "\"));window.pwned=1;//</script>\u2028"}, {"n", 3}};
  app.emit_to("one", "ping", hostile);
  app.emit_to("two", "ping", Json("for two"));
  // An event for a label without a window must vanish quietly and turn up in neither page.
  app.emit_to("nobody", "ping", Json("lost"));
  // Exact counts of 1 are awaited; the pause after it then gives a wrongly addressed or repeated
  // event time to show itself.
  ASSERT_TRUE(spin_until([&] { return eval(one, "window.got.length") == Json(1) && eval(two, "window.got.length") == Json(1); }));
  spin_for(200ms);  // anything misdirected would have landed by now
  EXPECT_EQ(eval(one, "window.got"), Json::array({hostile}));
  EXPECT_EQ(eval(two, "window.got"), Json::array({"for two"}));
  // Had the payload run as code, it would have set this variable. Its absence, with the intact
  // text above, shows that it travelled as data.
  EXPECT_EQ(eval(one, "typeof window.pwned"), Json("undefined"));
}

// The page's callback numbers start anew with every document: a listener the
// old document left behind must not reach the new one's handler of the same
// number, nor stay behind at all.
TEST_F(GtkBackendTest, AReloadedPageHearsOnlyWhatItsNewDocumentListensTo) {
  // window.name survives a reload while ordinary variables such as got start anew. The page uses
  // it to tell its second document from its first and listens for a different event there.
  const std::string page = R"(<script>
    window.got = [];
    const reloaded = window.name === "reloaded";
    window.name = "reloaded";
    window.__KESTRO__.event.listen(reloaded ? "second" : "first", (e) => window.got.push(e.event))
      .then(() => window.listening = reloaded ? "second" : "first");</script>)";
  auto backend = make(pages({{"/index.html", html(page)}}));
  TempDir root;
  auto app_owner = events_app(std::move(backend), root);
  App& app = *app_owner;
  auto w = app.create_window(window("one", "index.html"));
  // The first listener must be registered before the reload, or there would be no leftover to
  // test.
  ASSERT_TRUE(spin_until([&] { return eval(w, "window.listening") == Json("first"); }));
  webkit_web_view_reload(std::dynamic_pointer_cast<GtkWebWindow>(w)->view());
  ASSERT_TRUE(spin_until([&] { return eval(w, "window.listening") == Json("second"); }));

  // first is sent before second. When second has arrived, a delivery left over from the old
  // document would already be due, and the pause below gives it extra time.
  app.emit("first", Json(1));
  app.emit("second", Json(2));
  ASSERT_TRUE(spin_until([&] { return eval(w, "window.got.includes('second')") == Json(true); }));
  spin_for(200ms);  // a stale delivery would have landed by now
  EXPECT_EQ(eval(w, "window.got"), Json::array({"second"}));
}

TEST_F(GtkBackendTest, CloseRequestsGoToTheHostAndDestroyBypassesThem) {
  auto backend = make(pages({{"/index.html", html("<p>x</p>")},
                             {"/closer.html", html("<script>setTimeout(() => window.close(), 50)</script>")}}));
  RecordingHost host;
  // kept is closed from here and closer from its own script, while gone is not listed and so may
  // really close.
  host.keep_open = {"kept", "closer"};
  backend->attach(&host);
  auto kept = backend->create_window(window("kept", "index.html"));
  auto gone = backend->create_window(window("gone", "index.html"));
  auto closer = backend->create_window(window("closer", "closer.html"));

  kept->close();
  gone->close();
  // Three requests are expected: two from the calls above and one from the page's script, which
  // closes itself after 50 ms.
  ASSERT_TRUE(spin_until([&] { return host.close_requests.size() >= 3; }));
  ASSERT_TRUE(spin_until([&] { return !host.destroyed.empty(); }));
  // The list holds gone alone, which also shows that a refused request destroys nothing later on.
  EXPECT_EQ(host.destroyed, std::vector<std::string>{"gone"});
  EXPECT_TRUE(std::dynamic_pointer_cast<GtkWebWindow>(kept)->alive());
  EXPECT_TRUE(kept->is_visible()) << "a prevented close keeps the window as it was";
  EXPECT_NE(std::ranges::find(host.close_requests, "closer"), host.close_requests.end())
      << "window.close() from the page is a close request";

  // The number is noted first, so that a request raised by destroy would show up as a difference.
  const auto requests_before = host.close_requests.size();
  kept->destroy();
  ASSERT_TRUE(spin_until([&] { return host.destroyed.size() == 2; }));
  EXPECT_EQ(host.destroyed.back(), "kept");
  EXPECT_EQ(host.close_requests.size(), requests_before) << "destroy never asks";
  EXPECT_FALSE(kept->is_visible());
}

TEST_F(GtkBackendTest, GeometryIsReportedInPhysicalUnitsOnTheMonitorItIsOn) {
  auto backend = make(pages({{"/index.html", html("<p>x</p>")}}));
  RecordingHost host;
  backend->attach(&host);

  // The private display is started with one screen of 1280x800, so the expected numbers follow
  // from the server's arguments.
  const auto monitors = backend->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].size.width, 1280u);
  EXPECT_EQ(monitors[0].size.height, 800u);
  EXPECT_EQ(monitors[0].scale_factor, 1.0);
  // No window manager announces panels on the test display: the work area is the whole monitor.
  EXPECT_EQ(work_area_of(monitors[0]).size.width, 1280u);
  EXPECT_EQ(work_area_of(monitors[0]).size.height, 800u);
  ASSERT_TRUE(backend->primary_monitor());
  EXPECT_EQ(backend->primary_monitor()->size.width, 1280u);

  auto w = backend->create_window(window("geo", "index.html", false));
  EXPECT_FALSE(w->is_visible());
  ASSERT_TRUE(w->current_monitor()) << "a hidden window already knows its monitor";
  EXPECT_EQ(w->current_monitor()->size.height, 800u);

  // At scale 1 the logical size is rounded to the nearest pixel: 333.4 gives 333 and 222.6 gives
  // 223. Cutting off the fraction would give 222 for the height.
  w->set_size({333.4, 222.6});
  w->set_position({40, 60});
  w->show();
  // An unknown position becomes (-1, -1), which cannot be mistaken for the expected (40, 60).
  auto at = [&] { return w->outer_position().value_or(PhysicalPosition{-1, -1}); };
  // The window system applies size and position after the calls have returned, so the values are
  // polled. On failure the message shows what was reached.
  ASSERT_TRUE(spin_until([&] {
    return w->inner_size().width == 333 && w->inner_size().height == 223 && at().x == 40 && at().y == 60;
  })) << w->inner_size().width << "x" << w->inner_size().height << " at " << at().x << "," << at().y;
  EXPECT_TRUE(w->is_visible());
  // No window manager draws a frame here, so the outer width equals the inner width.
  EXPECT_EQ(w->outer_size().width, 333u) << "no frame on this display";
  EXPECT_EQ(w->scale_factor(), 1.0);

  w->set_focus();
  // Focus is granted by the window system and reported back as an event, so it too has to be
  // awaited.
  EXPECT_TRUE(spin_until([&] { return w->is_focused(); }));
  w->hide();
  EXPECT_FALSE(w->is_visible());
}

TEST_F(GtkBackendTest, HiddenWindowWithoutThrottlingKeepsItsTimersAtFullRate) {
  auto backend = make(pages({{"/count.html", html("<script>window.ticks = 0; setInterval(() => window.ticks++, 10);"
                                                  "window.done = true;</script>")}}));
  RecordingHost host;
  backend->attach(&host);
  auto hidden_free = window("main", "count.html", false);
  // The first window differs from the second in this option alone, so a difference between their
  // counts comes from it.
  hidden_free.background_throttling = false;
  auto a = backend->create_window(hidden_free);
  auto b = backend->create_window(window("hidden-throttled", "count.html", false));
  auto c = backend->create_window(window("visible", "count.html", true));
  ASSERT_TRUE(page_done(a) && page_done(b) && page_done(c));
  const std::string reset = "window.ticks = 0";
  // The counters are reset after all three pages have loaded, so loading time does not distort the
  // comparison.
  eval(a, reset);
  eval(b, reset);
  eval(c, reset);
  // A 10 ms timer can tick about 200 times in this span.
  spin_for(2s);
  const int free_ticks = eval(a, "window.ticks").get<int>();
  const int throttled_ticks = eval(b, "window.ticks").get<int>();
  const int visible_ticks = eval(c, "window.ticks").get<int>();
  // Counts against counts: the unthrottled hidden page keeps pace with a
  // visible one, while a plain hidden page (the same timer) falls far behind.
  EXPECT_GE(free_ticks * 2, visible_ticks) << free_ticks << " vs visible " << visible_ticks;
  EXPECT_GT(free_ticks, throttled_ticks * 4) << free_ticks << " vs throttled " << throttled_ticks;
  // A floor for the ratios above: counts of 5 free, 8 visible and 1 throttled would satisfy both
  // of them, yet show that the timers hardly ran.
  EXPECT_GT(free_ticks, 20);
}

TEST_F(GtkBackendTest, LocalFilesServeInsideTheScopeOnly) {
  TempDir files;
  std::ofstream(files.path() / "note.txt") << "hello from disk";
  std::ofstream(files.path() / "page.html") << "<script>parent.postMessage('ran','*')</script>";
  // A sibling of the first folder under the same temporary directory, which the escape target
  // below relies on.
  TempDir other;
  std::ofstream(other.path() / "secret.txt") << "secret";
  // escape goes through the allowed folder, up one level and into the other one. It names a file
  // that really exists, so a 403 comes from the scope and not from a missing file.
  const Json targets = {{"inside", asset_url(files.path() / "note.txt")},
                        {"outside", asset_url(other.path() / "secret.txt")},
                        {"escape", asset_url(files.path() / ".." / other.path().filename() / "secret.txt")},
                        {"page", asset_url(files.path() / "page.html")}};
  // The targets are pasted in as JSON, which is also valid script. Each fetch stores its status or
  // its error. The frame then gets 500 ms to load page.html, whose script would report to its
  // parent if it ran.
  const std::string page = "<script>const targets = " + targets.dump() + R"(;
    window.results = {};
    window.addEventListener('message', (e) => window.results.framed = e.data);
    (async () => {
      for (const k of ["inside", "outside", "escape"]) {
        try { const r = await fetch(targets[k]); window.results[k] = {status: r.status, text: await r.text(), type: r.headers.get('content-type')}; }
        catch (e) { window.results[k] = {error: String(e)}; }
      }
      const f = document.createElement('iframe'); f.src = targets.page; document.body.appendChild(f);
      setTimeout(() => window.done = true, 500);
    })();</script>)";
  const Json r = run_file_page(page, files.path(), "window.results");
  // A request that fails outright leaves an error and no status. Checking for the status first
  // makes a refusal mean an answered 403.
  for (const char* k : {"inside", "outside", "escape"})
    ASSERT_TRUE(r.contains(k) && r[k].contains("status")) << k << ": " << r.dump();
  EXPECT_EQ(r["inside"]["status"], 200) << r.dump();
  EXPECT_EQ(r["inside"]["text"], "hello from disk");
  EXPECT_EQ(r["inside"]["type"], "text/plain");
  EXPECT_EQ(r["outside"]["status"], 403) << r.dump();
  EXPECT_EQ(r["escape"]["status"], 403) << r.dump();
  EXPECT_FALSE(r.contains("framed")) << "a local file never runs as a document";
}

// A file far larger than the machine's memory (a disk image, say) reaches
// the page piece by piece as it reads.
TEST_F(GtkBackendTest, ALocalFileIsServedAsThePageReadsIt) {
  TempDir files;
  // The file claims 64 GiB (64 shifted left by 30), though none of it is written. Reading it whole
  // before answering could not succeed on an ordinary machine.
  const fs::path big = files.path() / "disk.img";
  {
    std::ofstream(big) << "";
    fs::resize_file(big, std::uintmax_t{64} << 30);  // sparse: no block of it is written
  }
  // The page reads one piece and then cancels, so the rest is not needed. The length is checked as
  // well, because every is true for an empty array. The unwritten parts of a sparse file read as
  // zeros.
  const std::string page = "<script>const url = " + Json(asset_url(big)).dump() + R"(;
    (async () => {
      try {
        const r = await fetch(url);
        const reader = r.body.getReader();
        const first = await reader.read();
        await reader.cancel();
        window.result = {status: r.status, zeros: first.value.length > 0 && first.value.every((b) => b === 0)};
      } catch (e) { window.result = {error: String(e)}; }
      window.done = true;
    })();</script>)";
  EXPECT_EQ(run_file_page(page, files.path(), "window.result"), (Json{{"status", 200}, {"zeros", true}}));
}

TEST_F(GtkBackendTest, PagesCannotLeaveOurOriginAndCannotOpenTheBrowserByThemselves) {
  TempDir dir;
  // The opener used here is a shell command that appends to this file. After the script text, sh
  // takes the next argument as $0, here the record path, and the one after it as $1, here the link
  // that the backend adds.
  const fs::path record = dir.path() / "opened.txt";
  // Everything here is the page's own doing at load time; the test evaluates
  // nothing before the end, since an evaluation counts as the user's act.
  auto backend = make(pages({{"/index.html", html(R"(<a id=l href='https://example.com/clicked'>x</a>
                                                      <a id=b target=_blank href='https://example.com/blank'>y</a>
                                                      <script>
                                                        document.getElementById('l').click();
                                                        document.getElementById('b').click();
                                                        window.open('https://example.com/popup');
                                                        location.href = 'https://example.com/scripted';
                                                        setTimeout(() => { location.href = 'file:///etc/passwd'; }, 50);
                                                        setTimeout(() => { window.done = true; }, 300);
                                                      </script>)")}}),
                      {}, {"/bin/sh", "-c", "printf '%s\\n' \"$1\" >> \"$0\"", record.string()});
  RecordingHost host;
  backend->attach(&host);
  auto w = backend->create_window(window("nav", "index.html"));
  ASSERT_TRUE(page_done(w));
  // The link, the scripted jump and the file: address were all tried by now, and the view must
  // still show its first page.
  EXPECT_EQ(eval(w, "location.href"), Json("kestro://localhost/index.html"));
  // If the opener never ran, the file does not exist. The stream then fails to open, the loop
  // reads nothing, and all stays empty, as expected.
  std::ifstream opened(record);
  std::string line, all;
  while (std::getline(opened, line)) all += line + " ";
  EXPECT_EQ(all, "") << "nothing a page does by itself reaches the browser";
}

TEST_F(GtkBackendTest, WebLinksTheUserFollowsOpenInTheBrowser) {
  TempDir dir;
  const fs::path record = dir.path() / "opened.txt";
  auto backend = make(pages({{"/index.html", html("<script>window.done = true</script>")}}), {},
                      {"/bin/sh", "-c", "printf '%s\\n' \"$1\" >> \"$0\"", record.string()});
  RecordingHost host;
  backend->attach(&host);
  auto w = backend->create_window(window("nav", "index.html"));
  ASSERT_TRUE(page_done(w));
  // An evaluation from the application counts as the user's own act, like a click.
  eval(w, "location.href = 'https://example.com/followed'; true");
  // The opener is a separate process, so the record appears some time after the navigation was
  // stopped. The size is checked too, since the shell creates the file before it writes the line.
  ASSERT_TRUE(spin_until([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
  // Gives the view time to leave the page, in case the navigation went ahead as well.
  spin_for(200ms);
  std::ifstream opened(record);
  std::string line;
  std::getline(opened, line);
  EXPECT_EQ(line, "https://example.com/followed");
  EXPECT_EQ(eval(w, "location.href"), Json("kestro://localhost/index.html")) << "the view itself stays";
}

TEST_F(GtkBackendTest, PostedWorkRunsOnTheMainThreadInOrder) {
  // No page is needed, because this test uses the backend's work queue and opens no window.
  auto backend = make(pages({}));
  RecordingHost host;
  backend->attach(&host);
  // Needs no lock: the posted functions fill it on the main thread, and the same thread reads it
  // below.
  std::vector<int> seen;
  std::atomic<bool> all_on_main{true};
  // All 200 functions are posted while the main thread waits in join and runs no loop. Posting
  // therefore has to queue the work and return; waiting for it to finish would hang here.
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i)
      backend->post_main([&, i] {
        if (!backend->on_main_thread()) all_on_main = false;
        seen.push_back(i);
      });
  });
  poster.join();
  // Starts as true, the wrong answer, so the check passes only if the other thread really ran and
  // stored false.
  bool elsewhere_counts_as_main = true;
  std::thread([&] { elsewhere_counts_as_main = backend->on_main_thread(); }).join();
  EXPECT_FALSE(elsewhere_counts_as_main);
  ASSERT_TRUE(spin_until([&] { return seen.size() == 200; }));
  EXPECT_TRUE(all_on_main);
  // Work posted from one thread must keep its order, so position i holds the value i.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace kestro::shell::gtk
