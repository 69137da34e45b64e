#include "output/stats.h"

#include <algorithm>
#include <cmath>

namespace cli {
namespace {

// Keys that say how a reading was taken, or what the simulated display truly shows: the same in
// every reading.
bool isSetting(const std::string& key) {
  return key == "reading" || key == "frames" || key == "micros" || key == "seconds" ||
         key.rfind("truth_", 0) == 0;
}

Json statistics(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  double mean = sum / static_cast<double>(values.size());
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  Json s;
  s["count"] = values.size();
  s["mean"] = mean;
  s["stddev"] =
      values.size() > 1 ? std::sqrt(squares / static_cast<double>(values.size() - 1)) : 0.0;
  s["min"] = *std::min_element(values.begin(), values.end());
  s["max"] = *std::max_element(values.begin(), values.end());
  return s;
}

}  // namespace

Json summarize(const std::vector<Json>& readings) {
  Json summary = Json::object();
  if (readings.empty()) return summary;
  for (const auto& [key, first] : readings.front().items()) {
    if (isSetting(key) || !(first.is_number() || first.is_null())) continue;
    std::vector<double> values;
    for (const Json& r : readings) {
      auto found = r.find(key);
      if (found != r.end() && found->is_number()) values.push_back(found->get<double>());
    }
    if (!values.empty()) summary[key] = statistics(values);
  }
  return summary;
}

}  // namespace cli
