// The page's files, built into the tool from pattern/page/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cli::pattern {

extern const uint8_t kPageHtml[];
extern const size_t kPageHtmlSize;
extern const uint8_t kPageCss[];
extern const size_t kPageCssSize;
extern const uint8_t kPageJs[];
extern const size_t kPageJsSize;

}  // namespace cli::pattern
