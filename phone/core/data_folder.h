// Where the phone's own files lie (the modules, their packs, the example
// scenarios), found from the place of the running program itself, so that a
// build tree and an installed copy both work from any working folder and
// wherever they were moved.
//
//   installed:   PREFIX/bin/phone            data in PREFIX/share/phone/
//   build tree:  BUILD/phone/phone,
//                BUILD/tests/phone_tests     data in BUILD/
//
// Both hold modules/ (the module ELF files as built), stripped/ (the same
// without symbols, for a real phone), settings/ (each module's default
// settings file), packs/ and scenarios/.
//
// The CPU engines lie beside them, in a library the phone loads when it
// first runs module code: PREFIX/lib/phone/ in an install, BUILD/lib/phone/
// in the build tree, each one up from the program's own folder.
#pragma once

#include <filesystem>

namespace phone {

std::filesystem::path DataFolder();

// The library of the CPU engines (cpu.h).
std::filesystem::path CpuEnginesFile();

}  // namespace phone
