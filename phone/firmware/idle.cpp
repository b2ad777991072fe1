#include "idle.h"

#include "../phone.h"

namespace phone::services {

// Not modelled yet: a module that calls one of these stops with a fault.
uint64_t SendMessage(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service SendMessage is not modelled by this phone yet"); }
uint64_t CsmRootAddress(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service CsmRootAddress is not modelled by this phone yet"); }
uint64_t FindCsm(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service FindCsm is not modelled by this phone yet"); }
uint64_t IsGuiOnTop(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service IsGuiOnTop is not modelled by this phone yet"); }
uint64_t TopGui(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service TopGui is not modelled by this phone yet"); }
uint64_t GuiItemData(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service GuiItemData is not modelled by this phone yet"); }
uint64_t CloseAndUnloadAddress(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service CloseAndUnloadAddress is not modelled by this phone yet"); }

}  // namespace phone::services
