// The assets built into the program (wrapper/assets/), never read from disk.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvo::assets {

extern const unsigned char splash_page[];
extern const std::size_t splash_page_size;
extern const unsigned char splash_logo[];
extern const std::size_t splash_logo_size;

// The splash page, UTF-8 HTML holding "__LOGO__" once.
inline std::string_view splashPage() {
    return {reinterpret_cast<const char*>(splash_page), splash_page_size};
}
// The splash logo, PNG.
inline std::string_view splashLogo() {
    return {reinterpret_cast<const char*>(splash_logo), splash_logo_size};
}

}  // namespace tarvo::assets
