// The platform's own word for the user's machine, in the texts that name it
// ("Best for your 24 GB computer"): the texts were written for one platform,
// and elsewhere they say what the user's machine is there.
#pragma once

#include <string_view>

namespace fennowl::app {

#if defined(__APPLE__)
inline constexpr std::string_view kComputerWord = "Mac";
inline constexpr std::string_view kComputersWord = "Macs";
#else
inline constexpr std::string_view kComputerWord = "computer";
inline constexpr std::string_view kComputersWord = "computers";
#endif

}  // namespace fennowl::app
