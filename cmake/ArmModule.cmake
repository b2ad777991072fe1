# Builds the resident modules: ARM little-endian ELF executables made with the
# arm-none-eabi cross compiler, freestanding, linked position-independent with
# the framework's linker script.

find_program(ARM_CXX arm-none-eabi-g++ REQUIRED)

set(ARM_MODULE_FLAGS
    -mcpu=arm926ej-s -marm -mfloat-abi=soft -mlittle-endian
    -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fPIE -fno-plt -fno-common -ffunction-sections -fdata-sections
    # labels and texts are stored in Windows-1251; sources stay UTF-8
    -fexec-charset=CP1251
    # the runtime's own memcpy and memset must not be turned into calls to themselves
    -fno-tree-loop-distribute-patterns
    -Os -g -Wall -Wextra -Werror)

set(ARM_MODULE_LINK_FLAGS
    -nostdlib -Wl,-pie -Wl,--no-dynamic-linker -Wl,--gc-sections
    -Wl,--build-id=none -Wl,-z,max-page-size=4096)

set(FRAMEWORK_DIR ${CMAKE_SOURCE_DIR}/framework)
set(FRAMEWORK_SOURCES
    ${FRAMEWORK_DIR}/service_stubs.S
    ${FRAMEWORK_DIR}/config.cpp
    ${FRAMEWORK_DIR}/idle_hook.cpp
    ${FRAMEWORK_DIR}/seqkill.S
    ${FRAMEWORK_DIR}/runtime.cpp)

# add_arm_module(NAME SOURCES...): builds NAME.elf in the modules folder of the
# build tree from the given sources and the framework.
function(add_arm_module name)
    # Ninja makes an output's folder itself; the Makefile generators do not,
    # and the compiler cannot write the object or its dependency file without it.
    set(objects_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.objs)
    file(MAKE_DIRECTORY ${objects_dir})
    set(objects)
    foreach(source IN LISTS ARGN FRAMEWORK_SOURCES)
        get_filename_component(stem ${source} NAME)
        set(object ${objects_dir}/${stem}.o)
        add_custom_command(
            OUTPUT ${object}
            COMMAND ${ARM_CXX} ${ARM_MODULE_FLAGS} -DMODULE_NAME="${name}"
                    -I${FRAMEWORK_DIR} -MD -MF ${object}.d -c ${source} -o ${object}
            DEPENDS ${source}
            DEPFILE ${object}.d
            COMMENT "ARM ${name}: ${stem}"
            VERBATIM)
        list(APPEND objects ${object})
    endforeach()
    set(elf ${MODULES_OUTPUT_DIR}/${name}.elf)
    add_custom_command(
        OUTPUT ${elf}
        COMMAND ${ARM_CXX} ${ARM_MODULE_FLAGS} ${ARM_MODULE_LINK_FLAGS}
                -T ${FRAMEWORK_DIR}/module.ld -o ${elf} ${objects} -lgcc
        DEPENDS ${objects} ${FRAMEWORK_DIR}/module.ld
        COMMENT "ARM ${name}: linking ${name}.elf"
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${elf})
    add_dependencies(modules ${name})
endfunction()
