#include "run/packed.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "state.h"

namespace phone {

std::string Pack(std::string_view bytes) {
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
    // Unpacked a step at a time, so what is held never passes what was
    // unpacked, and a stream that would unpack to more than size stops
    // there: a forged size or a stream of zeros costs no more than size.
    constexpr uint64_t kStep = uint64_t{16} << 20;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw SnapshotError("its state does not unpack");
    // Room for size bytes is only taken as they are written.
    std::string bytes;
    bytes.reserve(size + 1);
    int status = Z_OK;
    uint64_t left_in = packed.size();
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    while (status == Z_OK) {
        const uint64_t room = std::min<uint64_t>(kStep, size + 1 - bytes.size());
        const size_t at = bytes.size();
        bytes.resize(at + room);
        stream.next_out = reinterpret_cast<Bytef *>(bytes.data() + at);
        stream.avail_out = static_cast<uInt>(room);
        if (stream.avail_in == 0) {
            stream.avail_in = static_cast<uInt>(std::min<uint64_t>(left_in, 1u << 30));
            left_in -= stream.avail_in;
        }
        status = inflate(&stream, Z_NO_FLUSH);
        bytes.resize(at + room - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && left_in > 0) status = Z_OK;
        if (bytes.size() > size) break;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END || bytes.size() != size || stream.avail_in != 0 || left_in != 0) {
        throw SnapshotError("its state does not unpack");
    }
    return bytes;
}

}  // namespace phone
