// The answer path of one page call: whichever thread the responder answers
// on, the reply reaches WebKit on the main thread, exactly once.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/ipc.hpp"

namespace kestro::shell::gtk {

// Takes its own references to `reply` and `context`. A call dropped without
// an answer still settles the page's promise (with an error), so no page
// waits forever.
Responder::Send script_reply_sender(WebKitScriptMessageReply* reply, JSCContext* context);

}  // namespace kestro::shell::gtk
