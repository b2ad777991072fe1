// Records the firmware shares with the modules, as far as the modules use them,
// and the prototypes of every firmware service.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ticks.h"

// A firmware timer: the firmware keeps its bookkeeping in these 16 bytes; the
// module only provides the storage, one record per callback chain.
struct Timer {
    uint32_t words[4];
};
static_assert(sizeof(Timer) == 16);

using TimerCallback = void (*)(Timer *);

// The firmware's wide string object; modules only pass it around.
struct WideString;

struct DateRecord {
    uint8_t bytes[8];
};
struct TimeRecord {
    uint8_t bytes[8];  // byte 0: hour 0-23
};
static_assert(sizeof(DateRecord) == 8 && sizeof(TimeRecord) == 8);

struct CsmRecord;
struct MessageRecord;

using MessageHandler = int (*)(CsmRecord *, MessageRecord *);
using CloseHandler = void (*)(CsmRecord *);
using CloseAndUnloadRoutine = void (*)(CsmRecord *, CloseHandler, void *image_start);

struct CsmRoot {
    uint32_t word0;
    uint32_t idle_csm_id;  // word 1
};

struct CsmDescriptor {
    MessageHandler on_message;  // word 0
    uint32_t words1to5[5];
    CloseHandler on_close;      // word 6
    uint32_t words7to9[3];
};
static_assert(sizeof(CsmDescriptor) == 40);
static_assert(offsetof(CsmDescriptor, on_close) == 6 * 4);

struct CsmRecord {
    uint32_t words0to1[2];
    CsmDescriptor *descriptor;  // word 2
    uint32_t words3to10[8];
    uint32_t gui_id;            // word 11
};
static_assert(offsetof(CsmRecord, descriptor) == 2 * 4);
static_assert(offsetof(CsmRecord, gui_id) == 11 * 4);

struct MessageRecord {
    uint32_t word0;
    uint32_t code;       // word 1
    uint32_t parameter;  // word 2
};
static_assert(offsetof(MessageRecord, parameter) == 2 * 4);

struct GuiItemRecord {
    uint32_t words0to5[6];
    void *canvas;  // word 6
};
static_assert(offsetof(GuiItemRecord, canvas) == 6 * 4);

// Options handed to the sound player with a play request.
struct SoundOptions {
    uint16_t format;
    uint16_t reserved;
    uint32_t words[8];  // offsets 4 to 32; the volume is at offset 12
};
static_assert(sizeof(SoundOptions) == 36);

struct Rectangle {
    int16_t x, y, x2, y2;
};
static_assert(sizeof(Rectangle) == 8);

struct DrawingObject {
    uint32_t words[9];
};
static_assert(sizeof(DrawingObject) == 36);

struct PictureRecord {
    uint8_t width;
    uint8_t height;
    uint16_t format;  // 8: 16-bit RGB 5-6-5 pixels
    uint16_t *pixels;
};
static_assert(sizeof(PictureRecord) == 8);

#define SERVICE(number, name, ret, params, role, cost) extern "C" ret name params;
#include "services.def"
#undef SERVICE
