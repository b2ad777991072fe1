// What Painter's main draws, by the value of its "case" setting. Shared by
// the module and the tests.
#pragma once

namespace painter {

enum Case : unsigned {
    kNothing = 0,
    kText = 1,                   // "HW" in the palette's pen (white) and brush (black), outlined
    kCyrillicText = 2,           // "Жж" the same way
    kRedrawBackground = 3,       // the idle screen's background repainted in the box
    kFirmwarePicture = 4,        // the picture numbered x2: its width and height marked, then drawn at x1, y1
    kPictureFile = 5,            // 0:\pictures\pic.png the same way
    kPictureObject = 6,          // a 4 x 3 RGB 5-6-5 picture object at x1, y1
    kObjectWithBadPixels = 7,    // a picture object whose pixels lie at 0x10
    kSizes = 8,                  // screen width, screen height and font height marked
    kNotice = 9,                 // "Config updated!"
    kObjectNeverMade = 10,       // a drawing object that MakePictureObject never made
    kTextWithBadPen = 11,        // "HW" with a pen at 0x10
    kTextGreenOnClear = 12,      // "HW" in a green pen of the module's own, with a transparent brush
    kTextRedOutlinedInBlue = 13, // "HW" in a red pen of the module's own, outlined by a blue brush
};

}  // namespace painter
