// The store against a real Secret Service daemon, in each state a keyring
// has. Every phase of a case is one run of the store (the probe) inside a
// session bus of its own, with fresh HOME and XDG folders and no display;
// what a case keeps between its phases is its folders (the keyring's own file
// among them), as between two log-ins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/process.hpp"
#include "support/test_env.hpp"
#include "util/file_io.hpp"

using namespace kestro;
namespace fs = std::filesystem;

namespace {

// Decides what Session::run puts around a script. Apart from `none`, the script runs under
// dbus-run-session with a configuration written for that phase. Only `standard` gets the service
// folders that let the bus start a service, and only `runtime_dir` fixes where the bus listens.
enum class Bus {
  standard,       // the system's session set-up: services start on request
  no_activation,  // nothing starts the secret service: it is there once started
  // dbus-run-session still puts the address into the script's environment, where the daemon and
  // the sealing start use it. The script then drops it with `env -u` for the one start under test,
  // which has to find the bus through the folder.
  runtime_dir,    // only at $XDG_RUNTIME_DIR/bus, and DBUS_SESSION_BUS_ADDRESS unset for the store
  none,           // no session bus at all
};

// Steps and checks the phases are written in. `probe` runs one start of the
// store; a daemon is ended by its id.
constexpr const char* helpers = R"sh(
set -u
fail() { echo "FAIL ($step): $*"; exit 1; }
probe() { out=$("$PROBE" "$ROOT" "$@" 2>"$ROOT/probe.err"); rc=$?; }
expect_rc() { [ "$rc" = "$1" ] || fail "exit $rc, wanted $1: $out"; }
expect_out() { [ "$out" = "$1" ] || fail "answered '$out', wanted '$1'"; }
expect_has() { case "$out" in *"$1"*) ;; *) fail "'$out' lacks '$1'";; esac; }
files() { (cd "$ROOT" && find data config -type f 2>/dev/null | sed 's/corrupt-[0-9]*/corrupt-T/' | sort | tr '\n' ' '); }
expect_files() { f=$(files); [ "$f" = "$1" ] || fail "files '$f', wanted '$1'"; }
sealed() { sha256sum "$ROOT/data/store.json" | cut -d' ' -f1; }
owned() { gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; }
daemon=""
# `daemon_start bare`: a daemon started on request with no login keyring
# unlocked (nor made), so it has no default collection.
daemon_start() {
  if [ "${1:-}" = bare ]; then
    gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
  else
    echo -n pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  fi
  daemon=$!
  until owned; do kill -0 "$daemon" 2>/dev/null || fail "the keyring daemon ended"; sleep 0.05; done
  # The login keyring is made or unlocked after the daemon took its name.
  [ "${1:-}" = bare ] || until gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
    -m org.freedesktop.Secret.Service.ReadAlias default | grep -q collection; do sleep 0.05; done
}
daemon_stop() { kill "$daemon"; wait "$daemon"; daemon=""; while owned; do sleep 0.05; done; }
monitor=""
trap '[ -z "$daemon" ] || kill "$daemon"; [ -z "$monitor" ] || kill "$monitor"' EXIT
# The secret service's method calls and prompts while the monitor runs; its
# log is whole once a call made after the probe's shows in it.
monitor_start() {
  dbus-monitor --session "type='method_call',interface='org.freedesktop.Secret.Service'" \
    "type='method_call',interface='org.freedesktop.Secret.Collection'" \
    "type='method_call',interface='org.freedesktop.Secret.Prompt'" >"$ROOT/bus.log" 2>&1 &
  monitor=$!
  until grep -q "member=NameLost" "$ROOT/bus.log"; do kill -0 "$monitor" 2>/dev/null || fail "no dbus-monitor"; sleep 0.05; done
}
monitor_stop() {
  gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
    -m org.freedesktop.Secret.Service.ReadAlias kestro-log-end >/dev/null
  until grep -q kestro-log-end "$ROOT/bus.log"; do sleep 0.05; done
  kill "$monitor"; wait "$monitor" 2>/dev/null; monitor=""
}
calls() { grep -c "; member=$1\$" "$ROOT/bus.log" || true; }
expect_calls() { n=$(calls "$1"); [ "$n" -le "$2" ] || fail "$n calls of $1, wanted at most $2"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$daemon/status"; }
# A store linked in from another folder stays that link, holding what it held,
# and no key file is made beside it.
link_kept() {
  [ -L "$ROOT/data/store.json" ] || fail "store.json is no longer the link"
  [ "$(sha256sum "$ROOT/synced/store.json" | cut -d' ' -f1)" = "$1" ] || fail "the linked store changed"
  expect_files ""; [ "$(ls "$ROOT/data")" = store.json ] || fail "data holds $(ls "$ROOT/data")"
}
lock_keyring() {
  gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.Lock \
    "['/org/freedesktop/secrets/collection/login']" >/dev/null || fail "cannot lock the keyring"
}
in_keyring() { secret-tool lookup purpose store 2>/dev/null; }
)sh";

