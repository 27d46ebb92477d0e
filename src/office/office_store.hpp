// The office view's two lists in the store file "office_store.json" (the
// shared, protected-at-rest store of the application data folder): loaded
// when the office server starts (or, where the store could not be read then,
// before the lists are next used), written whole after every accepted change.
// Other keys of the file belong to the office commands and survive every save.
#pragma once

#include <expected>
#include <string>

#include "core/office_state.hpp"
#include "shell/app.hpp"

namespace kestro::office {

// Loads both lists into `history` and marks them loaded, unless they are
// loaded already; a key that is absent or holds anything but an array gives
// an empty list. A store that cannot be opened is an error (a warning line
// for the first in a row), never two empty lists.
std::expected<void, std::string> load_office_store_once(shell::App& app, core::OfficeHistory& history);

// Sets both keys and saves the file at once (atomically: temp file, rename).
// A failure is a warning line; the caller's reply does not depend on it. Lists
// that were never loaded are never written.
void save_office_store(shell::App& app, const core::OfficeHistory& history);

}  // namespace kestro::office
