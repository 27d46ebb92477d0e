// Children whose handle was released keep running; one background thread
// waits for each of them to end so that none stays behind as a zombie. It
// only ever waits on the pidfds it was given, never on "any child", so other
// code that forks and waits for its own children is not disturbed.
#pragma once

#include "platform/pipe.hpp"

namespace kestro::platform {

// Takes ownership of the pidfd of an unreaped child of ours.
void reap_in_background(UniqueFd pidfd);

}  // namespace kestro::platform
