// The update record, the store value "update_info" the pages read:
// {notes, pub_date, version (copied from the manifest as they are), show_dot,
// skip, pop_frequency, type}. A version already recorded keeps the user's
// show_dot and skip; a new one starts with true and false.
#pragma once

#include <string>

#include "util/json.hpp"

namespace kestro::updates {

inline constexpr const char* update_info_key = "update_info";

struct UpdateRecord {
  util::Json value;  // the whole record, as stored
  bool is_new = true;
  std::string type;           // "normal", "force", "quietForce" (or whatever the manifest says)
  std::string pop_frequency;  // "time", "day", "week" (or whatever the manifest says)
  bool skip = false;
};

// `stored`: the record before the check (null when none); `manifest`: the
// raw release manifest; `version`: the found update's version text, which a
// stored record must equal byte for byte to count as the same version.
UpdateRecord next_update_record(const util::Json& stored, const util::Json& manifest, const std::string& version);

}  // namespace kestro::updates
