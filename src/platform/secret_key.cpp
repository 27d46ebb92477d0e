#include "platform/secret_key.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/file_io.hpp"
#include "util/uuid.hpp"

namespace kestro::platform {

namespace fs = std::filesystem;
using Kind = KeyringAnswer::Kind;

struct SecretKeySource::State {
  const fs::path key_file;
  const std::shared_ptr<Keyring> keyring;

  std::mutex mutex;
  std::condition_variable changed;
  KeyringTimings timings;
  bool closing = false;
  KeyState where;                      // what the keyring last said
  std::optional<std::string> key;      // there once `where` has a key
  std::optional<std::string> failure;  // why the last request gave no key
  std::optional<std::string> notice;
  std::vector<std::function<void()>> when_key;
};

namespace {

using State = SecretKeySource::State;

std::string hex(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  if (s.size() != 64) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

constexpr std::string_view not_yet = key_not_yet_prefix;

// Why the key in use cannot be had now, while files sealed with it exist.
std::string sealed_key_missing(const KeyringAnswer& answer) {
  switch (answer.kind) {
    case Kind::unavailable:
      return std::string(not_yet) + "the keyring could not be asked (" + answer.text + "); it is asked again at the next try";
    case Kind::absent:
      return std::string(not_yet) + "the keyring cannot be reached (" + answer.text +
             "), and the store files are sealed with its key; it is asked again at the next try";
    case Kind::locked:
    case Kind::declined:
      return std::string(not_yet) + answer.text + "; the store opens once it is unlocked";
    case Kind::no_collection:
      return std::string(not_yet) + answer.text;
    default:
      return "the store is not available: the keyring's store key is damaged, and the store files are sealed with it";
  }
}

// What one step of a request heard, and what it brought.
struct Heard {
  KeyHeard what;
  std::optional<std::string> key;
  std::optional<std::string> failure;
  std::optional<std::string> notice;
};

KeyHeard heard_of(const KeyringAnswer& answer) {
  switch (answer.kind) {
    case Kind::locked:
    case Kind::declined:
      return KeyHeard::locked;
    case Kind::no_collection:
      return KeyHeard::no_collection;
    case Kind::value:
      return KeyHeard::damaged;
    default:
      return KeyHeard::cannot_ask;
  }
}

std::expected<std::optional<std::string>, std::string> read_key_file(const fs::path& file) {
  std::error_code ec;
  const bool have = fs::exists(file, ec);
  if (ec) return std::unexpected("cannot look for the store key file " + file.string() + ": " + ec.message());
  if (!have) return std::nullopt;
  auto text = util::read_file(file);
  if (!text) return std::unexpected("cannot read the store key file: " + text.error());
  auto key = unhex(*text);
  if (!key) return std::unexpected(std::string("the store key file is damaged"));
  return key;
}

std::expected<std::string, std::string> write_key_file(const fs::path& file) {
  std::string fresh = util::random_bytes(32);
  std::error_code ec;
  util::make_private_folders(file.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + file.parent_path().string() + ": " + ec.message());
  if (auto w = util::write_file_atomic(file, hex(fresh) + "\n", util::FileSecrecy::secret); !w)
    return std::unexpected("cannot write the store key file: " + w.error());
  return fresh;
}

bool closing(State& s) {
  std::lock_guard lk(s.mutex);
  return s.closing;
}

Heard closing_now() { return {.what = KeyHeard::cannot_ask, .failure = std::string(not_yet) + "the application is closing"}; }

// A stand-in key while nothing is sealed and the keyring cannot take one.
Heard stand_in(State& s, const std::string& why) {
  if (closing(s)) return closing_now();
  auto key = write_key_file(s.key_file);
  if (!key) return {.what = KeyHeard::cannot_ask, .failure = key.error()};
  return {.what = KeyHeard::stand_in,
          .key = std::move(*key),
          .notice = "the store key is kept in " + s.key_file.string() + " for now (" + why +
                    "); it moves into the keyring once the keyring answers"};
}

// Finds the keyring's key, or makes one where nothing sealed can be lost.
Heard find_key(State& s, const SealedFilesCheck& sealed_files_exist, bool may_prompt) {
  const KeyringAnswer found = s.keyring->lookup();
  if (found.kind == Kind::value)
    if (auto key = unhex(found.text)) return {.what = KeyHeard::key, .key = std::move(*key)};

  auto sealed = sealed_files_exist();
  if (!sealed) return {.what = KeyHeard::cannot_ask, .failure = std::string(not_yet) + sealed.error()};
  if (*sealed && found.kind != Kind::gone) return {.what = heard_of(found), .failure = sealed_key_missing(found)};
  if (!*sealed && found.kind != Kind::gone && found.kind != Kind::value) return stand_in(s, found.text);

  // The keyring answered, unlocked, that it holds no usable key: a new one
  // goes into it. Files sealed with the lost one cannot be read by anything.
  if (closing(s)) return closing_now();
  const KeyringAnswer kept = s.keyring->store(hex(util::random_bytes(32)));
  if (kept.kind == Kind::value)
    if (auto key = unhex(kept.text)) {
      if (!*sealed) return {.what = KeyHeard::new_key, .key = std::move(*key)};
      return {.what = KeyHeard::new_key_over_lost,
              .key = std::move(*key),
              .notice = "the keyring no longer holds the key the store files were sealed with (it was removed, or "
                        "the keyring was reset); a new key was made, and each file sealed with the old one is kept "
                        "aside when it is next opened"};
    }
  // Without a collection the desktop is asked to make one, once in a run.
  if (kept.kind == Kind::no_collection && (*sealed || may_prompt))
    return {.what = KeyHeard::no_collection,
            .failure = sealed_key_missing(kept) + (may_prompt ? "; the desktop is asked to make one" : "")};
  if (*sealed) return {.what = heard_of(kept), .failure = sealed_key_missing(kept)};
  return stand_in(s, kept.text);
}

// The desktop's prompt: the user unlocks the keyring, or does not.
Heard unlock_keyring(State& s) {
  const KeyringAnswer answer = s.keyring->unlock();
  if (answer.kind == Kind::value) return {.what = KeyHeard::granted};
  if (answer.kind == Kind::absent || answer.kind == Kind::unavailable)
    return {.what = KeyHeard::cannot_ask, .failure = sealed_key_missing(answer)};
  return {.what = KeyHeard::dismissed,
          .failure = sealed_key_missing({Kind::declined, "the keyring was left locked at its prompt"})};
}

// The desktop's prompt to make a default collection; whatever keeps it from
// making one counts as the user's no, so it is not shown again in this run.
Heard create_collection(State& s) {
  const KeyringAnswer answer = s.keyring->create_default();
  if (answer.kind == Kind::value) return {.what = KeyHeard::granted};
  return {.what = KeyHeard::dismissed, .failure = std::string(not_yet) + answer.text};
}

// The key file's key goes into the keyring's default collection where one
// exists and is unlocked, with no prompt; the file goes once the keyring
// holds it.
Heard move_key_file(State& s, const std::string& key) {
  KeyringAnswer found = s.keyring->lookup();
  if (found.kind == Kind::gone) {
    if (closing(s)) return {.what = KeyHeard::not_moved};
    found = s.keyring->store(hex(key));
  }
  if (found.kind != Kind::value) return {.what = KeyHeard::not_moved};
  if (found.text != hex(key)) {
    // Whatever it opens stays readable: neither key is given up.
    return {.what = KeyHeard::other_key,
            .notice = "the keyring holds another store key than " + s.key_file.string() +
                      "; the key file stays in use, and the keyring's key is left as it is"};
  }
  std::error_code ec;
  fs::remove(s.key_file, ec);
  if (ec) return {.what = KeyHeard::not_moved};
  return {.what = KeyHeard::moved, .notice = "the store key moved into the keyring; " + s.key_file.string() + " was removed"};
}

// Under the state's mutex.
void key_arrived(State& s) {
  auto ready = std::exchange(s.when_key, {});
  for (auto& fn : ready) fn();
}

// One request: each step is what the stage asks for, and what it heard moves
// the stage; it ends where the stage asks for nothing more.
void run_request(const std::shared_ptr<State>& s, const SealedFilesCheck& sealed_files_exist) {
  for (;;) {
    KeyState where;
    std::optional<std::string> key;
    {
      std::lock_guard lk(s->mutex);
      if (s->closing) return;
      where = s->where;
      key = s->key;
    }
    Heard heard;
    switch (where.stage) {
      case KeyStage::asking: heard = find_key(*s, sealed_files_exist, where.may_prompt); break;
      case KeyStage::prompt_up: heard = unlock_keyring(*s); break;
      case KeyStage::creating: heard = create_collection(*s); break;
      case KeyStage::moving: heard = move_key_file(*s, *key); break;
      default: return;
    }
    std::lock_guard lk(s->mutex);
    s->where = next(s->where, heard.what, KeyClock::now(), s->timings.moves);
    if (heard.notice) s->notice = std::move(heard.notice);
    if (heard.key) {
      s->key = std::move(heard.key);
      s->failure.reset();
      key_arrived(*s);
    } else if (heard.failure) {
      s->failure = std::move(heard.failure);
    }
    s->changed.notify_all();
    // Decided under the lock: once the request has ended, a caller may start
    // the next one at once, and this thread must not take up its steps.
    if (!request_running(s->where.stage)) return;
  }
}

// Under the state's mutex, with no request running.
void start_request(const std::shared_ptr<State>& s, const SealedFilesCheck& sealed_files_exist) {
  const KeyState before = s->where;
  s->where = next(before, KeyHeard::asked, KeyClock::now(), s->timings.moves);
  try {
    std::thread([s, sealed_files_exist] { run_request(s, sealed_files_exist); }).detach();
  } catch (const std::system_error& e) {
    if (s->key) {
      s->where = next(s->where, KeyHeard::not_moved, KeyClock::now(), s->timings.moves);
    } else {
      s->where = next(s->where, KeyHeard::cannot_ask, KeyClock::now(), s->timings.moves);
      s->failure = std::string(not_yet) + "cannot start a thread to ask the keyring: " + e.what();
    }
  }
}

}  // namespace

SecretKeySource::SecretKeySource(fs::path key_file, std::shared_ptr<Keyring> keyring, KeyringTimings timings)
    : state_(std::make_shared<State>(std::move(key_file), std::move(keyring))) {
  state_->timings = timings;
}

// A request still running keeps the state; nothing waits for it.
SecretKeySource::~SecretKeySource() {
  std::lock_guard lk(state_->mutex);
  state_->closing = true;
  state_->when_key.clear();
  state_->changed.notify_all();
}

void SecretKeySource::set_timings(KeyringTimings timings) {
  std::lock_guard lk(state_->mutex);
  state_->timings = timings;
  state_->changed.notify_all();
}

std::optional<std::string> SecretKeySource::take_notice() {
  std::lock_guard lk(state_->mutex);
  return std::exchange(state_->notice, std::nullopt);
}

bool SecretKeySource::asking() const {
  std::lock_guard lk(state_->mutex);
  return request_running(state_->where.stage);
}

bool SecretKeySource::replaced_lost_key() const {
  std::lock_guard lk(state_->mutex);
  return state_->where.stage == KeyStage::replaced;
}

bool SecretKeySource::key_comes_by_itself() const {
  std::lock_guard lk(state_->mutex);
  return platform::key_comes_by_itself(state_->where.stage);
}

KeyState SecretKeySource::state() const {
  std::lock_guard lk(state_->mutex);
  return state_->where;
}

void SecretKeySource::when_key(std::function<void()> ready) {
  std::lock_guard lk(state_->mutex);
  if (state_->key)
    ready();
  else
    state_->when_key.push_back(std::move(ready));
}

std::expected<std::string, std::string> SecretKeySource::get_or_create(const SealedFilesCheck& sealed_files_exist,
                                                                       KeyWait wait) {
  const auto& s = state_;
  const KeyCaller caller = wait == KeyWait::bounded ? KeyCaller::page : KeyCaller::application;
  std::unique_lock lk(s->mutex);
  if (!s->key && !request_running(s->where.stage)) {
    // A key file left by an earlier start stays the key: the files it
    // protects must remain readable.
    auto from_file = read_key_file(s->key_file);
    if (!from_file) return std::unexpected(from_file.error());
    if (*from_file) {
      s->key = std::move(**from_file);
      s->where = next(s->where, KeyHeard::key_file, KeyClock::now(), s->timings.moves);
      s->failure.reset();
      key_arrived(*s);
    } else if (!s->keyring) {
      // Made under the lock: callers that come at once would each write a
      // key, and the file could keep another one than the key in use.
      auto made = write_key_file(s->key_file);
      if (!made) return made;
      s->key = std::move(*made);
      key_arrived(*s);
      return *s->key;
    }
  }
  if (s->key) {
    if (s->keyring && request_due(s->where, caller, KeyClock::now())) start_request(s, sealed_files_exist);
    return *s->key;
  }

  const auto deadline = KeyClock::now() + (wait == KeyWait::bounded ? s->timings.wait : std::chrono::milliseconds(0));
  bool asked = false;  // by this call
  for (;;) {
    if (!request_running(s->where.stage)) {
      if (asked) {
        // This call's request failed: only a keyring that could not be asked
        // may answer a moment later, so within the wait it is asked again.
        if (s->where.stage != KeyStage::cannot_ask) break;
        if (KeyClock::now() + s->timings.retry_pause >= deadline) break;
        s->changed.wait_for(lk, s->timings.retry_pause, [&] { return s->closing || s->key.has_value(); });
        if (s->key) return *s->key;
        if (s->closing) break;
      }
      if (!request_running(s->where.stage) && request_due(s->where, caller, KeyClock::now()))
        start_request(s, sealed_files_exist);
      asked = true;
      if (!request_running(s->where.stage)) break;
    }
    s->changed.wait_until(lk, deadline,
                          [&] { return s->closing || !request_running(s->where.stage) || s->key.has_value(); });
    if (s->key) return *s->key;
    if (s->closing || request_running(s->where.stage)) break;
  }
  if (s->closing) return std::unexpected(std::string(not_yet) + "the application is closing");
  if (s->failure) return std::unexpected(*s->failure);
  return std::unexpected(std::string(not_yet) + "the keyring is being asked for the store key");
}

}  // namespace kestro::platform
