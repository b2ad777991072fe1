// States squeezed with zlib, for snapshot files and the snapshots a run
// keeps in memory: fast rather than small.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace phone {

std::string Pack(std::string_view bytes);
// The bytes Pack made of size bytes; throws SnapshotError when they do not
// unpack to that many. It holds no more than size + 1 bytes however much
// the packed bytes would unpack to.
std::string Unpack(std::string_view packed, uint64_t size);

}  // namespace phone
