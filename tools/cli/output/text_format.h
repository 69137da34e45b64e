// Small helpers of the text outputs: printf into a string, and the numbers of a reading.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "command_line/numbers.h"

namespace cli {

// printf into a std::string.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  return formatted(pattern, args...);
}

// Whether a reading has a value (not null) under `key`, and the value as a number.
inline bool has(const nlohmann::ordered_json& r, const char* key) {
  auto found = r.find(key);
  return found != r.end() && !found->is_null();
}

inline double number(const nlohmann::ordered_json& r, const char* key) {
  return r.at(key).get<double>();
}

}  // namespace cli
