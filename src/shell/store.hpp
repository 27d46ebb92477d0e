// Key-value store files shared by the application and its pages: one
// in-memory instance per file for the whole process. Files are protected at
// rest (AES-256-GCM); a plain file is still read and the next save protects it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_key.hpp"
#include "shell/paths.hpp"
#include "util/json.hpp"
#include "util/repeated_failure.hpp"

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

// How an automatic save that failed (a full disk, no free descriptor) is tried
// again while the store is owed it: after `first`, then after a pause that
// doubles up to `longest`.
struct StoreSaveRetry {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds longest{4000};
};

class StoreRegistry {
 public:
  explicit StoreRegistry(Paths paths);
  ~StoreRegistry();

  // The shared instance of `name` (a file name relative to the application
  // data folder, or an absolute path). A file that cannot be decrypted or
  // parsed is moved aside as "<name>.corrupt-<time>" and the call fails with
  // a text; the next open starts a fresh store. While the key cannot be had
  // (a keyring that does not answer, or is locked), every open fails with a
  // text saying the store is not available yet, and the next one asks again.
  // The keyring is asked in the background: only a caller that may wait
  // (never the main thread or a run-time worker) passes `KeyWait::bounded`;
  // no lock of the registry is held while it waits.
  std::expected<std::shared_ptr<Store>, std::string> open(const std::string& name,
                                                          platform::KeyWait wait = platform::KeyWait::none);

  // The file `name` stands for, in its normal form: every spelling of one
  // file ("./store.json", a data folder reached through "..") gives the same
  // path, so one file never has two in-memory instances.
  std::filesystem::path file_of(const std::string& name) const;

  // Saves every store with unsaved changes (on exit).
  void flush_all();

  // Tests and the headless demo keep the key out of the keyring.
  void set_use_keyring(bool use) { use_keyring_ = use; }
  // Tests: the keyring to ask in place of the system's (null: none), set
  // before the key is first asked for, and how long to wait for it.
  void set_keyring(std::shared_ptr<platform::Keyring> keyring) { keyring_override_ = std::move(keyring); }
  void set_keyring_timings(platform::KeyringTimings timings);
  // Whether the keyring is being asked now (tests wait for its end).
  bool asking_keyring();

  // `ready` is called once as soon as the stores' key is there (at once when
  // it is), on whichever thread brought it: it may only post work, never call
  // back into the registry. Not called once the registry is gone.
  void when_key_ready(std::function<void()> ready);
  // Whether a key that is not there may come without a page asking again
  // (not after a dismissed prompt or with a damaged key).
  bool key_comes_by_itself();

  // For the automatic saves of the stores; tests shorten it.
  StoreSaveRetry save_retry() const { return save_retry_; }
  void set_save_retry(StoreSaveRetry retry) { save_retry_ = retry; }

 private:
  std::expected<std::string, std::string> key(const std::filesystem::path& opening, platform::KeyWait wait);
  platform::SecretKeySource& source();

  Paths paths_;
  bool use_keyring_ = true;
  std::optional<std::shared_ptr<platform::Keyring>> keyring_override_;
  platform::KeyringTimings keyring_timings_;
  StoreSaveRetry save_retry_;
  std::mutex mutex_;
  std::unique_ptr<platform::SecretKeySource> key_source_;  // made once, under `mutex_`
  util::RepeatedFailure key_failures_;                     // for the log, under `mutex_`
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
};

// The sealed file form: magic, then nonce || ciphertext || tag.
inline constexpr std::string_view sealed_store_magic = "KESTRO-STORE\x01";

}  // namespace kestro::shell
