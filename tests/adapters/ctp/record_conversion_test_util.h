#pragma once

// Helpers that fill vendor records for the record conversion tests.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace convfix {

const std::string kGbk = "\xD6\xD0\xCE\xC4";           // "中文" in GBK
const std::string kUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // "中文" in UTF-8

template <typename T>
T zeroed() {
    T record;
    std::memset(&record, 0, sizeof(record));
    return record;
}

template <std::size_t N>
void put(char (&field)[N], const std::string& value) {
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), std::min(value.size(), N - 1));
}

}  // namespace convfix
