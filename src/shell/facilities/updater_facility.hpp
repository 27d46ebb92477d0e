// The shell's updater: checks the release manifest at the configured
// endpoint, downloads the release of this machine's platform with progress
// and checks its signature against the configured public key, and installs
// it. Verification is not optional: a download is handed out only after its
// signature held, and an install checks the bytes again first.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/facilities/updater_config.hpp"
#include "shell/facilities/updater_error.hpp"
#include "util/asio.hpp"
#include "util/json.hpp"

namespace kestro::net {
struct HttpResponse;
}

namespace kestro::shell::facilities {

// Per received piece: its length and the announced total, when there is one.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
// Once, after the last piece and before the verification.
using FinishCallback = std::function<void()>;
using BeforeExit = std::function<void()>;

// The release a check found. Copies are independent and carry the same
// before-exit hook.
class UpdateHandle {
 public:
  const std::string& version() const { return version_; }  // normalised
  const util::Json& raw_json() const { return raw_; }        // the manifest as received
  const std::string& download_url() const { return url_; }
  const std::string& signature() const { return signature_; }

  // The release file, after its signature held.
  asio::awaitable<std::expected<std::string, UpdaterError>> download(ChunkCallback on_chunk,
                                                                     FinishCallback on_finish) const;
  // Checks `bytes`, puts the release in place, runs the before-exit hook and
  // ends the application with exit code 0, starting the new release after
  // the shell's own before-exit work. On success the application is on its
  // way out: the caller should do nothing further.
  asio::awaitable<std::expected<void, UpdaterError>> install(std::string bytes) const;
  asio::awaitable<std::expected<void, UpdaterError>> download_and_install(ChunkCallback on_chunk,
                                                                          FinishCallback on_finish) const;

  // The signature check that download and install make.
  std::expected<void, UpdaterError> verify(std::string_view bytes) const;

 private:
  friend class Updater;
  App* app_ = nullptr;
  std::shared_ptr<const UpdaterConfig> config_;
  BeforeExit before_exit_;
  std::string version_;
  util::Json raw_;
  std::string url_;
  std::string signature_;
};

class Updater {
 public:
  // Fails when the settings cannot be used (no endpoint, an address that is
  // not https, no version order).
  static std::expected<Updater, UpdaterError> build(App& app, UpdaterConfig config, BeforeExit before_exit);

  // Nothing when the manifest's release is not newer (or the endpoint
  // answers 204 No Content); the endpoints are tried in order and the last
  // failure is answered when none gives an answer.
  asio::awaitable<std::expected<std::optional<UpdateHandle>, UpdaterError>> check() const;

 private:
  Updater() = default;
  // What one endpoint's answer means.
  std::expected<std::optional<UpdateHandle>, UpdaterError> release_from(const net::HttpResponse& response) const;
  App* app_ = nullptr;
  std::shared_ptr<const UpdaterConfig> config_;
  BeforeExit before_exit_;
};

}  // namespace kestro::shell::facilities
