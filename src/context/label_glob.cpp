#include "context/label_glob.hpp"

namespace kestro::context {

// Iterative matcher with one backtrack point: linear in practice, and no
// recursion however many stars a pattern holds.
bool LabelGlob::matches(std::string_view label) const {
  std::string_view p = pattern_;
  std::size_t pi = 0, li = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (li < label.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == label[li]))) {
      ++pi, ++li;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = li;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      li = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace kestro::context
