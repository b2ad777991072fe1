#include "display.h"

#include "../phone.h"

namespace phone {

struct Display::State {};
Display::Display(Phone &phone) : phone_(phone), state_(std::make_unique<State>()) {}
Display::~Display() = default;

}  // namespace phone

namespace phone::services {

// Not modelled yet: a module that calls one of these stops with a fault.
#define NOT_MODELLED(name) \
    uint64_t name(Phone &, ServiceCall &) { throw ServiceFault("service not modelled", "service " #name " is not modelled by this phone yet"); }
NOT_MODELLED(ShowNotice)
NOT_MODELLED(ScreenWidth)
NOT_MODELLED(ScreenHeight)
NOT_MODELLED(PictureHeight)
NOT_MODELLED(PictureWidth)
NOT_MODELLED(DrawPicture)
NOT_MODELLED(RedrawIdleBackground)
NOT_MODELLED(PaletteColour)
NOT_MODELLED(FontHeight)
NOT_MODELLED(DrawText)
NOT_MODELLED(SetRectangle)
NOT_MODELLED(MakePictureObject)
NOT_MODELLED(SetObjectColours)
NOT_MODELLED(DrawObject)

}  // namespace phone::services
