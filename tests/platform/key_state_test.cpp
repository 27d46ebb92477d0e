/*
 * Checks the rules for obtaining a key from the keyring as plain tables, with no keyring, prompt
 * or real clock involved. One table feeds next() a state and an answer and compares the whole
 * resulting state. The other asks request_due() whether the application or a page may start a
 * request at a given moment. Both build their states with the same small helpers and measure time
 * from one fixed instant, so results do not depend on when the tests run.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/key_state.hpp"

namespace kestro::platform {
namespace {

using namespace std::chrono_literals;
using S = KeyStage;
using H = KeyHeard;

// A fixed instant well past the clock's epoch, so a due time of t0 cannot be mistaken for a zero
// time_point.
const KeyClock::time_point t0 = KeyClock::time_point() + 1000h;
// The wait after a move that did not land starts at 1 minute, doubles each time and stops at 1
// hour: after 4 minutes comes 8, but after 45 comes 60, not 90.
const MovePauses pauses{.first = 1min, .longest = 1h};

// Leaves the other fields at their defaults, so a case using it also expects next() to leave pause
// and due time untouched.
KeyState at(S stage) { return {.stage = stage}; }
// A dismissed prompt is remembered in this flag, not only in the stage. It stays off when a page
// asks again, which is why a keyring still locked then leads to declined and not to a second
// prompt.
KeyState no_prompt(S stage) { return {.stage = stage, .may_prompt = false}; }
// The due time is an absolute instant, not an offset, so cases write t0 + 1min beside a pause of
// 1min.
KeyState file(S stage, std::chrono::milliseconds pause, KeyClock::time_point due) {
  return {.stage = stage, .move_pause = pause, .move_due = due};
}

// Spells out a state for failure messages. The due time is printed relative to t0, so a first
// pause reads as pause 60000 ms, due 60000 ms.
std::string describe(const KeyState& s) {
  return std::string(name_of(s.stage)) + (s.may_prompt ? "" : ", no prompt") + ", pause " +
         std::to_string(s.move_pause.count()) + " ms, due " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s.move_due - t0).count()) + " ms";
}

// Each answer the keyring can give, in each stage it can come in, and where
// it leads.
TEST(KeyState, EachAnswerMovesTheStage) {
  // Each case starts from its own state, so the rows do not build on one another and can be
  // reordered or extended freely.
  struct Case {
    const char* name;
    KeyState from;
    KeyHeard heard;
    KeyState to;
  } cases[] = {
      {"a first open asks", at(S::not_asked), H::asked, at(S::asking)},
      {"the keyring's key", at(S::asking), H::key, at(S::from_keyring)},
      {"nothing sealed: a new key in the keyring", at(S::asking), H::new_key, at(S::from_keyring)},
      {"the key gone over sealed files: a new one replaces it", at(S::asking), H::new_key_over_lost, at(S::replaced)},
      {"locked over sealed files: its prompt", at(S::asking), H::locked, at(S::prompt_up)},
      {"unlocked at the prompt: asked again", at(S::prompt_up), H::granted, at(S::asking)},
      {"the prompt dismissed: no prompt again in this run", at(S::prompt_up), H::dismissed, no_prompt(S::declined)},
      {"locked again after a dismissal: no new prompt", no_prompt(S::asking), H::locked, no_prompt(S::declined)},
      {"the unlock could not be asked", at(S::prompt_up), H::cannot_ask, at(S::cannot_ask)},
      {"no collection for a new key: the desktop is asked to make one", at(S::asking), H::no_collection,
       at(S::creating)},
      {"a collection made: asked again", at(S::creating), H::granted, at(S::asking)},
      // Asked again without a prompt, nothing sealed gets a stand-in file.
      {"making one dismissed: asked again, no prompt", at(S::creating), H::dismissed, no_prompt(S::asking)},
      {"still no collection after a dismissal, files sealed", no_prompt(S::asking), H::no_collection,
       no_prompt(S::declined)},
      {"the keyring cannot be asked: the next open asks", at(S::asking), H::cannot_ask, at(S::cannot_ask)},
      {"a damaged key over sealed files", at(S::asking), H::damaged, at(S::damaged)},
      {"a page asks again after a dismissal", no_prompt(S::declined), H::asked, no_prompt(S::asking)},
      {"a page asks again over a damaged key", at(S::damaged), H::asked, at(S::asking)},
      {"a key file of an earlier start: its move is due at once", at(S::not_asked), H::key_file,
       file(S::from_file, 0ms, t0)},
      {"a key file found while a request runs changes nothing", at(S::asking), H::key_file, at(S::asking)},
      {"a stand-in file made now: its move after the first pause", at(S::asking), H::stand_in,
       file(S::from_file, 1min, t0 + 1min)},
      {"a move starts", file(S::from_file, 0ms, t0), H::asked, file(S::moving, 0ms, t0)},
      {"the move landed", file(S::moving, 0ms, t0), H::moved, file(S::from_keyring, 0ms, t0)},
      {"another key in the keyring: both kept, no move again", file(S::moving, 0ms, t0), H::other_key,
       file(S::file_kept, 0ms, t0)},
      {"a move that did not land waits a pause", file(S::moving, 0ms, t0), H::not_moved,
       file(S::from_file, 1min, t0 + 1min)},
      {"each further one doubles it", file(S::moving, 4min, t0), H::not_moved, file(S::from_file, 8min, t0 + 8min)},
      {"up to the longest", file(S::moving, 45min, t0), H::not_moved, file(S::from_file, 1h, t0 + 1h)},
  };
  for (const auto& c : cases) {
    // The answer is always heard at t0, so a new due time must equal t0 plus the new pause. A move
    // that landed keeps the pause and due time it had.
    const KeyState got = next(c.from, c.heard, t0, pauses);
    // Whole states are compared, so a right stage with a wrong prompt flag, pause or due time
    // fails as well.
    EXPECT_EQ(got, c.to) << c.name << ": " << describe(c.from) << " + " << name_of(c.heard) << " gave "
                         << describe(got) << ", wanted " << describe(c.to);
  }
}

// Who may start a request in each stage: one at a time, a move only when
// due, and after a cause that does not pass by itself only a page's load.
TEST(KeyState, WhoAsksTheKeyringWhen) {
  // The two callers differ in just two stages, declined and damaged, where a page may ask again
  // but the application may not. A keyring that could not be asked is open to both.
  struct Case {
    const char* name;
    KeyState state;
    // Matters for the stages that hold a key file. With a due time of t0 + 1min, 59 seconds is too
    // early and exactly one minute is enough. The file_kept case looks ten hours past its due time
    // to show that this stage starts no move, however late it is.
    KeyClock::time_point now;
    bool application, page;
  } cases[] = {
      {"nothing asked yet", at(S::not_asked), t0, true, true},
      {"a keyring that could not be asked", at(S::cannot_ask), t0, true, true},
      {"a request on its way", at(S::asking), t0, false, false},
      {"the unlock prompt up", at(S::prompt_up), t0, false, false},
      {"the prompt to make a collection up", at(S::creating), t0, false, false},
      {"the prompt dismissed", no_prompt(S::declined), t0, false, true},
      {"a damaged key", at(S::damaged), t0, false, true},
      {"the keyring's key", at(S::from_keyring), t0, false, false},
      {"a key made over a lost one", at(S::replaced), t0, false, false},
      {"a stand-in file before its pause ends", file(S::from_file, 1min, t0 + 1min), t0 + 59s, false, false},
      {"a stand-in file once its pause ended", file(S::from_file, 1min, t0 + 1min), t0 + 1min, true, true},
      {"a move on its way", file(S::moving, 0ms, t0), t0, false, false},
      {"another key in the keyring", file(S::file_kept, 0ms, t0), t0 + 10h, false, false},
  };
  // Both callers are asked about the same state and moment, so one row shows where their rights
  // part.
  for (const auto& c : cases) {
    EXPECT_EQ(request_due(c.state, KeyCaller::application, c.now), c.application) << c.name << ": the application";
    EXPECT_EQ(request_due(c.state, KeyCaller::page, c.now), c.page) << c.name << ": a page";
  }
}

}  // namespace
}  // namespace kestro::platform
