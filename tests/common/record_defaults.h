#pragma once

// One table of a layer's record defaults: each row names a field, shows its default value and
// the value it must have. Values are shown as text so that rows of any type share one table.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace testutil {

inline std::string shown(bool value) { return value ? "true" : "false"; }
inline std::string shown(const std::string& value) { return "\"" + value + "\""; }
inline std::string shown(const char* value) { return shown(std::string(value)); }
inline std::string shown(char value) { return "'" + std::string(1, value) + "'"; }

template <typename T>
std::string shown(const T& value) {
    if constexpr (std::is_enum<T>::value) {
        return "enum " + std::to_string(static_cast<long long>(value));
    } else {
        static_assert(std::is_arithmetic<T>::value, "add a shown() overload for this type");
        return std::to_string(value);
    }
}

template <typename T>
std::string shown(const std::optional<T>& value) {
    return value ? shown(*value) : std::string("none");
}

template <typename T>
std::string shown(const std::vector<T>& value) {
    return value.empty() ? std::string("[]") : "[" + std::to_string(value.size()) + " items]";
}

struct DefaultRow {
    const char* field;
    std::string actual;
    std::string expected;
};

inline void expectDefaults(const std::vector<DefaultRow>& rows) {
    for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected) << row.field;
}

}  // namespace testutil
