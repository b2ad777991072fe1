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
};

namespace services {
#define SERVICE(number, name, ret, params, role) uint64_t name(Phone &, ServiceCall &);
#include "services.def"
#undef SERVICE
}  // namespace services

inline constexpr ServiceInfo kServices[] = {
#define SERVICE(number, name, ret, params, role) {number, #name, role, &services::name},
#include "services.def"
#undef SERVICE
};

}  // namespace phone
