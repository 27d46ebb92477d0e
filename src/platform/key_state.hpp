// Where the store key stands at this start, named after what the keyring
// last said, and the one rule that moves it. The requests that ask the
// keyring (src/platform/secret_key.cpp) do what the stage says and hand what
// they heard to `next`; nothing else changes the stage.
#pragma once

#include <chrono>
#include <string_view>

namespace kestro::platform {

enum class KeyStage {
  not_asked,     // nothing asked at this start yet
  asking,        // a request for the key is on its way
  prompt_up,     // the keyring is locked and files are sealed with its key: its unlock prompt is up
  creating,      // the keyring has no default collection for a new key: the desktop's prompt to make one is up
  cannot_ask,    // the keyring could not be asked (no bus, no service, a failure of this attempt), or whether
                 // files are sealed could not be told: the next open asks again
  declined,      // the user left the keyring locked (or without a collection) at its prompt
  damaged,       // the keyring's key is damaged, and files are sealed with it
  from_keyring,  // the key is the keyring's
  replaced,      // the keyring had lost the key the files were sealed with; a new one is in it
  from_file,     // the key is a stand-in file's; its move into the keyring is due at `move_due`
  moving,        // that move is on its way
  file_kept,     // the keyring holds another key: both stay, and the file's is the one in use
};

enum class KeyHeard {
  key_file,           // a stand-in key file from an earlier start is there
  asked,              // an open started a request
  key,                // the keyring gave a usable key
  new_key,            // it held none, and nothing is sealed: a new key is in it
  new_key_over_lost,  // it held none while files are sealed: a new key is in it
  locked,             // it is locked, and files are sealed with its key
  no_collection,      // it holds no key, and has no default collection to keep a new one in
  granted,            // the user answered the prompt: unlocked, or a collection made
  dismissed,          // the user dismissed the prompt
  damaged,            // its key is damaged, and files are sealed with it
  cannot_ask,         // it could not be asked, and files sealed with its key may exist
  stand_in,           // nothing is sealed and it could not take a key: a stand-in key file holds one
  moved,              // the stand-in file's key is in the keyring now, and the file is gone
  other_key,          // the keyring holds another key than the stand-in file
  not_moved,          // the move did not land (no default collection, locked, could not be asked)
};

// Who opens a store: a page's load asks again whatever the keyring said
// last; the application's own opens leave a cause that does not pass by
// itself (a dismissed prompt, a damaged key) alone.
enum class KeyCaller { application, page };

using KeyClock = std::chrono::steady_clock;

struct MovePauses {
  std::chrono::milliseconds first{std::chrono::minutes(1)};
  std::chrono::milliseconds longest{std::chrono::hours(1)};
};

struct KeyState {
  KeyStage stage = KeyStage::not_asked;
  // No prompt again in this run once the user dismissed one.
  bool may_prompt = true;
  // A move that did not land is tried again after a pause that doubles.
  std::chrono::milliseconds move_pause{0};
  KeyClock::time_point move_due{};

  bool operator==(const KeyState&) const = default;
};

KeyState next(const KeyState& state, KeyHeard heard, KeyClock::time_point now, const MovePauses& pauses = {});

// Whether an open by `caller` starts a request now.
bool request_due(const KeyState& state, KeyCaller caller, KeyClock::time_point now);

// Whether a request is on its way.
bool request_running(KeyStage stage);

// Whether the key is there.
bool has_key(KeyStage stage);

// Whether a key that is not there may come without a page asking again.
bool key_comes_by_itself(KeyStage stage);

std::string_view name_of(KeyStage stage);
std::string_view name_of(KeyHeard heard);

}  // namespace kestro::platform
