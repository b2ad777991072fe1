#include "idle_hook.h"

CsmDescriptor icsmd;
MessageHandler old_icsm_onMessage;
CloseHandler old_icsm_onClose;

namespace {

// Steps 1 to 3 of the hook: the idle CSM's record, found through the CSM
// root, and its descriptor copied whole into icsmd. The firmware's own
// descriptor is only read, never written. Null when there is no idle CSM
// (the phone started without one, or it has closed): nothing is copied.
CsmRecord *CopyIdleDescriptor() {
    CsmRecord *csm = FindCsm(CsmRootAddress()->idle_csm_id);
    if (!csm) return nullptr;
    CopyMemory(&icsmd, csm->descriptor, sizeof icsmd);
    return csm;
}

}  // namespace

bool InstallIdleHook(MessageHandler on_message) {
    CsmRecord *csm = CopyIdleDescriptor();
    if (!csm) return false;
    old_icsm_onMessage = icsmd.on_message;
    icsmd.on_message = on_message;
    // Last: from this store on, the firmware calls the module's handlers.
    csm->descriptor = &icsmd;
    return true;
}

bool InstallIdleHookWithClose(MessageHandler on_message, CloseHandler on_close) {
    CsmRecord *csm = CopyIdleDescriptor();
    if (!csm) return false;
    old_icsm_onMessage = icsmd.on_message;
    icsmd.on_message = on_message;
    old_icsm_onClose = icsmd.on_close;
    icsmd.on_close = on_close;
    csm->descriptor = &icsmd;
    return true;
}

bool IdleGuiOnTop(const CsmRecord *csm) { return IsGuiOnTop(csm->gui_id) != 0; }

GuiItemRecord *IdleItemData(void *top_gui) { return GuiItemData(top_gui, 2); }
