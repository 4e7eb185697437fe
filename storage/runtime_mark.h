// What marks an executable as a varnex runtime: the opening of the pre-init
// script that every runtime carries (kit/scripts.cpp builds the script
// around it). varnex-wrap takes an executable for a runtime only when it
// holds this text, as every runtime made so far does; a kit made from
// anything else could not start.
#pragma once

#include <string_view>

inline constexpr std::string_view kRuntimeMark = "proc varnexPreInit {}";
