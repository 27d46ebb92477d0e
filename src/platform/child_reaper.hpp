// Children whose handle was released keep running; one background thread
// waits for each of them to end so that none stays behind as a zombie. It
// only ever waits on the pidfds it was given, never on "any child", so other
// code that forks and waits for its own children is not disturbed.
#pragma once

#include "platform/pipe.hpp"

namespace kestro::platform {

// Takes ownership of the pidfd of an unreaped child of ours.
void reap_in_background(UniqueFd pidfd);

// Hands the reaper every child this process has now. An exec keeps the
// children of the image before it (a restart in place leaves the web
// helpers, which end once the exec has closed their connections), and no one
// in the new image knows them. Called first thing at start-up, before this
// image starts any child of its own, so it takes no child that other code
// waits for. Answers how many it took.
std::size_t reap_inherited_children();

}  // namespace kestro::platform
