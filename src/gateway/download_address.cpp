/*
 * Builds a skill's download address by joining text: id "abc" ends in /kestro/skills/abc.zip.
 */
#include "gateway/download_address.hpp"

namespace kestro::gateway {

std::string default_skill_archive_url(std::string_view skill_id) {
  return maker_download_base() + "/kestro/skills/" + std::string(skill_id) + ".zip";
}

}  // namespace kestro::gateway
