#include "platform/secret_key.hpp"

#include <system_error>

#include "util/file_io.hpp"
#include "util/uuid.hpp"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kind = KeyringAnswer::Kind;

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
      return std::string(not_yet) + "no secret service answers on the session bus (" + answer.text +
             "), and the store files are sealed with its key; it is asked again at the next try";
    case Kind::nothing:
      return std::string(not_yet) + "the keyring holds no store key (it may be locked), and the store files are sealed with one";
    default:
      return "the store is not available: the keyring's store key is damaged, and the store files are sealed with it";
  }
}

}  // namespace

SecretKeySource::SecretKeySource(fs::path key_file, std::shared_ptr<Keyring> keyring, KeyringTimings timings)
    : key_file_(std::move(key_file)), keyring_(std::move(keyring)), timings_(timings) {}

SecretKeySource::~SecretKeySource() {
  {
    std::lock_guard lk(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (keyring_) keyring_->cancel();
  if (worker_.joinable()) worker_.join();
}

void SecretKeySource::set_timings(KeyringTimings timings) {
  std::lock_guard lk(mutex_);
  timings_ = timings;
}

KeyringAnswer SecretKeySource::ask(Call call, const std::string& value) {
  std::unique_lock lk(mutex_);
  const auto deadline = Clock::now() + timings_.wait;
  bool asked = false;
  std::string failure;  // the last of this attempt
  for (;;) {
    // A call still running may be one of an earlier attempt: its answer is
    // as good as a new one.
    if (!changed_.wait_until(lk, deadline, [&] { return !running_ || closing_; })) {
      if (!failure.empty()) return {Kind::unavailable, failure};
      return {Kind::unavailable, "the keyring did not answer within " + std::to_string(timings_.wait.count()) + " ms"};
    }
    if (closing_) return {Kind::unavailable, "the application is closing"};
    if (late_answer_ && running_call_ == call) {
      KeyringAnswer answer = std::move(*late_answer_);
      late_answer_.reset();
      if (answer.kind != Kind::unavailable) return answer;
      if (asked) {
        failure = answer.text;
        if (Clock::now() + timings_.retry_pause >= deadline) return answer;
        changed_.wait_for(lk, timings_.retry_pause, [&] { return closing_; });
        if (closing_) return answer;
      }
      // An old failure says nothing about now: ask again.
    }
    late_answer_.reset();
    if (worker_.joinable()) worker_.join();  // done: it is not running
    running_ = true;
    running_call_ = call;
    asked = true;
    try {
      worker_ = std::thread([this, call, value] {
        KeyringAnswer answer = call == Call::lookup ? keyring_->lookup() : keyring_->store(value);
        std::lock_guard done(mutex_);
        late_answer_ = std::move(answer);
        running_ = false;
        changed_.notify_all();
      });
    } catch (const std::system_error& e) {
      running_ = false;
      return {Kind::unavailable, std::string("cannot start a thread to ask the keyring: ") + e.what()};
    }
  }
}

// Sealed files without a key file were sealed with a keyring's key, so a
// secret service that nobody provides now is most likely one not started yet
// (one that starts with the session rather than on request). Only once it has
// stayed away for the grace is it taken for gone: the sealed files cannot be
// read again, and the application must stay usable.
bool SecretKeySource::absent_for_good() {
  std::lock_guard lk(mutex_);
  const auto now = Clock::now();
  if (!absent_since_) absent_since_ = now;
  return now - *absent_since_ >= timings_.absent_grace;
}

std::expected<std::string, std::string> SecretKeySource::from_key_file() {
  std::string fresh = util::random_bytes(32);
  std::error_code ec;
  util::make_private_folders(key_file_.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + key_file_.parent_path().string() + ": " + ec.message());
  if (auto w = util::write_file_atomic(key_file_, hex(fresh) + "\n", util::FileSecrecy::secret); !w)
    return std::unexpected("cannot write the store key file: " + w.error());
  return fresh;
}

std::expected<std::string, std::string> SecretKeySource::get_or_create(const SealedFilesCheck& sealed_files_exist) {
  // A key file left from an earlier start without a keyring stays the key:
  // the files it protects must remain readable.
  std::error_code ec;
  const bool have_file = fs::exists(key_file_, ec);
  if (ec) return std::unexpected("cannot look for the store key file " + key_file_.string() + ": " + ec.message());
  if (have_file) {
    auto text = util::read_file(key_file_);
    if (!text) return std::unexpected("cannot read the store key file: " + text.error());
    auto key = unhex(*text);
    if (!key) return std::unexpected(std::string("the store key file is damaged"));
    return *key;
  }
  if (!keyring_) return from_key_file();

  const KeyringAnswer found = ask(Call::lookup, {});
  if (found.kind == Kind::value)
    if (auto key = unhex(found.text)) return *key;

  // Only a new key would do now, and none is made while something sealed
  // with the one in use exists.
  auto sealed = sealed_files_exist();
  if (!sealed) return std::unexpected(std::string(not_yet) + sealed.error());
  if (*sealed && !(found.kind == Kind::absent && absent_for_good())) return std::unexpected(sealed_key_missing(found));
  if (found.kind == Kind::absent || found.kind == Kind::unavailable) return from_key_file();

  const KeyringAnswer kept = ask(Call::store, hex(util::random_bytes(32)));
  if (kept.kind == Kind::value)
    if (auto key = unhex(kept.text)) return *key;
  return from_key_file();
}

}  // namespace kestro::platform
