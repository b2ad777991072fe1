# Makes docs/services.md, the reference of every firmware service, from the
# one service list (framework/services.def: each SERVICE line with what
# follows its "///", each group's name with what follows its "//:") and the modules' ELF files
# (which stubs each one links, read with nm).
#
#   cmake -DSERVICES=services.def -DNM=arm-none-eabi-nm -DMODULES_DIR=build/modules
#         -DMODULE_NAMES=Lumbrado,Quillet -DOUTPUT=services.md [-DCHECK=docs/services.md]
#         -P ServicesDoc.cmake
#
# With CHECK, writes nothing and fails when CHECK differs from what it would
# write.

string(REPLACE "," ";" module_names "${MODULE_NAMES}")
foreach(module IN LISTS module_names)
    set(elf ${MODULES_DIR}/${module}.elf)
    execute_process(COMMAND ${NM} --defined-only ${elf} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${NM} cannot read ${elf}")
    endif()
    string(REGEX MATCHALL "[0-9a-f]+ [Tt] [A-Za-z]+\n" linked "${symbols}")
    foreach(line IN LISTS linked)
        string(REGEX REPLACE "^[0-9a-f]+ [Tt] ([A-Za-z]+)\n$" "\\1" name "${line}")
        list(APPEND users_${name} ${module})
    endforeach()
endforeach()

set(text "<!-- Made by the build from framework/services.def; edit that, then: cmake --build build --target update_services_doc -->
# Firmware services

Every service the modules reach, as the phone runs it. A module calls one
through its stub (`framework/service_stubs.S`): a supervisor call whose
immediate is the service's number, arguments in r0-r3 and on the stack as
for any call, the result in r0 (r0-r1 for 64 bits). A number 0x8000 + n
runs nothing: it yields firmware entry n, an address or a plain value.
The prototypes are in `framework/firmware.h`, the records they take too.

Each call also costs the calling callback's runaway budget (50 000 000
units, one per instruction) what the cost column says; services that move
bytes cost one more for every 16 bytes moved. \"Used by\" names the shipped
modules whose ELF files link the service's stub.
")

file(STRINGS ${SERVICES} lines)
foreach(line IN LISTS lines)
    if(line MATCHES "^/\\* ([^*]+) \\*/ +//: (.*)$")
        string(APPEND text "\n## ${CMAKE_MATCH_1}\n\n${CMAKE_MATCH_2}\n\n")
        string(APPEND text "| number | service | returns | what the phone does | cost | used by |\n")
        string(APPEND text "|---|---|---|---|---:|---|\n")
    elseif(line MATCHES "^SERVICE\\(")
        if(NOT line MATCHES "^SERVICE\\((0x[0-9A-Fa-f]+), ([A-Za-z]+), ([^,]+), \\((.*)\\), \"([^\"]*)\", ([0-9]+)\\) +/// (.+)$")
            message(FATAL_ERROR "${SERVICES}: a SERVICE line without \"/// \" and what it does: ${line}")
        endif()
        set(name ${CMAKE_MATCH_2})
        if(users_${name})
            list(REMOVE_DUPLICATES users_${name})
            list(JOIN users_${name} ", " users)
        else()
            set(users "")
        endif()
        string(APPEND text "| ${CMAKE_MATCH_1} | `${name}(${CMAKE_MATCH_4})` | `${CMAKE_MATCH_3}` | ${CMAKE_MATCH_7} | ${CMAKE_MATCH_6} | ${users} |\n")
    endif()
endforeach()

if(CHECK)
    file(READ ${CHECK} committed)
    if(NOT committed STREQUAL text)
        message(FATAL_ERROR "${CHECK} is stale: framework/services.def or the modules changed; "
                            "cmake --build BUILD --target update_services_doc writes it anew")
    endif()
    message(STATUS "${CHECK} is up to date")
else()
    file(WRITE ${OUTPUT} "${text}")
endif()
