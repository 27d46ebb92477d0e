// The office view's two lists in the store file "office_store.json" (the
// shared, protected-at-rest store of the application data folder): loaded once
// when the office server starts, written whole after every accepted change.
// Other keys of the file belong to the office commands and survive every save.
#pragma once

#include "core/office_state.hpp"
#include "shell/app.hpp"

namespace kestro::office {

// Both lists; a key that is absent or holds anything but an array gives an
// empty list. Never fails: a store that cannot be opened is a warning line.
core::OfficeHistory load_office_store(shell::App& app);

// Sets both keys and saves the file at once (atomically: temp file, rename).
// A failure is a warning line; the caller's reply does not depend on it.
void save_office_store(shell::App& app, const core::OfficeHistory& history);

}  // namespace kestro::office
