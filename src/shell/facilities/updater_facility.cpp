/*
 * Finds a newer release, downloads it and installs it. Updater::build checks the settings once and
 * freezes them in a shared const config, which the handles found by check hold too, so a handle
 * may outlive its Updater; the App is a plain pointer and must outlive both. check reads a
 * size-limited manifest from one endpoint after another, and release_from turns each answer into a
 * handle, nothing or an error. The handle's download and install both go through verify before the
 * bytes are handed on.
 */
#include "shell/facilities/updater_facility.hpp"

#include <spdlog/spdlog.h>

#include "net/http_client.hpp"
#include "releases/install.hpp"
#include "shell/facilities/updater_manifest.hpp"
#include "releases/installed_releases.hpp"
#include "shell/facilities/updater_signature.hpp"

namespace kestro::shell::facilities {
namespace {

net::RedirectPolicy redirects_for(const UpdaterConfig& config) {
  return config.allow_loopback_http ? net::RedirectPolicy::follow : net::RedirectPolicy::https_only;
}

// Sets only what both kinds of request share. check adds a total time limit, while download adds a
// low-speed limit instead, so a large release may take long as long as data keeps arriving.
net::HttpRequest request_for(const UpdaterConfig& config, std::string url, std::string accept) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers.add("Accept", std::move(accept));
  request.headers.add("User-Agent", config.user_agent);
  request.connect_timeout = config.connect_timeout;
  request.redirects = redirects_for(config);
  return request;
}

// The manifest's answer, read no further than `limit` bytes.
asio::awaitable<std::expected<net::HttpResponse, UpdaterError>> fetch_bounded(net::HttpClient& client,
                                                                            net::HttpRequest request,
                                                                            std::size_t limit) {
  const char* what = "update manifest request failed";
  auto stream = co_await client.open(std::move(request));
  if (!stream) co_return std::unexpected(UpdaterError::from_http(what, stream.error()));
  net::HttpResponse response;
  // Assigns only the head part of the response; the body stays empty and is filled by the loop
  // below.
  static_cast<net::ResponseHead&>(response) = stream->head();
  auto too_large = [&] {
    return UpdaterError::make(UpdaterErrorKind::manifest,
                              "the release manifest is larger than " + std::to_string(limit) + " bytes and was not read");
  };
  // An announced length above the limit is refused before any of the body is read. An answer
  // without a length passes here and is bounded by the count in the loop.
  if (auto announced = stream->head().content_length(); announced && *announced > limit) co_return std::unexpected(too_large());
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return std::unexpected(UpdaterError::from_http(what, piece.error()));
    // A result that holds no piece is the end of the body; a broken transfer was already answered
    // above.
    if (!*piece) break;
    // The body never grows past the limit, so this subtraction cannot wrap, whereas adding the two
    // sizes could. With a limit of 100 and 90 bytes held, a piece of 10 is taken and one of 11 is
    // refused.
    if ((*piece)->size() > limit - response.body.size()) co_return std::unexpected(too_large());
    response.body += **piece;
  }
  co_return response;
}

}  // namespace

std::expected<Updater, UpdaterError> Updater::build(App& app, UpdaterConfig config, BeforeExit before_exit) {
  if (config.endpoints.empty())
    return std::unexpected(UpdaterError::make(UpdaterErrorKind::config, "no update endpoint is configured"));
  for (const auto& endpoint : config.endpoints)
    if (auto ok = check_update_address("the update endpoint", endpoint, config.allow_loopback_http); !ok)
      return std::unexpected(ok.error());
  if (!config.newer)
    return std::unexpected(UpdaterError::make(UpdaterErrorKind::config, "the updater has no version order"));
  // Has to happen before the config moves into the shared pointer, because it is const from then
  // on.
  if (config.install_root.empty()) config.install_root = releases::release_root(app.paths());
  Updater updater;
  updater.app_ = &app;
  updater.config_ = std::make_shared<const UpdaterConfig>(std::move(config));
  updater.before_exit_ = std::move(before_exit);
  return updater;
}

std::expected<std::optional<UpdateHandle>, UpdaterError> Updater::release_from(const net::HttpResponse& response) const {
  const UpdaterConfig& config = *config_;
  // Tested before the range check: 204 lies within 200..299 and would otherwise reach the parser,
  // which fails on an empty body.
  if (response.status == 204) return std::nullopt;
  if (response.status < 200 || response.status > 299)
    return std::unexpected(UpdaterError::from_status("update manifest request failed", response.status));
  auto manifest = parse_release_manifest(response.body);
  if (!manifest) return std::unexpected(manifest.error());
  // Three outcomes: an error when the version cannot be judged, an empty optional when it is not
  // newer, or the version text that the handle keeps in place of the manifest's own spelling.
  auto newer = config.newer(manifest->version);
  if (!newer)
    return std::unexpected(
        UpdaterError::make(UpdaterErrorKind::decode, "failed to decode the release manifest: " + newer.error()));
  if (!*newer) return std::nullopt;
  // Installed already, or failed before: not again until another version is offered.
  if (auto settled = releases::already_settled(config.install_root, **newer)) {
    spdlog::info("[更新] 不再自动安装: {}", *settled);
    return std::nullopt;
  }
  // Looked up only for a newer version, so a manifest without a build for this target is no error
  // while there is nothing to install.
  auto platform = platform_release(*manifest, config.target);
  if (!platform) return std::unexpected(platform.error());
  UpdateHandle handle;
  handle.app_ = app_;
  handle.config_ = config_;
  handle.before_exit_ = before_exit_;
  handle.version_ = std::move(**newer);
  // Moved out only now, because platform_release still had to read it; the url and signature are
  // strings of their own.
  handle.raw_ = std::move(manifest->raw);
  handle.url_ = std::move(platform->url);
  handle.signature_ = std::move(platform->signature);
  return handle;
}

