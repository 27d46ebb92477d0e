#include "platform/secret_key.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/file_io.hpp"
#include "util/uuid.hpp"

namespace kestro::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kind = KeyringAnswer::Kind;

struct SecretKeySource::State {
  const fs::path key_file;
  const std::shared_ptr<Keyring> keyring;

  std::mutex mutex;
  std::condition_variable changed;
  KeyringTimings timings;
  bool closing = false;
  std::optional<std::string> key;
  bool from_key_file = false;      // `key` is the key file's, not yet in the keyring
  bool migration_settled = false;  // the keyring answered about the key file's key
  bool replaced_lost_key = false;
  bool running = false;            // a request is on its way
  std::uint64_t finished = 0;      // requests ended
  std::optional<std::string> failure;  // why the last request gave no key
  bool failure_passes = false;         // the keyring could not be asked: asking again may help now
  std::optional<std::string> notice;
  bool unlocking = false;          // the keyring's unlock prompt may be up
  bool unlock_declined = false;    // the user left the keyring locked: no new prompt
  std::optional<KeyringAnswer> unlock_answer;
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

constexpr std::string_view not_yet = "the store is not available yet: ";

// Why the key in use cannot be had now, while files sealed with it exist.
std::string sealed_key_missing(const KeyringAnswer& answer) {
  switch (answer.kind) {
    case Kind::unavailable:
      return std::string(not_yet) + "the keyring could not be asked (" + answer.text + "); it is asked again at the next try";
    case Kind::absent:
      return std::string(not_yet) + "the keyring cannot be reached (" + answer.text +
             "), and the store files are sealed with its key; it is asked again at the next try";
    case Kind::locked:
      return std::string(not_yet) + answer.text + "; the store opens once it is unlocked";
    default:
      return "the store is not available: the keyring's store key is damaged, and the store files are sealed with it";
  }
}

// What one request came to.
struct Outcome {
  std::optional<std::string> key;
  bool from_key_file = false;
  bool replaced_lost_key = false;
  std::optional<std::string> failure;
  bool failure_passes = false;
  std::optional<std::string> notice;
};

Outcome failed(std::string text) { return {.failure = std::move(text)}; }

// Only a keyring that could not be asked may answer a moment later; a locked
// one waits for its user.
Outcome sealed_key_failure(const KeyringAnswer& answer) {
  return {.failure = sealed_key_missing(answer),
          .failure_passes = answer.kind == Kind::unavailable || answer.kind == Kind::absent};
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

// A stand-in key while nothing is sealed and the keyring cannot take one.
Outcome stand_in(State& s, const std::string& why) {
  if (closing(s)) return failed("the application is closing");
  auto key = write_key_file(s.key_file);
  if (!key) return failed(key.error());
  return {.key = std::move(*key),
          .from_key_file = true,
          .notice = "the store key is kept in " + s.key_file.string() + " for now (" + why +
                    "); it moves into the keyring once the keyring answers"};
}

// The unlock runs on a thread of its own and may wait for the user as long as
// the prompt stays up; the request waits for it only within `unlock_wait`.
KeyringAnswer unlock_within_wait(const std::shared_ptr<State>& s, const KeyringAnswer& locked) {
  std::unique_lock lk(s->mutex);
  if (s->unlock_declined) return locked;  // no new prompt after the user's answer
  if (!s->unlocking) {
    s->unlocking = true;
    s->unlock_answer.reset();
    try {
      std::thread([s] {
        KeyringAnswer answer = s->keyring->unlock();
        std::lock_guard done(s->mutex);
        s->unlocking = false;
        if (answer.kind == Kind::locked) s->unlock_declined = true;
        s->unlock_answer = std::move(answer);
        s->changed.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      s->unlocking = false;
      return {Kind::unavailable, std::string("cannot start a thread to unlock the keyring: ") + e.what()};
    }
  }
  s->changed.wait_for(lk, s->timings.unlock_wait, [&] { return !s->unlocking || s->closing; });
  if (s->unlocking || !s->unlock_answer) return {Kind::locked, locked.text + "; it was asked to unlock"};
  if (s->unlock_answer->kind == Kind::locked) return locked;
  return *s->unlock_answer;
}

// Finds the keyring's key, or makes one where nothing sealed can be lost.
Outcome find_key(const std::shared_ptr<State>& s, const SealedFilesCheck& sealed_files_exist) {
  KeyringAnswer found = s->keyring->lookup();
  if (found.kind == Kind::value)
    if (auto key = unhex(found.text)) return {.key = std::move(*key)};

  auto sealed = sealed_files_exist();
  if (!sealed) return {.failure = std::string(not_yet) + sealed.error(), .failure_passes = true};

  if (found.kind == Kind::locked && *sealed) {
    const KeyringAnswer unlocked = unlock_within_wait(s, found);
    if (unlocked.kind != Kind::value) return sealed_key_failure(unlocked);
    found = s->keyring->lookup();
    if (found.kind == Kind::value)
      if (auto key = unhex(found.text)) return {.key = std::move(*key)};
    if (found.kind != Kind::gone) return sealed_key_failure(found);
  }
  if (found.kind == Kind::value && *sealed) return sealed_key_failure(found);  // damaged
  if (found.kind != Kind::gone && found.kind != Kind::value) {
    if (*sealed) return sealed_key_failure(found);
    return stand_in(*s, found.text);
  }

  // The keyring answered, unlocked, that it holds no usable key: a new one
  // goes into it. Files sealed with the lost one cannot be read by anything.
  if (closing(*s)) return failed("the application is closing");
  const KeyringAnswer kept = s->keyring->store(hex(util::random_bytes(32)));
  if (kept.kind == Kind::value)
    if (auto key = unhex(kept.text)) {
      if (!*sealed) return {.key = std::move(*key)};
      return {.key = std::move(*key),
              .replaced_lost_key = true,
              .notice = "the keyring no longer holds the key the store files were sealed with (it was removed, or "
                        "the keyring was reset); a new key was made, and each file sealed with the old one is kept "
                        "aside when it is next opened"};
    }
  if (*sealed) return sealed_key_failure(kept);
  return stand_in(*s, kept.text);
}

// The key file's key goes into the keyring once the keyring answers; the
// file goes once the keyring holds it.
Outcome move_key_file(const std::shared_ptr<State>& s, const std::string& key) {
  Outcome out{.key = key, .from_key_file = true};
  KeyringAnswer found = s->keyring->lookup();
  if (found.kind == Kind::gone) {
    if (closing(*s)) return out;
    found = s->keyring->store(hex(key));
  }
  if (found.kind != Kind::value) return out;  // asked again later
  if (found.text != hex(key)) {
    // Whatever it opens stays readable: neither key is given up.
    out.from_key_file = false;
    out.notice = "the keyring holds another store key than " + s->key_file.string() +
                 "; the key file stays in use, and the keyring's key is left as it is";
    return out;
  }
  std::error_code ec;
  fs::remove(s->key_file, ec);
  if (ec) return out;
  out.from_key_file = false;
  out.notice = "the store key moved into the keyring; " + s->key_file.string() + " was removed";
  return out;
}

void settle(const std::shared_ptr<State>& s, Outcome out, bool migrating) {
  std::lock_guard lk(s->mutex);
  s->running = false;
  ++s->finished;
  if (out.notice) s->notice = std::move(out.notice);
  if (migrating) {
    s->migration_settled = !out.from_key_file;
  } else if (out.key) {
    s->key = std::move(out.key);
    s->from_key_file = out.from_key_file;
    s->replaced_lost_key = out.replaced_lost_key;
    s->failure.reset();
  } else {
    s->failure = std::move(out.failure);
    s->failure_passes = out.failure_passes;
  }
  s->changed.notify_all();
}

// Under the state's mutex, with no request running.
void start_request(const std::shared_ptr<State>& s, const SealedFilesCheck& sealed_files_exist) {
  const bool migrating = s->key.has_value();
  std::optional<std::string> key = s->key;
  s->running = true;
  try {
    std::thread([s, sealed_files_exist, migrating, key] {
      settle(s, migrating ? move_key_file(s, *key) : find_key(s, sealed_files_exist), migrating);
    }).detach();
  } catch (const std::system_error& e) {
    s->running = false;
    if (!migrating) s->failure = std::string(not_yet) + "cannot start a thread to ask the keyring: " + e.what();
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
  return state_->running;
}

bool SecretKeySource::replaced_lost_key() const {
  std::lock_guard lk(state_->mutex);
  return state_->replaced_lost_key;
}

std::expected<std::string, std::string> SecretKeySource::get_or_create(const SealedFilesCheck& sealed_files_exist,
                                                                       KeyWait wait) {
  const auto& s = state_;
  std::unique_lock lk(s->mutex);
  if (!s->key) {
    // A key file left by an earlier start stays the key: the files it
    // protects must remain readable.
    auto from_file = read_key_file(s->key_file);
    if (!from_file) return std::unexpected(from_file.error());
    if (*from_file) {
      s->key = std::move(**from_file);
      s->from_key_file = true;
    } else if (!s->keyring) {
      lk.unlock();
      auto made = write_key_file(s->key_file);
      if (!made) return made;
      lk.lock();
      if (!s->key) s->key = std::move(*made);
      return *s->key;
    }
  }
  if (s->key) {
    if (s->keyring && s->from_key_file && !s->migration_settled && !s->running) start_request(s, sealed_files_exist);
    return *s->key;
  }

  const auto deadline = Clock::now() + (wait == KeyWait::bounded ? s->timings.wait : std::chrono::milliseconds(0));
  bool asked = false;  // by this call
  for (;;) {
    if (!s->running) {
      if (asked) {
        // This call's request failed: within the wait, ask again after a pause.
        if (!s->failure_passes) break;
        if (Clock::now() + s->timings.retry_pause >= deadline) break;
        s->changed.wait_for(lk, s->timings.retry_pause, [&] { return s->closing || s->key.has_value(); });
        if (s->key) return *s->key;
        if (s->closing) break;
      }
      // An earlier request's failure says nothing about now: ask again.
      if (!s->running) start_request(s, sealed_files_exist);
      asked = true;
      if (!s->running) break;
    }
    s->changed.wait_until(lk, deadline, [&] { return s->closing || !s->running || s->key.has_value(); });
    if (s->key) return *s->key;
    if (s->closing || s->running) break;
  }
  if (s->closing) return std::unexpected(std::string(not_yet) + "the application is closing");
  if (s->failure) return std::unexpected(*s->failure);
  return std::unexpected(std::string(not_yet) + "the keyring is being asked for the store key");
}

}  // namespace kestro::platform
