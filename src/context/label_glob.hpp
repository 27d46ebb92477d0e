// Glob patterns over window and web-view labels: "*" any run of characters,
// "?" one character, everything else itself.
#pragma once

#include <string>
#include <string_view>

namespace kestro::context {

class LabelGlob {
 public:
  explicit LabelGlob(std::string pattern) : pattern_(std::move(pattern)) {}

  const std::string& pattern() const { return pattern_; }
  bool matches(std::string_view label) const;

 private:
  std::string pattern_;
};

}  // namespace kestro::context
