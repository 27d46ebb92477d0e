#include "shell/store.hpp"

#include <spdlog/spdlog.h>

#include "platform/secret_key.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/time_format.hpp"

namespace kestro::shell {
namespace fs = std::filesystem;

namespace {

std::expected<Json, std::string> decode_store_file(const std::string& bytes, const std::string& key) {
  std::string text;
  if (bytes.starts_with(sealed_store_magic)) {
    auto plain = util::aes_gcm_open(key, std::string_view(bytes).substr(sealed_store_magic.size()), sealed_store_magic);
    if (!plain) return std::unexpected(plain.error());
    text = std::move(*plain);
  } else {
    text = bytes;  // a file from before protection: read as it is
  }
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("the store file does not hold a JSON object"));
  return std::move(*parsed);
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
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  auto written = util::write_file_atomic(file_, bytes, util::FileSecrecy::secret);
  if (!written) return written;
  saved_version_ = version;
  return {};
}

std::expected<void, std::string> Store::flush() {
  {
    std::lock_guard save_lock(save_mutex_);
    std::lock_guard lk(data_mutex_);
    if (version_ == saved_version_) return {};
  }
  return save();
}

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
  }
  std::lock_guard lk(data_mutex_);
  data_ = std::move(contents);
  saved_version_ = ++version_;
  return {};
}

std::expected<std::string, std::string> StoreRegistry::key() {
  if (key_) return *key_;
  platform::SecretKeySource source(paths_.app_config / "store.key",
                                   use_keyring_ && platform::SecretKeySource::keyring_configured());
  auto k = source.get_or_create();
  if (!k) return k;
  key_ = *k;
  return *k;
}


fs::path StoreRegistry::file_of(const std::string& name) const {
  return normal_path(fs::path(name).is_absolute() ? fs::path(name) : paths_.app_data / name);
}

std::expected<std::shared_ptr<Store>, std::string> StoreRegistry::open(const std::string& name) {
  const fs::path file = file_of(name);
  std::lock_guard lk(mutex_);
  if (auto it = stores_.find(file); it != stores_.end()) return it->second;

  auto k = key();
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
      aside += ".corrupt-" + std::to_string(util::unix_millis());
      fs::rename(file, aside, ec);
      if (ec) return std::unexpected("failed to load " + file.string() + ": " + decoded.error());
      spdlog::error("store file {} could not be loaded ({}); kept as {}", file.string(), decoded.error(),
                    aside.string());
      return std::unexpected("failed to load " + file.string() + ": " + decoded.error() + "; kept as " +
                             aside.filename().string());
    }
    contents = std::move(*decoded);
  } else if (ec) {
    return std::unexpected("failed to open " + file.string() + ": " + ec.message());
  }
  auto store = std::make_shared<Store>(file, *k, std::move(contents));
  stores_[file] = store;
  return store;
}

void StoreRegistry::flush_all() {
  std::map<fs::path, std::shared_ptr<Store>> all;
  {
    std::lock_guard lk(mutex_);
    all = stores_;
  }
  for (auto& [file, store] : all)
    if (auto r = store->flush(); !r) spdlog::error("failed to save {}: {}", file.string(), r.error());
}

}  // namespace kestro::shell
