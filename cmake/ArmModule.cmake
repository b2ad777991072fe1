# The phone's own modules and the test modules, built by the same function
# the installed kit gives a module project outside the tree
# (PhoneModuleBuild.cmake), from the framework in the source tree.

set(PHONE_MODULES_FRAMEWORK_DIR ${CMAKE_SOURCE_DIR}/framework)
include(${CMAKE_CURRENT_LIST_DIR}/PhoneModuleBuild.cmake)

# add_arm_module(NAME SOURCES...): builds NAME.elf in the modules folder of the
# build tree, its stripped copy in the stripped folder beside the calling
# CMakeLists.txt's binary folder, and adds it to the modules target.
function(add_arm_module name)
    phone_add_module(${name} SOURCES ${ARGN}
                     OUTPUT_DIRECTORY ${MODULES_OUTPUT_DIR}
                     STRIPPED_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stripped)
    add_dependencies(modules ${name})
endfunction()
