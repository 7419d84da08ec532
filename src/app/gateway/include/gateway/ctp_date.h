#pragma once

#include <string>

namespace gateway {

// A broker date as "YYYYMMDD": hyphens dropped, then exactly eight ASCII digits; else "".
std::string normalizeCtpDate(const std::string& text);

}  // namespace gateway
