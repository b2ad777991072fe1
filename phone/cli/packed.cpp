/*
 * Compresses bytes with zlib at its fastest level and restores them; Unpack must be given the
 * exact original length.
 */
#include "packed.h"

#include <zlib.h>

#include <stdexcept>

#include "state.h"

namespace phone {

std::string Pack(std::string_view bytes) {
    // compressBound is the worst-case output size, so compress2 cannot run out of room; the string
    // is cut to the real size afterwards.
    uLongf size = compressBound(bytes.size());
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(bytes.data()),
                  bytes.size(), Z_BEST_SPEED) != Z_OK) {
        throw std::runtime_error("the state cannot be compressed");
    }
    packed.resize(size);
    return packed;
}

std::string Unpack(std::string_view packed, uint64_t size) {
    std::string bytes(size, '\0');
    uLongf unpacked = size;
    // Output of any length other than size is refused, just as data zlib rejects is.
    if (uncompress(reinterpret_cast<Bytef *>(bytes.data()), &unpacked, reinterpret_cast<const Bytef *>(packed.data()),
                   packed.size()) != Z_OK ||
        unpacked != size) {
        throw SnapshotError("its state does not unpack");
    }
    return bytes;
}

}  // namespace phone
