/*
 * Works out the store key's next stage from the present state and what was just heard, and tells
 * whether an open should start a request. Nothing is stored here: `next` returns a changed copy,
 * which takes effect only once the caller keeps it. `next` checks neither who asks nor whether a
 * move is due, so `request_due` has to be asked before `asked` is handed in.
 */
#include "platform/key_state.hpp"

#include <algorithm>

namespace kestro::platform {

namespace {

// A zero pause means no move has been put off yet. With the default pauses the waits run 1, 2, 4,
// 8, 16, 32 and then 60 minutes, as 64 is cut to `longest`.
KeyState move_later(KeyState s, KeyClock::time_point now, const MovePauses& pauses) {
  s.stage = KeyStage::from_file;
  s.move_pause = s.move_pause.count() == 0 ? pauses.first : std::min(s.move_pause * 2, pauses.longest);
  s.move_due = now + s.move_pause;
  return s;
}

// Changes the stage alone, so the pause reached so far outlasts the `moving` stage and can go on
// doubling.
KeyState at(KeyState s, KeyStage stage) {
  s.stage = stage;
  return s;
}

}  // namespace

KeyState next(const KeyState& state, KeyHeard heard, KeyClock::time_point now, const MovePauses& pauses) {
  using S = KeyStage;
  switch (heard) {
    case KeyHeard::key_file:
      if (has_key(state.stage) || request_running(state.stage)) return state;
      // The pause starts again at zero and the move is due at once; a dismissed prompt stays
      // remembered.
      return {.stage = S::from_file, .may_prompt = state.may_prompt, .move_due = now};
    case KeyHeard::asked:
      switch (state.stage) {
        case S::not_asked:
        case S::cannot_ask:
        case S::declined:
        case S::damaged:
          return at(state, S::asking);
        case S::from_file:
          return at(state, S::moving);
        // A request on its way, or a settled key, is left as it is, so a second open starts
        // nothing new.
        default:
          return state;
      }
    case KeyHeard::key:
    case KeyHeard::new_key:
    case KeyHeard::moved:
      return at(state, S::from_keyring);
    case KeyHeard::new_key_over_lost:
      return at(state, S::replaced);
    case KeyHeard::locked:
      return at(state, state.may_prompt ? S::prompt_up : S::declined);
    case KeyHeard::no_collection:
      return at(state, state.may_prompt ? S::creating : S::declined);
    case KeyHeard::granted:
      return at(state, S::asking);
    case KeyHeard::dismissed: {
      // Without a collection, a store with nothing sealed still gets a key
      // (a stand-in file) when asked again, now without a prompt.
      KeyState s = at(state, state.stage == S::creating ? S::asking : S::declined);
      // Without this, a dismissed `creating` would go to `asking`, hear `no_collection` and prompt
      // again; now that answer ends in `declined`.
      s.may_prompt = false;
      return s;
    }
    case KeyHeard::damaged:
      return at(state, S::damaged);
    case KeyHeard::cannot_ask:
      return at(state, S::cannot_ask);
    case KeyHeard::stand_in:
    case KeyHeard::not_moved:
      return move_later(state, now, pauses);
    case KeyHeard::other_key:
      // `request_due` is false for this stage, so no further move is tried.
      return at(state, S::file_kept);
  }
  return state;
}

bool request_due(const KeyState& state, KeyCaller caller, KeyClock::time_point now) {
  switch (state.stage) {
    case KeyStage::not_asked:
    case KeyStage::cannot_ask:
      return true;
    case KeyStage::declined:
    case KeyStage::damaged:
      return caller == KeyCaller::page;
    case KeyStage::from_file:
      // Until then the file's key serves, so waiting holds up no open.
      return now >= state.move_due;
    default:
      return false;
  }
}

bool request_running(KeyStage stage) {
  return stage == KeyStage::asking || stage == KeyStage::prompt_up || stage == KeyStage::creating ||
         stage == KeyStage::moving;
}

// `moving` counts here and in `request_running`: the file's key stays usable during its move.
bool has_key(KeyStage stage) {
  return stage == KeyStage::from_keyring || stage == KeyStage::replaced || stage == KeyStage::from_file ||
         stage == KeyStage::moving || stage == KeyStage::file_kept;
}

// These two stages are the ones `request_due` reserves for a page; the two functions must agree.
bool key_comes_by_itself(KeyStage stage) { return stage != KeyStage::declined && stage != KeyStage::damaged; }

std::string_view name_of(KeyStage stage) {
  switch (stage) {
    case KeyStage::not_asked: return "not asked";
    case KeyStage::asking: return "asking";
    case KeyStage::prompt_up: return "prompt up";
    case KeyStage::creating: return "creating";
    case KeyStage::cannot_ask: return "cannot ask";
    case KeyStage::declined: return "declined";
    case KeyStage::damaged: return "damaged";
    case KeyStage::from_keyring: return "from keyring";
    case KeyStage::replaced: return "replaced";
    case KeyStage::from_file: return "from file";
    case KeyStage::moving: return "moving";
    case KeyStage::file_kept: return "file kept";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::string_view name_of(KeyHeard heard) {
  switch (heard) {
    case KeyHeard::key_file: return "key file";
    case KeyHeard::asked: return "asked";
    case KeyHeard::key: return "key";
    case KeyHeard::new_key: return "new key";
    case KeyHeard::new_key_over_lost: return "new key over lost";
    case KeyHeard::locked: return "locked";
    case KeyHeard::no_collection: return "no collection";
    case KeyHeard::granted: return "granted";
    case KeyHeard::dismissed: return "dismissed";
    case KeyHeard::damaged: return "damaged";
    case KeyHeard::cannot_ask: return "cannot ask";
    case KeyHeard::stand_in: return "stand-in";
    case KeyHeard::moved: return "moved";
    case KeyHeard::other_key: return "other key";
    case KeyHeard::not_moved: return "not moved";
  }
  return "?";
}

}  // namespace kestro::platform
