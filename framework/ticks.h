// The firmware's clock: its timers count in ticks, 216 to the second.
// Shared by the modules and the simulated phone, so both count alike.
#pragma once

inline constexpr unsigned kTicksPerSecond = 216;
