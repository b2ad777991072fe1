# Builds resident modules: ARM little-endian ELF executables made with the
# arm-none-eabi cross compiler, freestanding, linked position-independent with
# the framework's linker script. The same file builds the phone's own modules
# in its tree and a module project outside it (through the PhoneModules
# package); whoever includes it first sets PHONE_MODULES_FRAMEWORK_DIR, the
# folder of services.def, the headers, the runtime sources and module.ld.

if(NOT PHONE_MODULES_FRAMEWORK_DIR)
    message(FATAL_ERROR "PHONE_MODULES_FRAMEWORK_DIR must name the framework's folder before PhoneModuleBuild.cmake is included")
endif()

find_program(ARM_CXX arm-none-eabi-g++)
find_program(ARM_STRIP arm-none-eabi-strip)
if(NOT ARM_CXX OR NOT ARM_STRIP)
    message(FATAL_ERROR "modules are built with arm-none-eabi-g++ and arm-none-eabi-strip: install Debian's gcc-arm-none-eabi")
endif()

# Debug builds at -O0 to step through; every other build type (and none) at
# -Os, as the modules ship. The flags' order is part of what the compiler
# records in the debug information, so the optimisation stays in its place.
set(PHONE_MODULE_FLAGS
    -mcpu=arm926ej-s -marm -mfloat-abi=soft -mlittle-endian
    -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fPIE -fno-plt -fno-common -ffunction-sections -fdata-sections
    # labels and texts are stored in Windows-1251; sources stay UTF-8
    -fexec-charset=CP1251
    # the runtime's own memcpy and memset must not be turned into calls to themselves
    -fno-tree-loop-distribute-patterns
    $<IF:$<CONFIG:Debug>,-O0,-Os> -g -Wall -Wextra -Werror)

set(PHONE_MODULE_LINK_FLAGS
    -nostdlib -Wl,-pie -Wl,--no-dynamic-linker -Wl,--gc-sections
    -Wl,--build-id=none -Wl,-z,max-page-size=4096)

set(PHONE_MODULE_FRAMEWORK_SOURCES
    ${PHONE_MODULES_FRAMEWORK_DIR}/service_stubs.S
    ${PHONE_MODULES_FRAMEWORK_DIR}/config.cpp
    ${PHONE_MODULES_FRAMEWORK_DIR}/idle_hook.cpp
    ${PHONE_MODULES_FRAMEWORK_DIR}/seqkill.S
    ${PHONE_MODULES_FRAMEWORK_DIR}/runtime.cpp)

# phone_add_module(NAME SOURCES file...
#                  [OUTPUT_DIRECTORY dir] [STRIPPED_DIRECTORY dir])
#
# Builds NAME.elf from the sources and the framework, in OUTPUT_DIRECTORY
# (the current binary folder unless said), and its copy without symbols,
# what goes onto a phone, in STRIPPED_DIRECTORY (OUTPUT_DIRECTORY/stripped
# unless said). NAME is what the phone calls the module: its settings file
# is NAME.bcfg. The target NAME builds both; its properties PHONE_MODULE_ELF
# and PHONE_MODULE_STRIPPED hold their paths.
function(phone_add_module name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_DIRECTORY;STRIPPED_DIRECTORY" "SOURCES")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "phone_add_module(${name}): unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_SOURCES)
        message(FATAL_ERROR "phone_add_module(${name}): no SOURCES")
    endif()
    if(NOT name MATCHES "^[A-Za-z][A-Za-z0-9]*$")
        message(FATAL_ERROR "phone_add_module(${name}): a module's name is letters and digits, starting with a letter")
    endif()
    if(NOT arg_OUTPUT_DIRECTORY)
        set(arg_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    endif()
    if(NOT arg_STRIPPED_DIRECTORY)
        set(arg_STRIPPED_DIRECTORY ${arg_OUTPUT_DIRECTORY}/stripped)
    endif()

    # Ninja makes an output's folder itself; the Makefile generators do not,
    # and the compiler cannot write the object or its dependency file without it.
    set(objects_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.objs)
    file(MAKE_DIRECTORY ${objects_dir} ${arg_OUTPUT_DIRECTORY} ${arg_STRIPPED_DIRECTORY})
    set(objects)
    foreach(source IN LISTS arg_SOURCES PHONE_MODULE_FRAMEWORK_SOURCES)
        get_filename_component(source ${source} ABSOLUTE)
        get_filename_component(stem ${source} NAME)
        set(object ${objects_dir}/${stem}.o)
        add_custom_command(
            OUTPUT ${object}
            COMMAND ${ARM_CXX} ${PHONE_MODULE_FLAGS} -DMODULE_NAME="${name}"
                    -I${PHONE_MODULES_FRAMEWORK_DIR} -MD -MF ${object}.d -c ${source} -o ${object}
            DEPENDS ${source}
            DEPFILE ${object}.d
            COMMENT "ARM ${name}: ${stem}"
            VERBATIM COMMAND_EXPAND_LISTS)
        list(APPEND objects ${object})
    endforeach()

    set(elf ${arg_OUTPUT_DIRECTORY}/${name}.elf)
    set(stripped ${arg_STRIPPED_DIRECTORY}/${name}.elf)
    add_custom_command(
        OUTPUT ${elf}
        COMMAND ${ARM_CXX} ${PHONE_MODULE_FLAGS} ${PHONE_MODULE_LINK_FLAGS}
                -T ${PHONE_MODULES_FRAMEWORK_DIR}/module.ld -o ${elf} ${objects} -lgcc
        DEPENDS ${objects} ${PHONE_MODULES_FRAMEWORK_DIR}/module.ld
        COMMENT "ARM ${name}: linking ${name}.elf"
        VERBATIM COMMAND_EXPAND_LISTS)
    add_custom_command(
        OUTPUT ${stripped}
        COMMAND ${ARM_STRIP} -o ${stripped} ${elf}
        DEPENDS ${elf}
        COMMENT "ARM ${name}: stripping ${name}.elf"
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${elf} ${stripped})
    set_target_properties(${name} PROPERTIES PHONE_MODULE_ELF ${elf} PHONE_MODULE_STRIPPED ${stripped})
endfunction()
