// The unit root: one prefix for every absolute unit path.
#include "common/unitroot.h"

#include <cstdlib>

namespace {
// Keeps the one prefix in a function-local static, filled from the environment on first use
// without trailing slashes, so "/" ends up empty. unitRootSet replaces it, and later unitPath
// calls see the change.
std::string& rootStorage() {
  static std::string root = [] {
    const char* env = std::getenv(UNIT_ROOT_ENV);
    std::string r = env ? env : "";
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
  }();
  return root;
}
}  // namespace

const std::string& unitRoot() { return rootStorage(); }

void unitRootSet(std::string_view root) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  rootStorage() = r;
}

std::string unitPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  return rootStorage() + std::string(path);
}

// Nothing expands inside single quotes, so just an inner quote needs work: it closes, is escaped,
// and reopens. An empty word still yields two quotes, hence one argument.
std::string shellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}
