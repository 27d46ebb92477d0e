/*
 * Downloads the sample skill into memory, decodes and checks it, and then has the user's rules
 * filled in. The sink callbacks refuse bad statuses and oversized bodies during the transfer; the
 * coroutine turns what is left into one error text or the cleaned sample. Both sides share one
 * SampleBody.
 */
#include <memory>

#include "gateway/download_address.hpp"
#include "gateway/safety_rules.hpp"
#include "net/body_text.hpp"
#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "util/try.hpp"

namespace kestro::gateway {
namespace {

// Held by shared_ptr because the sink is moved into the client while the coroutine still reads
// these fields afterwards.
struct SampleBody {
  bool head_seen = false;
  std::optional<std::string> content_type;
  std::string bytes;
};

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> fetch_safety_sample(util::Runtime& runtime) {
  net::HttpRequest request;
  request.url = maker_download_base() + std::string(safety_sample_path);
  request.redirects = net::RedirectPolicy::https_only;
  request.connect_timeout = std::chrono::seconds(30);
  request.total_timeout = std::chrono::seconds(120);

  auto body = std::make_shared<SampleBody>();
  net::BodySink sink;
  sink.on_head = [body](const net::ResponseHead& head) -> std::expected<void, std::string> {
    body->head_seen = true;
    // An error page is no sample: building the skill from it would hand the
    // agent a skill text without any of the user's rules.
    if (head.status < 200 || head.status > 299) return std::unexpected("获取样板文件失败: " + net::status_text(head.status));
    if (auto type = head.headers.get("Content-Type")) body->content_type = std::string(*type);
    return {};
  };
  sink.on_data = [body](std::string_view piece) -> std::expected<void, std::string> {
    // Checked before appending, so the buffer never grows past the limit; a body of exactly
    // 4194304 bytes still passes.
    if (body->bytes.size() + piece.size() > safety_sample_limit)
      return std::unexpected("读取样板文件内容失败: 内容大小超过上限 (" + std::to_string(safety_sample_limit) + " 字节)");
    body->bytes.append(piece);
    return {};
  };

  net::HttpClient client(runtime);
  auto head = co_await client.fetch_to(std::move(request), std::move(sink));
  if (!head) {
    const net::HttpError& e = head.error();
    // The sink's refusals already begin with their own prefix, so their text goes on unchanged.
    // For other errors, head_seen tells a body that broke off from a request that got no answer.
    if (e.kind == net::HttpErrorKind::http || e.kind == net::HttpErrorKind::write) co_return std::unexpected(e.text);
    if (body->head_seen) co_return std::unexpected("读取样板文件内容失败: " + e.text);
    co_return std::unexpected("获取样板文件失败: " + e.text);
  }
  // Decoding comes first, then trimming, then the check, which needs the front matter at the very
  // start.
  std::string sample = clean_safety_sample(net::decode_body_text(body->content_type, body->bytes));
  if (auto is_skill = check_safety_sample(sample, body->content_type); !is_skill)
    co_return std::unexpected("获取样板文件失败: " + is_skill.error());
  co_return sample;
}

asio::awaitable<std::expected<std::string, std::string>> update_safety_executor_skill(
    util::Runtime& runtime, std::vector<core::SecurityItem> items) {
  KESTRO_CO_TRY(sample, co_await fetch_safety_sample(runtime));
  co_return build_safety_skill(std::move(sample), items);
}

}  // namespace kestro::gateway
