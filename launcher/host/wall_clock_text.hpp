// The time of day for --timestamp-output: UTC, so that lines from hosts in
// different zones compare, to the millisecond ("2026-12-17T23:40:01.123Z").
#pragma once

#include <string>

namespace zr {

std::string wall_clock_text();

}  // namespace zr
