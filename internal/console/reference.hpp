// Reference pages generated from the module and processor registrations,
// so that the documentation never drifts from the code.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmora::console {

struct ReferencePage {
  std::string path;  // relative: "README.md", "modules/net.udp.server.md" ...
  std::string text;  // Markdown
};

// One page per registered module and processor type, and an index.
std::vector<ReferencePage> ReferencePages();

// Writes the pages below dir, creating folders as needed.
Error WriteReference(const std::string& dir);

}  // namespace velmora::console
