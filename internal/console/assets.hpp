// The console's files, compiled in from web/console.
#pragma once

#include <string_view>
#include <vector>

namespace velmora::console {

struct Asset {
  std::string_view name;  // file name, no directory
  std::string_view content;
};

const std::vector<Asset>& Assets();

}  // namespace velmora::console
