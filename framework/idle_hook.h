// The idle hook: how a resident module attaches itself to the idle CSM, the
// firmware task that owns the standby screen.
//
// The module gives the CSM a private copy of its descriptor, icsmd, with its
// own message handler (and, where it must clean up, its own close handler)
// in place of the firmware's. The handlers it replaced are kept so that the
// module's handlers can pass every message and the close on to them. A later
// module hooks on top of an earlier one the same way, so the handlers chain.
#pragma once

#include "firmware.h"

// The descriptor copy the idle CSM uses from the hook on. It must stay in
// place for as long as the idle CSM exists or the module's image does.
extern CsmDescriptor icsmd;
// Word 0 and word 6 of the descriptor as the hook found them.
extern MessageHandler old_icsm_onMessage;
extern CloseHandler old_icsm_onClose;

// The module's own handlers; MyIDLECSM_onClose only in modules that must
// clean up when the idle CSM closes.
int MyIDLECSM_onMessage(CsmRecord *csm, MessageRecord *msg);
void MyIDLECSM_onClose(CsmRecord *csm);

// The first byte of the module image: what close-and-unload releases.
extern "C" char ELF_BEGIN[];

// Installs the hook, replacing the message handler only; the idle CSM's own
// close handler stays in the copy. The caller holds the scheduler lock.
// False when there is no idle CSM to hook: nothing is installed, none of the
// module's handlers is ever called, and the module runs on without its
// overlay (its timers still run).
bool InstallIdleHook(MessageHandler on_message);
// The same, replacing the close handler too.
bool InstallIdleHookWithClose(MessageHandler on_message, CloseHandler on_close);

// Steps of the overlay step every hooked module shares. Whether the idle
// screen's GUI (word 11 of the CSM record) is the topmost one:
bool IdleGuiOnTop(const CsmRecord *csm);
// The top GUI's item data 2, whose word 6 is the canvas to draw on; null when
// the GUI has none.
GuiItemRecord *IdleItemData(void *top_gui);

// The last step of a close handler: a single jump to routine with the first
// three arguments unchanged, keeping no frame. A close handler that ends in
//
//     seqkill(csm, old_icsm_onClose, ELF_BEGIN, CloseAndUnloadAddress());
//
// compiled as a jump (CLOSE_HANDLER below makes sure of that) has removed its
// own frame before it gets here, so the close-and-unload routine returns to
// the firmware that called the close handler and no instruction of the
// released image runs after it.
extern "C" void seqkill(CsmRecord *csm, CloseHandler close_handler, void *image_start,
                        CloseAndUnloadRoutine routine);

// For the close handler: its last call must become a jump, even in a build
// that otherwise keeps calls as calls.
#ifdef __OPTIMIZE__
#define CLOSE_HANDLER [[gnu::optimize("optimize-sibling-calls")]]
#else
// An unoptimised (Debug) build makes no jump of any call: the close handler
// alone is optimised, as far as that takes.
#define CLOSE_HANDLER [[gnu::optimize("O1", "optimize-sibling-calls")]]
#endif
