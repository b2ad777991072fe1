#include "sound.h"

#include "../phone.h"

namespace phone::services {

// Not modelled yet: a module that calls one of these stops with a fault.
uint64_t PlaySoundFile(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service PlaySoundFile is not modelled by this phone yet"); }

}  // namespace phone::services
