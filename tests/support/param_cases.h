// Tables of cases as parameterised tests: every row runs as a test of its own on a fresh fixture,
// so that the fixture's checks see each row and a failure names the row it happened in.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace testing_support {

// `Fixture` with one row of a table as its parameter.
template <class Fixture, class Row>
class Cases : public Fixture, public ::testing::WithParamInterface<Row> {};

// A case name made of `parts` written one after the other (integers in decimal, small ones
// included), with each run of characters other than letters and digits made one underscore and
// none left at either end.
template <class... Parts>
std::string caseName(const Parts&... parts) {
  std::ostringstream text;
  auto write = [&text](const auto& part) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(part)>>) {
      text << +part;
    } else {
      text << part;
    }
  };
  (write(parts), ...);
  std::string name;
  bool gap = false;
  for (char c : text.str()) {
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!kept) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += '_';
    gap = false;
    name += c;
  }
  return name;
}

// Names each case after the `name` of its row.
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return caseName(info.param.name);
  }
};

// A row with a `name` prints as that name where gtest shows the parameter of a case. Bring it in
// with `using testing_support::operator<<;` in the namespace that holds the rows.
template <class Row, class = decltype(std::declval<const Row&>().name)>
std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.name;
}

}  // namespace testing_support
