/*
 * Windows, monitors and the tray are plain in-memory state here, and the main loop is a locked
 * queue drained by whichever thread calls run(). Other threads hand work to that loop through
 * post_main, and quit lets it finish what is queued before it ends. Test pages use the same path:
 * a call is posted to the loop, and its answer comes back through a future.
 */
#include "shell/headless/headless_backend.hpp"

#include <cmath>

namespace kestro::shell::headless {

HeadlessWindow::HeadlessWindow(BackendHost* host, WindowOptions options)
    : host_(host), options_(std::move(options)), visible_(options_.visible), always_on_top_(options_.always_on_top) {
  set_size(options_.size);
  if (options_.position) position_ = *options_.position;
}

void HeadlessWindow::set_size(LogicalSize size) {
  double scale = scale_factor();
  // Halves round away from zero: a width of 801 at scale 1.5 is 1201.5 and is stored as 1202.
  size_ = {static_cast<std::uint32_t>(std::lround(size.width * scale)),
           static_cast<std::uint32_t>(std::lround(size.height * scale))};
}

void HeadlessWindow::close() {
  if (destroyed_) return;
  // A true answer from the host keeps the window open; destroy() never asks.
  if (host_ && host_->on_close_requested(options_.label)) return;
  destroy();
}

void HeadlessWindow::destroy() {
  if (destroyed_) return;
  // Set before the host is told, so a destroy() or close() made from that callback returns at
  // once.
  destroyed_ = true;
  visible_ = false;
  if (host_) host_->on_window_destroyed(options_.label);
}

void HeadlessWindow::deliver_event(const EventDelivery& delivery) {
  std::lock_guard lk(deliveries_mutex_);
  deliveries_.push_back(delivery);
}

std::vector<EventDelivery> HeadlessWindow::deliveries() const {
  std::lock_guard lk(deliveries_mutex_);
  return deliveries_;
}

HeadlessBackend::HeadlessBackend() {
  monitors_.push_back(Monitor{"headless-0", {0, 0}, {1920, 1080}, 1.0});
}

void HeadlessBackend::run(std::function<void()> ready) {
  {
    std::lock_guard lk(mutex_);
    main_thread_ = std::this_thread::get_id();
    running_ = true;
    // Goes to the front so that it runs before tasks posted ahead of run().
    queue_.push_front(std::move(ready));
  }
  cv_.notify_all();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mutex_);
      cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) break;  // quit with nothing left to run
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released, since the task may itself call post_main or quit, which lock
    // it.
    fn();
    std::lock_guard lk(mutex_);
    if (quit_ && queue_.empty()) break;
  }
  std::lock_guard lk(mutex_);
  running_ = false;
}

void HeadlessBackend::quit() {
  std::lock_guard lk(mutex_);
  quit_ = true;
  cv_.notify_all();
}

void HeadlessBackend::post_main(std::function<void()> fn) {
  std::lock_guard lk(mutex_);
  if (quit_ && !running_) return;  // the loop is gone: nothing would run it
  queue_.push_back(std::move(fn));
  cv_.notify_all();
}

void HeadlessBackend::wait_until_running() {
  std::unique_lock lk(mutex_);
  cv_.wait(lk, [&] { return running_; });
}

std::shared_ptr<Window> HeadlessBackend::create_window(const WindowOptions& options) {
  auto w = std::make_shared<HeadlessWindow>(host_, options);
  if (auto m = primary_monitor()) w->set_monitor(*m);
  // The constructor sized the window at scale 1.0, before it had a monitor. At scale 2, a width of
  // 800 now becomes 1600.
  w->set_size(options.size);
  return w;
}

std::optional<Monitor> HeadlessBackend::primary_monitor() const {
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}

std::string HeadlessBackend::create_tray(const TrayOptions& options) {
  if (!tray_available_) return "no tray host";
  tray_ = options;
  return {};
}

std::future<TestPage::Answer> TestPage::invoke_async(const std::string& command, Json args) {
  // Shared with the responder, so a late answer still has a promise to set after invoke has timed
  // out.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  InvokeCall call{command, std::move(args), label_, origin_,
                  Responder([promise](bool ok, const std::string& json) { promise->set_value({ok, json}); })};
  // Captures `this`, so the page must outlive the queued call.
  app_.post_main([this, call = std::move(call)]() mutable { app_.invoke(std::move(call)); });
  return fut;
}

TestPage::Answer TestPage::invoke(const std::string& command, Json args, std::chrono::milliseconds timeout) {
  auto fut = invoke_async(command, std::move(args));
  if (fut.wait_for(timeout) != std::future_status::ready) return {false, Json("timeout").dump()};
  return fut.get();
}

std::uint64_t TestPage::listen(const std::string& event, EventTarget target) {
  return app_.events().listen_page(label_, event, std::move(target));
}

std::vector<EventDelivery> TestPage::deliveries() const {
  auto w = std::dynamic_pointer_cast<HeadlessWindow>(app_.get_window(label_));
  return w ? w->deliveries() : std::vector<EventDelivery>{};
}

}  // namespace kestro::shell::headless
