// The Content-Type of a served asset: binary formats are recognised by their
// leading bytes (so an image saved under the wrong extension is still served
// as what it is), everything else by the file name's extension.
#pragma once

#include <string>
#include <string_view>

namespace kestro::context {

// `path` is the asset's path (only its extension is used), `bytes` its
// uncompressed content.
std::string content_type_for(std::string_view path, std::string_view bytes);

}  // namespace kestro::context
