/*
 * Folds flat readings one by one into running figures for each quantity. The first reading fixes
 * the set of quantities, and later ones only update those. Taking a summary changes nothing, so
 * more readings can follow it.
 */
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

}  // namespace

void RunningStatistics::add(const Json& flat) {
  if (readings_++ == 0) {
    for (const auto& [key, value] : flat.items()) {
      // A null is registered too, since a later reading may bring its first number.
      if (!isSetting(key) && (value.is_number() || value.is_null())) quantities_.push_back({key});
    }
  }
  for (Quantity& q : quantities_) {
    auto found = flat.find(q.key);
    if (found == flat.end() || !found->is_number()) continue;
    double v = found->get<double>();
    q.min = q.count == 0 ? v : std::min(q.min, v);
    q.max = q.count == 0 ? v : std::max(q.max, v);
    ++q.count;
    double before = q.mean;
    q.mean += (v - before) / static_cast<double>(q.count);
    // Needs the mean from both before and after the update. For 2 then 4 the mean goes from 2 to 3
    // and squares becomes 2 * 1 = 2, so the deviation is sqrt(2 / 1) = 1.41.
    q.squares += (v - before) * (v - q.mean);
  }
}

Json RunningStatistics::summary() const {
  Json summary = Json::object();
  for (const Quantity& q : quantities_) {
    if (q.count == 0) continue;
    Json s;
    s["count"] = q.count;
    s["mean"] = q.mean;
    s["stddev"] = q.count > 1 ? std::sqrt(q.squares / static_cast<double>(q.count - 1)) : 0.0;
    s["min"] = q.min;
    s["max"] = q.max;
    summary[q.key] = s;
  }
  return summary;
}

}  // namespace cli
