// One call from a page: a command name, its JSON arguments, who called, and
// the responder that answers it exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "util/json.hpp"

namespace kestro::shell {

using util::Json;

// A success value already in its JSON text form, so that records whose
// field order is visible can answer in declaration order.
struct Reply {
  std::string json = "null";
  Reply() = default;
  Reply(const Json& value) : json(util::to_json_text(value)) {}                // NOLINT: implicit on purpose
  Reply(const util::OrderedJson& value) : json(util::to_json_text(value)) {}  // NOLINT
  static Reply raw(std::string json_text) {
    Reply r;
    r.json = std::move(json_text);
    return r;
  }
};

// Answers one call. Copies share one state: the first answer wins and later
// ones are dropped, so every call gets exactly one answer whatever path
// (success, error, exception, shutdown) reaches it first.
class Responder {
 public:
  // `ok` true: `json` is the result; false: `json` is the error as a JSON string.
  using Send = std::function<void(bool ok, const std::string& json)>;

  Responder() = default;
  explicit Responder(Send send) : state_(std::make_shared<State>(std::move(send))) {}

  bool resolve(const Reply& reply) const { return answer(true, reply.json); }
  bool reject(const std::string& error_text) const { return answer(false, util::to_json_text(Json(error_text))); }
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    explicit State(Send s) : send(std::move(s)) {}
    std::atomic<bool> done{false};
    Send send;
  };
  bool answer(bool ok, const std::string& json) const {
    if (!state_ || state_->done.exchange(true)) return false;
    if (state_->send) state_->send(ok, json);
    return true;
  }
  std::shared_ptr<State> state_;
};

struct InvokeCall {
  std::string command;
  Json args = Json::object();
  std::string label;   // the calling window (and web view)
  std::string origin;  // the calling frame's origin
  Responder responder;
};

}  // namespace kestro::shell
