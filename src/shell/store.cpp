/*
 * Keeps JSON objects in files, sealed with AES-GCM when the key is not empty, and hands out one
 * shared Store per normalised path. StoreRegistry::open gets the key first and only then takes its
 * lock, looks in the map and reads the file. A Store changes in memory alone until save or flush
 * writes the whole object; version_ against saved_version_ tells flush whether there is anything
 * to write. In a Store, save_mutex_ comes before data_mutex_: the first orders file access, the
 * second guards contents and version and is not held during file work.
 */
#include "shell/store.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/secret_key.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/time_format.hpp"

namespace kestro::shell {
namespace fs = std::filesystem;

namespace {

std::expected<Json, std::string> decode_store_file(const std::string& bytes, const std::string& key) {
  std::string text;
  // The magic stands in the clear before the sealed bytes and is also given to aes_gcm_open, just
  // as save gives it to aes_gcm_seal. The two calls have to agree, or stored files stop opening.
  if (bytes.starts_with(sealed_store_magic)) {
    auto plain = util::aes_gcm_open(key, std::string_view(bytes).substr(sealed_store_magic.size()), sealed_store_magic);
    if (!plain) return std::unexpected(plain.error());
    text = std::move(*plain);
  } else {
    text = bytes;  // a file from before protection: read as it is
  }
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  // get and set address members by name, so valid JSON such as [1,2] is refused too.
  if (!parsed->is_object()) return std::unexpected(std::string("the store file does not hold a JSON object"));
  return std::move(*parsed);
}

// Whether `file` begins with the sealed form's magic; a file that is not
// there is not sealed. A link is judged on the file it names (a store linked
// in from a synced folder): one that cannot be followed now, its target not
// there yet, cannot tell.
std::expected<bool, std::string> sealed_file(const fs::path& file) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would block here.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      // open reports ENOENT both for a missing name and for a link with a missing target; lstat
      // does not follow the link and so tells them apart.
      struct stat named {};
      if (::lstat(file.c_str(), &named) != 0 && errno == ENOENT) return false;
      return std::unexpected("cannot tell whether " + file.string() +
                             " is sealed: it is a link whose file cannot be reached now");
    }
    return std::unexpected("cannot read " + file.string() + ": " + util::errno_text(err));
  }
  std::string head(sealed_store_magic.size(), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return err == EISDIR ? std::expected<bool, std::string>(false)
                           : std::unexpected("cannot read " + file.string() + ": " + util::errno_text(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == head.size() && head == sealed_store_magic;
}

// A link whose file cannot be reached now (its folder not mounted yet) holds
// a store that is not there yet: an empty one saved over it would put a file
// in the link's place.
std::optional<std::string> unreachable_link(const fs::path& file) {
  // Tests only that the name is a link; the caller's fs::exists has to have found the target
  // missing first.
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(file, ec))) return std::nullopt;
  return "the store is not available yet: " + file.string() + " is a link whose file cannot be reached now";
}

}  // namespace

Store::Store(fs::path file, std::string key, Json contents)
    : file_(std::move(file)), key_(std::move(key)), data_(std::move(contents)) {}

