/*
 * Lower-cases the first letter of an error's message.
 */
#include "internal/common/errno_text.h"

#include <cctype>

namespace veltrane {

std::string ErrnoText(const error_code& ec) {
  std::string text = ec.message();
  // The unsigned char cast keeps tolower defined for bytes above 0x7f.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace veltrane
