#include "idle.h"

#include "../phone.h"

namespace phone {

struct Idle::State {};
Idle::Idle(Phone &phone) : phone_(phone), state_(std::make_unique<State>()) {}
Idle::~Idle() = default;

}  // namespace phone

namespace phone::services {

// Not modelled yet: a module that calls one of these stops with a fault.
#define NOT_MODELLED(name) \
    uint64_t name(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service " #name " is not modelled by this phone yet"); }
NOT_MODELLED(SendMessage)
NOT_MODELLED(CsmRootAddress)
NOT_MODELLED(FindCsm)
NOT_MODELLED(IsGuiOnTop)
NOT_MODELLED(TopGui)
NOT_MODELLED(GuiItemData)
NOT_MODELLED(CloseAndUnloadAddress)

}  // namespace phone::services
