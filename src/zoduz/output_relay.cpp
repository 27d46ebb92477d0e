/*
 * Turns each line read from a child's pipe into a log event, on the relay's own thread. The line
 * is decoded, trimmed if the configuration asks for it, prefixed, and sent through a channel
 * shared by the application's relays. Relays hold the channel by shared pointer, so it can outlive
 * the application; closing it clears the application pointer under the same mutex that guards
 * sending.
 */
#include "zoduz/output_relay.hpp"

#include "util/utf8.hpp"

namespace kestro::zoduz {
namespace {

// Lives as the application's managed state; the application drops it when
// it goes away, and that closes the channel for every relay still running.
struct ChannelOwner {
  std::shared_ptr<LogChannel> channel;
  ~ChannelOwner() { channel->close(); }
};

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the valid UTF-8 sequence starting with `lead`.
std::size_t sequence_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// Joins the lead byte's payload bits with six bits from each following byte. For E3 80 80 the lead
// gives 3, then 0xC0, then 0x3000, the ideographic space. The caller must keep `i + length` within
// the text.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

}  // namespace

// The lock is held for the whole send, so close() waits for a line under way and the application
// pointer stays usable until then. The mutex is not recursive: nothing called from here may enter
// this channel again.
SendResult LogChannel::forward(const core::ZoduzLogPayload& payload) {
  std::lock_guard lock(mutex_);
  if (!app_) return {};
  return forward_zoduz_log(*app_, payload);
}

void LogChannel::close() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

std::shared_ptr<LogChannel> log_channel(shell::App& app) {
  static std::mutex creation;
  // Covers both lookup and creation, so two threads asking first at the same time cannot each make
  // a channel.
  std::lock_guard lock(creation);
  if (auto owner = app.state<ChannelOwner>()) return owner->channel;
  auto owner = std::make_shared<ChannelOwner>();
  owner->channel = std::make_shared<LogChannel>(app);
  app.manage(owner);
  return owner->channel;
}

std::string trim_unicode_space(std::string_view text) {
  // Valid UTF-8 is assumed (relay lines are decoded first).
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(text[begin]));
    if (begin + n > text.size() || !is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  // `end` moves only past characters that are not white space, so inner spaces stay: for " a b "
  // `begin` is 1, `end` reaches 4 and the result is "a b". Text of white space alone leaves both
  // equal and gives an empty string.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    if (!is_white_space(decode_at(text, i, n))) end = i + n;
    i += n;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> relay_message(const RelayConfig& config, std::string_view line) {
  std::string text = util::lossy_utf8(line);
  if (config.trim) {
    text = trim_unicode_space(text);
    if (text.empty()) return std::nullopt;
  }
  return config.prefix + text;
}

std::expected<platform::LineRelay, std::string> pipe_output_to_log(shell::App& app, platform::ReadPipe pipe,
                                                                   RelayConfig config, std::function<void()> on_end) {
  auto channel = log_channel(app);
  const std::size_t max_line = config.max_line;  // read before the closure takes the config
  return platform::LineRelay::start(
      platform::LineReader(std::move(pipe), platform::default_line_buffer, max_line),
      [channel, config = std::move(config)](std::string line) {
        auto message = relay_message(config, line);
        if (!message) return;
        log_emit_failure(channel->forward(log_line(config.level, std::move(*message))), SentKind::log);
      },
      [on_end = std::move(on_end)](std::optional<std::string>) {
        // Calling an empty std::function would throw, and `on_end` is empty by default.
        if (on_end) on_end();
      });
}

}  // namespace kestro::zoduz
