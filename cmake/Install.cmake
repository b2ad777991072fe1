# What the build lays out beside the modules for a real phone, and what an
# install holds. The phone finds its data from its own place (see
# phone/core/data_folder.h): in the build tree that is the build folder, in
# an install PREFIX/share/phone beside PREFIX/bin/phone, so the destinations
# below are fixed rather than taken from GNUInstallDirs.

find_program(ARM_STRIP arm-none-eabi-strip REQUIRED)

set(PHONE_DATA_DESTINATION share/phone)

# The example scenarios sit in the data folder of the build tree as they do
# in an install; a link keeps them the source's own files.
if(NOT CMAKE_BINARY_DIR STREQUAL CMAKE_SOURCE_DIR)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/scenarios ${CMAKE_BINARY_DIR}/scenarios SYMBOLIC)
endif()

# ship_modules(NAME...): for each module, its ELF file without symbols
# (stripped/NAME.elf, what goes onto a phone) and its default settings file
# (settings/NAME.bcfg, as the phone's own settings tool makes it from the
# ELF); installs these with the modules, the packs and the scenarios.
function(ship_modules)
    set(shipped)
    set(elves)
    foreach(name IN LISTS ARGN)
        set(elf ${MODULES_OUTPUT_DIR}/${name}.elf)
        set(stripped ${CMAKE_BINARY_DIR}/stripped/${name}.elf)
        set(defaults ${CMAKE_BINARY_DIR}/settings/${name}.bcfg)
        add_custom_command(
            OUTPUT ${stripped}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/stripped
            COMMAND ${ARM_STRIP} -o ${stripped} ${elf}
            DEPENDS ${elf} ${name}
            COMMENT "ARM ${name}: stripping ${name}.elf"
            VERBATIM)
        add_custom_command(
            OUTPUT ${defaults}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/settings
            COMMAND phone settings defaults ${name} ${defaults}
            DEPENDS ${elf} ${name} phone
            COMMENT "${name}: default settings file"
            VERBATIM)
        list(APPEND shipped ${stripped} ${defaults})
        list(APPEND elves ${elf})
    endforeach()
    add_custom_target(shipped ALL DEPENDS ${shipped})

    install(TARGETS phone RUNTIME DESTINATION bin)
    install(FILES ${elves} DESTINATION ${PHONE_DATA_DESTINATION}/modules)
    install(DIRECTORY ${CMAKE_BINARY_DIR}/stripped ${CMAKE_BINARY_DIR}/settings ${PACKS_OUTPUT_DIR}
            DESTINATION ${PHONE_DATA_DESTINATION})
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/scenarios DESTINATION ${PHONE_DATA_DESTINATION}
            FILES_MATCHING PATTERN "*.toml")
endfunction()
