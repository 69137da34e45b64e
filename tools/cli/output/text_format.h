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

// The fact "refresh" of --refresh-mode steady (or a CCMX that says steady): no rate measured.
inline std::string steadyModeText(const nlohmann::ordered_json& refresh) {
  std::string from = refresh.value("mode_from", std::string("--refresh-mode"));
  return "steady mode (from " + from + "): no refresh rate measured, measuring at " +
         format("%.1f Hz", refresh["rate_hz"].get<double>());
}

}  // namespace cli
