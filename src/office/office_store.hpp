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

// Both lists, marked loaded; a key that is absent or holds anything but an
// array gives an empty list. A store that cannot be opened is an error (and a
// warning line), never two empty lists.
std::expected<core::OfficeHistory, std::string> load_office_store(shell::App& app);

// Loads the lists into `history` unless they are loaded already (an info
// line when it does).
std::expected<void, std::string> load_office_store_once(shell::App& app, core::OfficeHistory& history);

// Sets both keys and saves the file at once (atomically: temp file, rename).
// A failure is a warning line; the caller's reply does not depend on it. Lists
// that were never loaded are never written.
void save_office_store(shell::App& app, const core::OfficeHistory& history);

}  // namespace kestro::office
