// The firmware's dispatch table, made from the same service list as the
// modules' stubs: one handler per service, defined in the file of its group.
#pragma once

#include <cstdint>

namespace phone {

class Phone;
class ServiceCall;

using ServiceHandler = uint64_t (*)(Phone &, ServiceCall &);

struct ServiceInfo {
    uint32_t number;
    const char *name;
    const char *role;
    ServiceHandler handler;
    uint32_t cost;  // of one call, in the runaway budget's units (services.def)
};

// A service that moves as many bytes as the module asks costs one unit more
// for this many bytes moved.
inline constexpr uint32_t kBytesPerBudgetUnit = 16;

namespace services {
#define SERVICE(number, name, ret, params, role, cost) uint64_t name(Phone &, ServiceCall &);
#include "services.def"
#undef SERVICE
}  // namespace services

inline constexpr ServiceInfo kServices[] = {
#define SERVICE(number, name, ret, params, role, cost) {number, #name, role, &services::name, cost},
#include "services.def"
#undef SERVICE
};

}  // namespace phone
