// Key-value store files shared by the application and its pages: one
// in-memory instance per file for the whole process. Files are protected at
// rest (AES-256-GCM); a plain file is still read and the next save protects it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/paths.hpp"
#include "util/json.hpp"

namespace kestro::shell {

using util::Json;

class Store {
 public:
  // `key` empty: the file is kept in plain form (only for files without secrets).
  Store(std::filesystem::path file, std::string key, Json contents);

  std::optional<Json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  void set(const std::string& key, Json value);
  bool erase(const std::string& key);
  void clear();
  Json entries() const;
  std::size_t size() const;

  // Writes the current contents now. Saves of one file are serialised and each
  // writes a snapshot taken inside that order, so an older snapshot can never
  // land after a newer one.
  std::expected<void, std::string> save();
  // Saves if something changed since the last save.
  std::expected<void, std::string> flush();
  // Replaces the contents with what the file holds now (empty when it is
  // missing); unsaved changes are dropped. A file that cannot be read or
  // decoded leaves the contents as they were.
  std::expected<void, std::string> reload();

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::string key_;
  mutable std::mutex data_mutex_;
  Json data_;
  std::uint64_t version_ = 0;  // bumped by every change

  std::mutex save_mutex_;
  std::uint64_t saved_version_ = 0;
};

class StoreRegistry {
 public:
  explicit StoreRegistry(Paths paths) : paths_(std::move(paths)) {}

  // The shared instance of `name` (a file name relative to the application
  // data folder, or an absolute path). A file that cannot be decrypted or
  // parsed is moved aside as "<name>.corrupt-<time>" and the call fails with
  // a text; the next open starts a fresh store.
  std::expected<std::shared_ptr<Store>, std::string> open(const std::string& name);

  // The file `name` stands for, in its normal form: every spelling of one
  // file ("./store.json", a data folder reached through "..") gives the same
  // path, so one file never has two in-memory instances.
  std::filesystem::path file_of(const std::string& name) const;

  // Saves every store with unsaved changes (on exit).
  void flush_all();

  // Tests and the headless demo keep the key out of the keyring.
  void set_use_keyring(bool use) { use_keyring_ = use; }

 private:
  std::expected<std::string, std::string> key();

  Paths paths_;
  bool use_keyring_ = true;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
  std::optional<std::string> key_;
};

// The sealed file form: magic, then nonce || ciphertext || tag.
inline constexpr std::string_view sealed_store_magic = "KESTRO-STORE\x01";

}  // namespace kestro::shell