asio::awaitable<std::expected<std::optional<UpdateHandle>, UpdaterError>> Updater::check() const {
  net::HttpClient client(app_->runtime());
  // build refuses an empty endpoint list, so this start value is replaced in the first round.
  std::expected<std::optional<UpdateHandle>, UpdaterError> result = std::nullopt;
  for (const auto& endpoint : config_->endpoints) {
    auto request = request_for(*config_, endpoint, "application/json");
    request.total_timeout = config_->check_timeout;
    auto response = co_await fetch_bounded(client, std::move(request), config_->manifest_limit);
    result = response ? release_from(*response) : std::unexpected(response.error());
    // "Nothing newer" is an answer too and ends the loop; only an error leads to the next
    // endpoint. If the first endpoint times out and the second answers 204, the result is an empty
    // optional.
    if (result) break;
  }
  co_return result;
}

std::expected<void, UpdaterError> UpdateHandle::verify(std::string_view bytes) const {
  if (auto ok = verify_update_signature(config_->pubkey, bytes, signature_); !ok)
    return std::unexpected(UpdaterError::make(UpdaterErrorKind::signature, ok.error()));
  return {};
}

// The coroutine reaches its members through the handle, so the handle must stay alive until the
// awaitable has finished. The same holds for install and download_and_install.
asio::awaitable<std::expected<std::string, UpdaterError>> UpdateHandle::download(ChunkCallback on_chunk,
                                                                                 FinishCallback on_finish) const {
  const UpdaterConfig& config = *config_;
  // This address comes from the manifest and not from the settings that build checked, so it is
  // checked before a request goes out.
  if (auto ok = check_update_address("the release address", url_, config.allow_loopback_http); !ok)
    co_return std::unexpected(ok.error());
  auto request = request_for(config, url_, "application/octet-stream");
  request.low_speed_limit = config.download_low_speed_limit;
  request.low_speed_time = config.download_low_speed_time;

  net::HttpClient client(app_->runtime());
  auto stream = co_await client.open(std::move(request));
  if (!stream) co_return std::unexpected(UpdaterError::from_http("update download failed", stream.error()));
  if (stream->status() < 200 || stream->status() > 299)
    co_return std::unexpected(UpdaterError::from_status("update download failed", stream->status()));
  const std::optional<std::uint64_t> total = stream->head().content_length();
  auto too_large = [&] {
    return UpdaterError::make(UpdaterErrorKind::manifest, "update download failed: the release is larger than " +
                                                              std::to_string(config.download_limit) + " bytes");
  };
  if (total && *total > config.download_limit) co_return std::unexpected(too_large());

  // The pieces arrive on this coroutine, so the callbacks run one after the
  // other on the caller's task.
  std::string bytes;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return std::unexpected(UpdaterError::from_http("update download failed", piece.error()));
    if (!*piece) break;
    if ((*piece)->size() > config.download_limit - bytes.size()) co_return std::unexpected(too_large());
    bytes += **piece;
    if (on_chunk) on_chunk((*piece)->size(), total);
  }
  // Runs before the signature is checked, so it marks the end of the transfer and not a usable
  // release.
  if (on_finish) on_finish();
  if (auto ok = verify(bytes); !ok) co_return std::unexpected(ok.error());
  co_return bytes;
}

asio::awaitable<std::expected<void, UpdaterError>> UpdateHandle::install(std::string bytes) const {
  // Checked again here: the bytes may have lain in a file since the download.
  if (auto ok = verify(bytes); !ok) co_return std::unexpected(ok.error());
  const UpdaterConfig& config = *config_;
  // File work would hold up the event loop, so it runs as a blocking task. Capturing by reference
  // works because this coroutine waits for the result, and its frame keeps bytes and config alive
  // meanwhile.
  auto placed = co_await app_->runtime().run_blocking(
      [&] { return releases::place_release(config.install_root, version_, bytes, config.executable, config.check_run_limit); });
  if (!placed) co_return std::unexpected(UpdaterError::make(UpdaterErrorKind::install, "install failed: " + placed.error()));
  // Comes after the release is in place, so a failed install leaves the application running
  // without the hook having fired, and before the call that begins the exit.
  if (before_exit_) before_exit_();
  releases::start_after_exit(*app_, config.install_root, std::move(*placed));
  co_return std::expected<void, UpdaterError>{};
}

asio::awaitable<std::expected<void, UpdaterError>> UpdateHandle::download_and_install(ChunkCallback on_chunk,
                                                                                      FinishCallback on_finish) const {
  auto bytes = co_await download(std::move(on_chunk), std::move(on_finish));
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return co_await install(std::move(*bytes));
}

}  // namespace kestro::shell::facilities