// The script runs in the same bash as the helpers, after them. It sets `step` before its first
// check, because `fail` prints it and `set -u` ends the shell on an unset name. Shell variables
// end with the phase, so a later phase that compares the sealed file works out `before` again from
// the file on disk.
struct Phase {
  Bus bus;
  const char* script;
};

// The phases run in order on the same folders, and each builds on what the one before left there.
// A key file made in a phase without a bus, for example, is what the next phase expects to move
// into the keyring.
struct Case {
  const char* name;
  std::vector<Phase> phases;
};

// The scripts expect exit code 3 from the probe while the store waits for its key, and 4 when the
// key is lost and the store was set aside. File lists are sorted and joined with a space after
// each name, hence the blank at the end of "data/store.json "; the digits after "corrupt-" become
// T, so the name can be compared. Only regular files are listed, so a linked store.json gives "".
// `expect_calls` sets an upper limit; where a call must happen, the script compares the count
// itself.
const Case cases[] = {
    {"an unlocked keyring gives the key back at a new start and a new log-in",
     {{Bus::standard, R"sh(
        step=seal; daemon_start; probe set apiKey sk-1; expect_rc 0
        step="a new start"; probe get apiKey; expect_out '"sk-1"'; expect_files "data/store.json "
        step="a new log-in"; daemon_stop; daemon_start; probe get apiKey; expect_out '"sk-1"'
        [ -n "$(in_keyring)" ] || fail "the keyring holds no key")sh"}}},
    {"a daemon that comes late on a bus that cannot start it is used once it is there",
     {{Bus::no_activation, R"sh(
        step=seal; daemon_start; probe set apiKey sk-1; expect_rc 0; daemon_stop; before=$(sealed)
        step="no daemon"; probe get apiKey; expect_rc 3; expect_has "not available yet"
        expect_files "data/store.json "; [ "$(sealed)" = "$before" ] || fail "store.json changed"
        step="the daemon came"; daemon_start; probe get apiKey; expect_out '"sk-1"'; expect_files "data/store.json ")sh"}}},
    {"a key the keyring lost is made anew and the sealed store kept aside",
     {{Bus::standard, R"sh(
        step=seal; daemon_start; probe set apiKey sk-1; expect_rc 0; old=$(in_keyring)
        secret-tool clear purpose store || fail "cannot clear the item"
        step="the key is gone"; probe get apiKey; expect_rc 4; expect_has "no longer in the keyring"
        expect_has "kept as store.json.corrupt-"
        step="the next start"; probe get apiKey; expect_out absent; expect_files "data/store.json.corrupt-T "
        new=$(in_keyring); [ -n "$new" ] && [ "$new" != "$old" ] || fail "no new key in the keyring"
        probe set userId u-1; probe get userId; expect_out '"u-1"')sh"}}},
    {"a locked keyring keeps everything, and a quit leaves its unlock alone",
     {{Bus::standard, R"sh(
        step=seal; daemon_start; probe set apiKey sk-1; expect_rc 0; lock_keyring; before=$(sealed)
        step=locked; probe get apiKey; expect_rc 3; expect_has "locked"
        expect_files "data/store.json "; [ "$(sealed)" = "$before" ] || fail "store.json changed"
        step="a quit while the unlock is asked"; lock_keyring; probe leave; expect_rc 0
        kill -0 "$daemon" 2>/dev/null && owned || fail "the keyring daemon is gone"
        step="unlocked at a new log-in"; daemon_stop; daemon_start; probe get apiKey; expect_out '"sk-1"'
        expect_files "data/store.json ")sh"}}},
    // The key kept only in a second keyring, locked, while the login one is
    // open (the user's own second keyring, a login keyring reset since).
    {"a key in a locked keyring beside an open default one is unlocked there, and asked for once",
     {{Bus::standard, R"sh(
        step=seal; daemon_start; probe set apiKey sk-1; expect_rc 0; daemon_stop
        k="$XDG_DATA_HOME/keyrings"; cp "$k/login.keyring" "$k/other.keyring"
        daemon_start; secret-tool clear purpose store || fail "cannot clear the item"; before=$(sealed)
        step="locked elsewhere"; monitor_start; probe get apiKey; monitor_stop; expect_rc 3
        expect_calls Unlock 1; expect_files "data/store.json "; [ "$(sealed)" = "$before" ] || fail "store.json changed"
        grep -A3 "member=Unlock" "$ROOT/bus.log" | grep -q collection/other || fail "other was not asked to unlock")sh"}}},
    {"a bus found only at XDG_RUNTIME_DIR is the keyring's",
     {{Bus::runtime_dir, R"sh(
        step=seal; daemon_start; probe set apiKey sk-1; expect_rc 0
        step="without the address"; out=$(env -u DBUS_SESSION_BUS_ADDRESS "$PROBE" "$ROOT" get apiKey 2>/dev/null)
        expect_out '"sk-1"'; expect_files "data/store.json ")sh"}}},
    {"without any bus a stand-in key serves until the keyring answers, and a sealed store waits",
     {{Bus::none, R"sh(
        step="first start"; probe set apiKey sk-1; expect_rc 0; expect_files "config/store.key data/store.json ")sh"},
      {Bus::standard, R"sh(
        step="the keyring answers"; daemon_start; probe get apiKey; expect_out '"sk-1"'
        expect_files "data/store.json "; [ -n "$(in_keyring)" ] || fail "the key did not move into the keyring")sh"},
      {Bus::none, R"sh(
        step="no bus again"; before=$(sealed); probe get apiKey; expect_rc 3; expect_has "not available yet"
        expect_files "data/store.json "; [ "$(sealed)" = "$before" ] || fail "store.json changed")sh"},
      {Bus::standard, R"sh(
        step="back"; daemon_start; probe get apiKey; expect_out '"sk-1"'; expect_files "data/store.json ")sh"}}},
    {"a keyring without a login collection: a stand-in key moves with no prompt, once a start",
     {{Bus::none, R"sh(
        step="first start"; probe set apiKey sk-1; expect_rc 0; expect_files "config/store.key data/store.json ")sh"},
      {Bus::standard, R"sh(
        step="no collection"; daemon_start bare; monitor_start; probe opens 10 apiKey; monitor_stop
        expect_out '"sk-1"'; expect_calls CreateCollection 0; expect_calls Prompt 0; expect_calls CreateItem 0
        expect_calls SearchItems 1; expect_files "config/store.key data/store.json "
        step="a login keyring"; daemon_stop; daemon_start; monitor_start; probe opens 10 apiKey; monitor_stop
        expect_out '"sk-1"'; expect_calls Prompt 0; [ "$(calls CreateItem)" = 1 ] || fail "$(calls CreateItem) moves"
        expect_files "data/store.json "; [ -n "$(in_keyring)" ] || fail "the key did not move into the keyring")sh"}}},
    {"a first start without a login collection prompts at most once",
     {{Bus::standard, R"sh(
        step="first start"; daemon_start bare; monitor_start; probe opens 10 userId; monitor_stop
        expect_out absent; expect_calls Prompt 1; expect_calls CreateCollection 1; expect_files "config/store.key ")sh"}}},
    // The daemon's own heap settles over its first thousand requests or so,
    // whatever is asked: what is measured is the thousand after them.
    {"a locked keyring asked 1000 times leaves the daemon's memory where it was",
     {{Bus::standard, R"sh(
        step=seal; daemon_start; probe set apiKey sk-1; expect_rc 0; lock_keyring
        step="1000 opens"; coproc OPENS { "$PROBE" "$ROOT" held 1000 1000 2>"$ROOT/probe.err"; }
        to=${OPENS[1]}; from=${OPENS[0]}
        read -r line <&"$from"; [ "$line" = warm ] || fail "the probe said '$line'"; before=$(rss)
        echo >&"$to"; read -r line <&"$from"; [ "$line" = done ] || fail "the probe said '$line'"; after=$(rss)
        echo >&"$to"; wait "$OPENS_PID"
        [ $((after - before)) -le 100 ] || fail "the daemon grew from $before KiB to $after KiB"
        expect_files "data/store.json "; probe get apiKey; expect_rc 3)sh"}}},
    {"a store.json linked from another folder is judged on its file, the keyring absent or locked",
     {{Bus::standard, R"sh(
        step=seal; daemon_start; probe set apiKey sk-1; expect_rc 0; mkdir "$ROOT/synced"
        mv "$ROOT/data/store.json" "$ROOT/synced/"; ln -s "$ROOT/synced/store.json" "$ROOT/data/store.json"
        before=$(sealed); step=linked; probe get apiKey; expect_out '"sk-1"'; link_kept "$before")sh"},
      {Bus::none, R"sh(
        before=$(sealed); step="no keyring"; probe get apiKey; expect_rc 3; expect_has "not available yet"
        link_kept "$before"
        step="its folder not there"; mv "$ROOT/synced" "$ROOT/away"; probe get apiKey; expect_rc 3
        expect_has "cannot be reached now"; mv "$ROOT/away" "$ROOT/synced"; link_kept "$before")sh"},
      {Bus::standard, R"sh(
        before=$(sealed); step=locked; daemon_start; lock_keyring; probe get apiKey; expect_rc 3; expect_has "locked"
        link_kept "$before"
        step="unlocked at a new log-in"; daemon_stop; daemon_start; probe get apiKey; expect_out '"sk-1"'
        link_kept "$before")sh"}}},
};

// Returns the configuration for one bus. An empty `listen` lets the bus choose a socket name under
// /tmp, and dbus-run-session passes the address on. A path such as <root>/run/bus makes the socket
// appear exactly there. Without `activation` the service folders are left out, so a request to an
// absent secret service fails instead of starting one.
std::string bus_config(const fs::path& listen, bool activation) {
  // The policy lets a client own any name, which the keyring daemon needs for
  // org.freedesktop.secrets. It also allows eavesdropping, so that a monitor may see messages
  // addressed to others; the scripts count the secret service's calls that way.
  return std::string(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)") + (listen.empty() ? "unix:tmpdir=/tmp" : "unix:path=" + listen.string()) + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
)" + (activation ? "  <standard_session_servicedirs/>\n" : "") + "</busconfig>\n";
}

// The folders of one case. A phase takes no other state from the one before, so the same Session
// has to serve all phases of a case.
struct Session {
  fs::path root;

  // The variables start from this map and not from the test's own environment. DISPLAY and
  // DBUS_SESSION_BUS_ADDRESS are not in it, so a run does not meet the desktop or the keyring of
  // whoever runs the tests.
  platform::Environment env() const {
    // HOME and the XDG folders hold the keyring's own files, while ROOT is the folder given to the
    // probe, with the store under data and the key file under config. Keeping them apart lets the
    // file checks under ROOT ignore what the daemon writes. XDG_RUNTIME_DIR must stay the `run`
    // folder, as run() puts the bus of `runtime_dir` there.
    std::map<std::string, std::string> vars = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", (root / "home").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"XDG_DATA_HOME", (root / "home/.local/share").string()},
        {"XDG_CONFIG_HOME", (root / "home/.config").string()},
        {"XDG_CACHE_HOME", (root / "home/.cache").string()},
        {"PROBE", KESTRO_KEYRING_PROBE},
        {"ROOT", (root / "app").string()},
    };
    // Sanitizer settings are carried over so that a probe built with one follows the same options
    // as the tests. One that is not set stays unset rather than becoming empty.
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) vars[keep] = v;
    return platform::Environment::exactly(std::move(vars));
  }

  // Runs one phase and waits for its end. An error means the command could not be run at all; a
  // script whose check failed comes back as a value with an unsuccessful status, so callers look
  // at both.
  std::expected<platform::Captured, std::string> run(Bus bus, const std::string& script) const {
    std::vector<std::string> argv;
    const fs::path config = root / "bus.conf";
    // For `none` the argument list is still empty afterwards, so bash becomes the command itself
    // and runs with no bus around it.
    if (bus != Bus::none) {
      // Written anew for each phase with a bus, as phases of one case may want different ones. The
      // stream is a temporary that closes at the end of this statement, so the whole file is on
      // disk before dbus-run-session reads it.
      std::ofstream(config) << bus_config(bus == Bus::runtime_dir ? root / "run/bus" : fs::path(),
                                          bus == Bus::standard);
      argv = {"dbus-run-session", "--config-file=" + config.string(), "--"};
    }
    // Helpers and script go into a single `bash -c`, so they share functions, `$daemon` and the
    // EXIT trap. When `fail` exits with 1, that trap still ends a running daemon or monitor, and
    // dbus-run-session passes the script's exit status on to the caller.
    argv.insert(argv.end(), {"bash", "-c", std::string(helpers) + script});
    return platform::run_and_capture(argv, {.env = env()});
  }
};

// Expects a root that no earlier case used: an old login keyring or sealed store in it would
// change what the first phase finds.
Session fresh_session(const fs::path& root) {
  for (const char* d : {"home", "run", "app"}) fs::create_directories(root / d);
  // A runtime folder has to be open to its owner alone, with mode 0700, whatever the umask gave it
  // when it was created.
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  return Session{root};
}

// Why the daemon cannot run here, or nothing.
std::string cannot_run_daemon(const Session& session) {
  // `command -v` is built into the shell and is no program of its own, hence the bash around it.
  // The first tool not found ends the search and is the one named in the reason.
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "gdbus", "secret-tool"}) {
    auto found = platform::run_and_capture({"bash", "-c", std::string("command -v ") + tool});
    if (!found || !found->status.success()) return std::string(tool) + " is not installed (scripts/setup.sh installs it)";
  }
  // Having the tools installed does not show that they work here, in a container for example. This
  // starts a real daemon with the same helpers the cases use, waits until its login keyring
  // answers, and stops it again. The script sets `step` because `fail` prints it.
  auto tried = session.run(Bus::standard, "step=try; daemon_start; daemon_stop");
  if (!tried) return "cannot run dbus-run-session: " + tried.error();
  if (!tried->status.success()) return "the keyring daemon cannot run on a session bus here: " + tried->out + tried->err;
  return {};
}

}  // namespace

// All cases run in this one test, each in a folder of its own. A check that fails in a script ends
// only that case, and the next one still runs; a command that cannot be run at all ends the test,
// since the other cases would need it too.
TEST(StoreRealKeyring, EachStateOfTheKeyring) {
  {
    // The trial has its own folder, gone before the first case starts, so the login keyring it
    // makes is not found by any of them. The skip returns from the whole test.
    kestro::testing::TempFolder folder;
    if (auto why = cannot_run_daemon(fresh_session(folder.path())); !why.empty()) GTEST_SKIP() << why;
  }
  for (const auto& c : cases) {
    kestro::testing::TempFolder folder;
    const Session session = fresh_session(folder.path());
    for (std::size_t i = 0; i < c.phases.size(); ++i) {
      auto ran = session.run(c.phases[i].bus, c.phases[i].script);
      ASSERT_TRUE(ran) << c.name << ": " << ran.error();
      // Each helper call of the probe overwrites this file, so it holds the log of the last one
      // only. It is read after each phase and may not exist, if the script failed before its first
      // probe.
      auto log = util::read_file(folder.path() / "app/probe.err");
      const std::string probe_log = log ? *log : std::string("(none)");
      EXPECT_TRUE(ran->status.success()) << c.name << ", phase " << i + 1 << ": " << ran->out << ran->err
                                         << "\nthe last start's log:\n" << probe_log;
      // Later phases rely on the folders as this one should have left them, so going on would only
      // add failures that follow from the first.
      if (!ran->status.success()) break;
    }
  }
}
