# What the build lays out beside the modules for a real phone, and what an
# install holds. The phone finds its data from its own place (see
# phone/core/data_folder.h): in the build tree that is the build folder, in
# an install PREFIX/share/phone beside PREFIX/bin/phone, so the destinations
# below are fixed rather than taken from GNUInstallDirs.

set(PHONE_DATA_DESTINATION share/phone)

# The example scenarios sit in the data folder of the build tree as they do
# in an install; a link keeps them the source's own files.
if(NOT CMAKE_BINARY_DIR STREQUAL CMAKE_SOURCE_DIR)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/scenarios ${CMAKE_BINARY_DIR}/scenarios SYMBOLIC)
endif()

# ship_modules(NAME...): for each module, its default settings file
# (settings/NAME.bcfg, as the phone's own settings tool makes it from the
# ELF) beside its stripped copy (stripped/NAME.elf, what goes onto a phone);
# installs these with the modules, the packs and the scenarios.
function(ship_modules)
    set(shipped)
    set(elves)
    foreach(name IN LISTS ARGN)
        get_target_property(elf ${name} PHONE_MODULE_ELF)
        set(defaults ${CMAKE_BINARY_DIR}/settings/${name}.bcfg)
        add_custom_command(
            OUTPUT ${defaults}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/settings
            COMMAND phone settings defaults ${name} ${defaults}
            DEPENDS ${elf} ${name} phone
            COMMENT "${name}: default settings file"
            VERBATIM)
        list(APPEND shipped ${defaults})
        list(APPEND elves ${elf})
    endforeach()
    add_custom_target(shipped ALL DEPENDS ${shipped})

    install(TARGETS phone RUNTIME DESTINATION bin)
    install(TARGETS phone_engines LIBRARY DESTINATION lib/phone)
    install(FILES ${elves} DESTINATION ${PHONE_DATA_DESTINATION}/modules)
    install(DIRECTORY ${CMAKE_BINARY_DIR}/stripped ${CMAKE_BINARY_DIR}/settings ${PACKS_OUTPUT_DIR}
            DESTINATION ${PHONE_DATA_DESTINATION})
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/scenarios DESTINATION ${PHONE_DATA_DESTINATION}
            FILES_MATCHING PATTERN "*.toml")
endfunction()

# The module kit: what a module project outside the tree builds with. The
# framework's sources and headers, the build function and a CMake package,
# PhoneModules, whose paths are all relative to its own file, so a moved
# prefix keeps working:
#
#   PREFIX/share/phone/framework/           services.def, headers, runtime, module.ld
#   PREFIX/share/phone/templates/module/    what "phone new" writes, for reference
#   PREFIX/share/phone/docs/                the guide, the services reference, the other
#                                           pages of docs/ and the pictures they show
#   PREFIX/lib/cmake/PhoneModules/          PhoneModulesConfig.cmake and the build function
#
# The build tree has a package of its own (BUILD/PhoneModules), for a
# project to build against a phone that is not installed.
set(PHONE_PACKAGE_DESTINATION lib/cmake/PhoneModules)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/PhoneModules/PhoneModulesConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
# Installed: every path from the package file's own place.
set(KIT_PREFIX_LINE "get_filename_component(_phone_kit_prefix \"\${CMAKE_CURRENT_LIST_DIR}/../../..\" ABSOLUTE)")
set(KIT_FRAMEWORK_DIR "\${_phone_kit_prefix}/${PHONE_DATA_DESTINATION}/framework")
set(KIT_PHONE "\${_phone_kit_prefix}/bin/phone")
set(KIT_BUILD_FILE "\${CMAKE_CURRENT_LIST_DIR}/PhoneModuleBuild.cmake")
configure_file(${CMAKE_CURRENT_LIST_DIR}/PhoneModulesConfig.cmake.in
               ${CMAKE_BINARY_DIR}/PhoneModules/install/PhoneModulesConfig.cmake @ONLY)
# The build tree's: its own framework and phone, where they are.
set(KIT_PREFIX_LINE "")
set(KIT_FRAMEWORK_DIR ${CMAKE_SOURCE_DIR}/framework)
set(KIT_PHONE ${CMAKE_BINARY_DIR}/phone/phone)
set(KIT_BUILD_FILE ${CMAKE_CURRENT_LIST_DIR}/PhoneModuleBuild.cmake)
configure_file(${CMAKE_CURRENT_LIST_DIR}/PhoneModulesConfig.cmake.in
               ${CMAKE_BINARY_DIR}/PhoneModules/PhoneModulesConfig.cmake @ONLY)

install(FILES ${CMAKE_BINARY_DIR}/PhoneModules/install/PhoneModulesConfig.cmake
              ${CMAKE_BINARY_DIR}/PhoneModules/PhoneModulesConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/PhoneModuleBuild.cmake
        DESTINATION ${PHONE_PACKAGE_DESTINATION})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/framework DESTINATION ${PHONE_DATA_DESTINATION})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/phone/templates/module DESTINATION ${PHONE_DATA_DESTINATION}/templates)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${PHONE_DATA_DESTINATION}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
