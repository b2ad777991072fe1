#include "config.h"

#include "firmware.h"

// The linker script brackets the CONFIG_C section with these, so the block's
// address and size are fixed when the module is linked.
extern "C" uint8_t __config_start[];
extern "C" uint8_t __config_end[];

namespace {

constexpr unsigned kOpenRead = 0x8000;
constexpr unsigned kOpenCreateWrite = 0x302;
constexpr unsigned kCreateMode = 0x180;

#define SETTINGS_FILE(drive) drive ":\\DAze\\etc\\" MODULE_NAME ".bcfg"
const char kDrive4Path[] = SETTINGS_FILE("4");
const char kDrive0Path[] = SETTINGS_FILE("0");
#undef SETTINGS_FILE

}  // namespace

int LoadConfigData(const char *path) {
    const unsigned size = static_cast<unsigned>(__config_end - __config_start);
    unsigned err;

    uint8_t *scratch = static_cast<uint8_t *>(AllocMemory(size));
    if (!scratch) return -1;

    int handle = OpenFile(path, kOpenRead, 0, &err);
    if (handle != -1) {
        // Only a complete image replaces the block, in one copy: a short or
        // failed read leaves the settings in force untouched.
        if (ReadFile(handle, scratch, size, &err) == static_cast<int>(size)) {
            CopyMemory(__config_start, scratch, size);
            CloseFile(handle, &err);
            FreeMemory(scratch);
            return 0;
        }
        CloseFile(handle, &err);
    }

    handle = OpenFile(path, kOpenCreateWrite, kCreateMode, &err);
    if (handle == -1) {
        FreeMemory(scratch);
        return -1;
    }
    const int written = WriteFile(handle, __config_start, size, &err);
    CloseFile(handle, &err);
    FreeMemory(scratch);
    return written == static_cast<int>(size) ? 0 : -1;
}

int InitConfig() {
    const int result = LoadConfigData(kDrive4Path);
    if (result >= 0) return result;
    return LoadConfigData(kDrive0Path);
}
