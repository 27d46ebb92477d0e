/*
 * Merges the stored update record with a release manifest into the next record. The user's choices
 * survive only when the stored version equals the found one; type and pop_frequency come from the
 * manifest on every check. A missing member or one of the wrong type falls back to a default
 * instead of failing.
 */
#include "updates/update_record.hpp"

namespace kestro::updates {
namespace {

std::string text_or(const util::Json& object, const char* key, const char* fallback) {
  const util::Json* v = object.is_object() ? util::find_member(object, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

bool bool_or(const util::Json& object, const char* key, bool fallback) {
  const util::Json* v = object.is_object() ? util::find_member(object, key) : nullptr;
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

}  // namespace

UpdateRecord next_update_record(const util::Json& stored, const util::Json& manifest, const std::string& version) {
  UpdateRecord r;
  const util::Json* stored_version = stored.is_object() ? util::find_member(stored, "version") : nullptr;
  // No record, a record that is no object and a version that is no string all count as new, so
  // damaged data resets show_dot and skip.
  r.is_new = !(stored_version && stored_version->is_string() && stored_version->get<std::string>() == version);
  const bool show_dot = r.is_new ? true : bool_or(stored, "show_dot", true);
  r.skip = r.is_new ? false : bool_or(stored, "skip", false);
  r.type = text_or(manifest, "type", "normal");
  r.pop_frequency = text_or(manifest, "pop_frequency", "time");

  r.value = util::Json::object();
  // A member the manifest lacks is left out of the record, not stored as null.
  for (const char* key : {"notes", "pub_date", "version"})
    if (const util::Json* v = manifest.is_object() ? util::find_member(manifest, key) : nullptr) r.value[key] = *v;
  r.value["show_dot"] = show_dot;
  r.value["skip"] = r.skip;
  r.value["pop_frequency"] = r.pop_frequency;
  r.value["type"] = r.type;
  return r;
}

}  // namespace kestro::updates