std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lk(data_mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool Store::has(const std::string& key) const {
  std::lock_guard lk(data_mutex_);
  return data_.contains(key);
}

void Store::set(const std::string& key, Json value) {
  std::lock_guard lk(data_mutex_);
  data_[key] = std::move(value);
  // Counts writes, not differences: setting an equal value makes the next flush save again,
  // whereas erase counts only a real removal.
  ++version_;
}

bool Store::erase(const std::string& key) {
  std::lock_guard lk(data_mutex_);
  bool erased = data_.erase(key) > 0;
  if (erased) ++version_;
  return erased;
}

void Store::clear() {
  std::lock_guard lk(data_mutex_);
  data_ = Json::object();
  ++version_;
}

Json Store::entries() const {
  std::lock_guard lk(data_mutex_);
  return data_;
}

std::size_t Store::size() const {
  std::lock_guard lk(data_mutex_);
  return data_.size();
}

std::expected<void, std::string> Store::save() {
  std::lock_guard save_lock(save_mutex_);
  std::string text;
  std::uint64_t version;
  {
    // Text and version are taken under one lock so they belong together. If version 7 is being
    // written when a set makes it 8, saved_version_ becomes 7 and the next flush still sees a
    // change.
    std::lock_guard lk(data_mutex_);
    text = util::to_json_text(data_);
    version = version_;
  }
  std::string bytes;
  if (key_.empty()) {
    bytes = std::move(text);
  } else {
    auto sealed = util::aes_gcm_seal(key_, text, sealed_store_magic);
    if (!sealed) return std::unexpected(sealed.error());
    bytes.reserve(sealed_store_magic.size() + sealed->size());
    bytes.append(sealed_store_magic).append(*sealed);
  }
  std::error_code ec;
  util::make_private_folders(file_.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  auto written = util::write_file_atomic(file_, bytes, util::FileSecrecy::secret);
  if (!written) return written;
  // Reached only after a successful write; a failed save leaves the store marked as changed.
  saved_version_ = version;
  return {};
}

std::expected<void, std::string> Store::flush() {
  {
    // Waiting for save_mutex_ lets a running save record its version before the comparison. Both
    // locks end with this block because save takes them itself.
    std::lock_guard save_lock(save_mutex_);
    std::lock_guard lk(data_mutex_);
    if (version_ == saved_version_) return {};
  }
  return save();
}

// Replaces the contents with those of the file, dropping unsaved changes; a missing file gives an
// empty object. On an error the contents in memory stay as they were.
std::expected<void, std::string> Store::reload() {
  std::lock_guard save_lock(save_mutex_);
  Json contents = Json::object();
  std::error_code ec;
  if (fs::exists(file_, ec)) {
    auto bytes = util::read_file(file_);
    if (!bytes) return std::unexpected("failed to read " + file_.string() + ": " + bytes.error());
    auto decoded = decode_store_file(*bytes, key_);
    if (!decoded) return std::unexpected("failed to load " + file_.string() + ": " + decoded.error());
    contents = std::move(*decoded);
  } else if (ec) {
    return std::unexpected("failed to open " + file_.string() + ": " + ec.message());
  } else if (auto link = unreachable_link(file_)) {
    return std::unexpected(*link);
  }
  std::lock_guard lk(data_mutex_);
  data_ = std::move(contents);
  // Both numbers become equal, for example 10 after 9, so flush has nothing to write.
  saved_version_ = ++version_;
  return {};
}

StoreRegistry::StoreRegistry(Paths paths) : paths_(std::move(paths)) {}

StoreRegistry::~StoreRegistry() = default;

void StoreRegistry::set_keyring_timings(platform::KeyringTimings timings) {
  std::lock_guard lk(mutex_);
  keyring_timings_ = timings;
  if (key_source_) key_source_->set_timings(timings);
}

bool StoreRegistry::asking_keyring() {
  std::lock_guard lk(mutex_);
  return key_source_ && key_source_->asking();
}

namespace {

// The file being opened and the stores of the data folder itself; files kept
// aside as unreadable are given up already and do not count.
std::expected<bool, std::string> sealed_files_exist(const fs::path& opening, const fs::path& app_data) {
  // An error and a yes both end the search here; only a definite no goes on to the folder.
  auto sealed = sealed_file(opening);
  if (!sealed || *sealed) return sealed;
  std::error_code ec;
  fs::directory_iterator it(app_data, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected("cannot list " + app_data.string() + ": " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot list " + app_data.string() + ": " + ec.message());
    if (it->path().filename().string().find(".corrupt-") != std::string::npos) continue;
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    if (type_ec || (type != fs::file_type::regular && type != fs::file_type::symlink)) continue;
    auto one = sealed_file(it->path());
    if (!one || *one) return one;
  }
  // A failed increment turns the iterator into the end one, so the loop stops without entering its
  // body. Without this test a half-read folder would pass as holding nothing sealed.
  if (ec) return std::unexpected("cannot list " + app_data.string() + ": " + ec.message());
  return false;
}

}  // namespace

// Made on first use, with the keyring settings and timings in force at that moment. It takes
// mutex_, so callers must not hold it.
platform::SecretKeySource& StoreRegistry::source() {
  std::lock_guard lk(mutex_);
  if (!key_source_) {
    std::shared_ptr<platform::Keyring> keyring;
    if (keyring_override_)
      keyring = *keyring_override_;
    else if (use_keyring_)
      keyring = platform::system_keyring();
    key_source_ = std::make_unique<platform::SecretKeySource>(paths_.app_config / "store.key", std::move(keyring),
                                                              keyring_timings_);
  }
  return *key_source_;
}

void StoreRegistry::when_key_ready(std::function<void()> ready) { source().when_key(std::move(ready)); }

bool StoreRegistry::key_comes_by_itself() { return source().key_comes_by_itself(); }

std::expected<std::string, std::string> StoreRegistry::key(const fs::path& opening, platform::KeyWait wait) {
  platform::SecretKeySource* source = &this->source();
  // The check runs on the request's own thread, which may outlive us.
  auto k = source->get_or_create([opening, app_data = paths_.app_data] { return sealed_files_exist(opening, app_data); },
                                 wait);
  auto notice = source->take_notice();
  std::lock_guard lk(mutex_);
  if (notice) spdlog::warn("store key: {}", *notice);
  if (!k) {
    // Every open asks again; the log says it once. A key on its way (the
    // keyring being asked, not started yet, locked at its prompt) is a state
    // of every start without a keyring, not a fault.
    if (key_failures_.failed()) {
      if (k.error().starts_with(platform::key_not_yet_prefix))
        spdlog::info("the store waits for its key: {}", k.error());
      else
        spdlog::error("the store key cannot be had: {}", k.error());
    }
    return k;
  }
  if (auto report = key_failures_.succeeded())
    spdlog::info("the store key is available after {} failed tries", report->count);
  return k;
}

// Relative names are placed under app_data: "sub/../store.json" and "store.json" give the same
// path and so share one Store.
fs::path StoreRegistry::file_of(const std::string& name) const {
  return normal_path(fs::path(name).is_absolute() ? fs::path(name) : paths_.app_data / name);
}

std::expected<std::shared_ptr<Store>, std::string> StoreRegistry::open(const std::string& name, platform::KeyWait wait) {
  const fs::path file = file_of(name);
  // Not under the registry's lock: a keyring that is slow holds nobody else.
  auto k = key(file, wait);
  std::lock_guard lk(mutex_);
  // Tested before k, so a store already open is returned even when the key could not be had this
  // time. It also finds one that another thread opened while this one waited for the key.
  if (auto it = stores_.find(file); it != stores_.end()) return it->second;
  if (!k) return std::unexpected(k.error());

  Json contents = Json::object();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto bytes = util::read_file(file);
    if (!bytes) return std::unexpected("failed to read " + file.string() + ": " + bytes.error());
    auto decoded = decode_store_file(*bytes, *k);
    if (!decoded) {
      // Never overwrite what we cannot read: keep it aside, then start afresh.
      fs::path aside = file;
      // store.json becomes store.json.corrupt- followed by the milliseconds. sealed_files_exist
      // skips names with this marker, so the two must stay in step.
      aside += ".corrupt-" + std::to_string(util::unix_millis());
      fs::rename(file, aside, ec);
      if (ec) return std::unexpected("failed to load " + file.string() + ": " + decoded.error());
      // A key the keyring lost is no damage of the file: say what happened.
      const std::string why = key_source_->replaced_lost_key() && bytes->starts_with(sealed_store_magic)
                                  ? "the key it was sealed with is no longer in the keyring (it was removed, or the "
                                    "keyring was reset)"
                                  : decoded.error();
      spdlog::error("store file {} could not be loaded ({}); kept as {}", file.string(), why, aside.string());
      // This call fails although the file is out of the way; the next open finds no file and
      // starts with an empty object.
      return std::unexpected("failed to load " + file.string() + ": " + why + "; kept as " +
                             aside.filename().string() + ", and a new store starts");
    }
    contents = std::move(*decoded);
  } else if (ec) {
    return std::unexpected("failed to open " + file.string() + ": " + ec.message());
  } else if (auto link = unreachable_link(file)) {
    return std::unexpected(*link);
  }
  auto store = std::make_shared<Store>(file, *k, std::move(contents));
  // Entered only after a successful load, so a failed open leaves nothing in the map and the next
  // call tries afresh.
  stores_[file] = store;
  return store;
}

void StoreRegistry::flush_all() {
  std::map<fs::path, std::shared_ptr<Store>> all;
  {
    std::lock_guard lk(mutex_);
    // Copying the map keeps the stores alive and lets the files be written without the registry's
    // lock; one failed save does not stop the others.
    all = stores_;
  }
  for (auto& [file, store] : all)
    if (auto r = store->flush(); !r) spdlog::error("failed to save {}: {}", file.string(), r.error());
}

}  // namespace kestro::shell
