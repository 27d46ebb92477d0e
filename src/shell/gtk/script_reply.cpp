/*
 * Turns one script message reply into a callable that other threads may use. The copies of the
 * callable share one pending reply: sending marks it settled, and dropping the last copy unsettled
 * makes the destructor answer with an error. Sending and release both move to the main thread when
 * they start elsewhere.
 */
#include "shell/gtk/script_reply.hpp"

#include <memory>

#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/page_message.hpp"

namespace kestro::shell::gtk {

namespace {

class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    if (!sent_) webkit_script_message_reply_return_error_message(reply_, "the call ended without an answer");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& text) {
    // Set first, so the destructor does not add its error to a reply that has its answer.
    sent_ = true;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

// WebKit objects are released on the main thread, wherever the last owner was.
std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::shared_ptr<PendingReply>(new PendingReply(reply, context), [](PendingReply* p) {
    if (is_main_thread()) delete p;
    else post_to_main([p] { delete p; });
  });
}

}  // namespace

Responder::Send script_reply_sender(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = make_pending(reply, context);
  return [pending](bool ok, const std::string& json) {
    std::string text = encode_answer(ok, json);
    // The posted task holds its own share of the pending reply, which therefore outlives the
    // sender until the text is delivered.
    if (is_main_thread()) pending->send(text);
    else post_to_main([pending, text = std::move(text)] { pending->send(text); });
  };
}

}  // namespace kestro::shell::gtk
