// Services whose firmware side is not modelled yet: a module that calls one
// stops with a fault saying so.
#include "../phone.h"

namespace phone::services {

// All of these share one shape: the first argument to ServiceFault is the same short label for
// every service, and the second names the one that was called, so a fault report says which
// service the module reached for. The function leaves only by throwing, so no value is ever
// returned.
uint64_t ShowNotice(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service ShowNotice is not modelled by this phone"); (void)call; }
uint64_t SendMessage(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service SendMessage is not modelled by this phone"); (void)call; }
// The CSM lookups and the close-and-unload address fault in the same way, so a module that walks
// the CSM list or the GUI stack stops at its first such call.
uint64_t CsmRootAddress(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service CsmRootAddress is not modelled by this phone"); (void)call; }
uint64_t FindCsm(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service FindCsm is not modelled by this phone"); (void)call; }
uint64_t IsGuiOnTop(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service IsGuiOnTop is not modelled by this phone"); (void)call; }
uint64_t TopGui(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service TopGui is not modelled by this phone"); (void)call; }
uint64_t GuiItemData(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service GuiItemData is not modelled by this phone"); (void)call; }
uint64_t CloseAndUnloadAddress(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service CloseAndUnloadAddress is not modelled by this phone"); (void)call; }
// PlaySoundFile is also defined in sound.cpp with the same signature and a message that ends in
// "yet".
uint64_t PlaySoundFile(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service PlaySoundFile is not modelled by this phone"); (void)call; }
// Every screen, picture, font, colour and drawing service from here to the end of the file faults
// the same way, so a module stops on its first query of screen size, not only on its first draw.
uint64_t ScreenWidth(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service ScreenWidth is not modelled by this phone"); (void)call; }
uint64_t ScreenHeight(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service ScreenHeight is not modelled by this phone"); (void)call; }
uint64_t PictureHeight(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service PictureHeight is not modelled by this phone"); (void)call; }
uint64_t PictureWidth(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service PictureWidth is not modelled by this phone"); (void)call; }
uint64_t DrawPicture(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service DrawPicture is not modelled by this phone"); (void)call; }
uint64_t RedrawIdleBackground(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service RedrawIdleBackground is not modelled by this phone"); (void)call; }
uint64_t PaletteColour(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service PaletteColour is not modelled by this phone"); (void)call; }
uint64_t FontHeight(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service FontHeight is not modelled by this phone"); (void)call; }
uint64_t DrawText(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service DrawText is not modelled by this phone"); (void)call; }
uint64_t SetRectangle(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service SetRectangle is not modelled by this phone"); (void)call; }
uint64_t MakePictureObject(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service MakePictureObject is not modelled by this phone"); (void)call; }
uint64_t SetObjectColours(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service SetObjectColours is not modelled by this phone"); (void)call; }
uint64_t DrawObject(Phone &, ServiceCall &call) { throw ServiceFault("service not modelled", "service DrawObject is not modelled by this phone"); (void)call; }

}  // namespace phone::services
