// What every facility needs to answer the pages: adding its commands under
// their "plugin:<facility>|<command>" keys, answering from an expected value,
// running a step on the main thread or the blocking pool, and the per-page
// resource ids behind which stores and requests live.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/facility.hpp"

namespace kestro::shell::facilities {

using Result = std::expected<Reply, std::string>;

// "plugin:" + facility + "|" + command
std::string facility_key(std::string_view facility, std::string_view command);

// Adds a handler that answers at once with what `fn` returns.
void add_sync(App& app, std::string_view facility, std::string_view command,
              std::function<Result(FacilityCall&)> fn);

void answer(const Responder& responder, const Result& result);

// Runs `fn` on the main thread (at once when the call is already there) and
// answers with its result. Window operations must happen there.
void answer_on_main(FacilityCall& call, std::function<Result()> fn);

// Runs `fn` on the blocking pool and answers with its result, so that a slow
// disk or a stuck file system never holds up the main loop.
void answer_blocking(FacilityCall& call, std::function<Result()> fn);

// Resource ids handed to pages. An id belongs to the page (window label) that
// obtained it: another page naming the same number finds nothing.
template <class T>
class PageResources {
 public:
  std::uint32_t add(const std::string& label, std::shared_ptr<T> value) {
    std::lock_guard lk(mutex_);
    auto rid = next_++;
    items_[rid] = {label, std::move(value)};
    return rid;
  }
  std::shared_ptr<T> get(const std::string& label, std::uint32_t rid) const {
    std::lock_guard lk(mutex_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.label != label) return nullptr;
    return it->second.value;
  }
  std::shared_ptr<T> take(const std::string& label, std::uint32_t rid) {
    std::lock_guard lk(mutex_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.label != label) return nullptr;
    auto value = std::move(it->second.value);
    items_.erase(it);
    return value;
  }
  // Every resource of `label`, taken (its page is gone).
  std::vector<std::shared_ptr<T>> take_all(const std::string& label) {
    std::lock_guard lk(mutex_);
    std::vector<std::shared_ptr<T>> out;
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second.label == label) {
        out.push_back(std::move(it->second.value));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  // The first resource of `label` that satisfies `pred`.
  template <class Pred>
  std::optional<std::uint32_t> find(const std::string& label, Pred pred) const {
    std::lock_guard lk(mutex_);
    for (const auto& [rid, item] : items_)
      if (item.label == label && pred(*item.value)) return rid;
    return std::nullopt;
  }

 private:
  struct Item {
    std::string label;
    std::shared_ptr<T> value;
  };
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Item> items_;
  std::uint32_t next_ = 1;
};

// Reads a resource id argument (a non-negative integer).
std::expected<std::uint32_t, std::string> resource_id(const CommandArgs& args, std::string_view key = "rid");
// The refusal of a resource id that names nothing of the page's.
std::string invalid_resource_id(std::uint32_t rid);

// Bytes as the pages receive them: a JSON array of numbers 0-255.
Json bytes_to_json(std::string_view bytes);

}  // namespace kestro::shell::facilities
