#include "display.h"

#include "../phone.h"

namespace phone::services {

// Not modelled yet: a module that calls one of these stops with a fault.
uint64_t ShowNotice(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service ShowNotice is not modelled by this phone yet"); }
uint64_t ScreenWidth(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service ScreenWidth is not modelled by this phone yet"); }
uint64_t ScreenHeight(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service ScreenHeight is not modelled by this phone yet"); }
uint64_t PictureHeight(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service PictureHeight is not modelled by this phone yet"); }
uint64_t PictureWidth(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service PictureWidth is not modelled by this phone yet"); }
uint64_t DrawPicture(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service DrawPicture is not modelled by this phone yet"); }
uint64_t RedrawIdleBackground(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service RedrawIdleBackground is not modelled by this phone yet"); }
uint64_t PaletteColour(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service PaletteColour is not modelled by this phone yet"); }
uint64_t FontHeight(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service FontHeight is not modelled by this phone yet"); }
uint64_t DrawText(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service DrawText is not modelled by this phone yet"); }
uint64_t SetRectangle(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service SetRectangle is not modelled by this phone yet"); }
uint64_t MakePictureObject(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service MakePictureObject is not modelled by this phone yet"); }
uint64_t SetObjectColours(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service SetObjectColours is not modelled by this phone yet"); }
uint64_t DrawObject(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service DrawObject is not modelled by this phone yet"); }

}  // namespace phone::services
