// The UTF-8 helpers live in base/; this name stays for the type files that
// still include it.
#pragma once

#include "base/utf8.hpp"
