# Writes OUTPUT, a C++ source that holds every file of the folder FOLDER as a
# raw string: the module project "phone new" writes, built into the program
# so that it never depends on where the program was installed or moved.
#   cmake -DFOLDER=... -DOUTPUT=... -P EmbedTemplate.cmake

set(delimiter "phone_template")
file(GLOB names RELATIVE ${FOLDER} ${FOLDER}/*)
list(SORT names)
set(entries "")
foreach(name IN LISTS names)
    file(READ ${FOLDER}/${name} text)
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${FOLDER}/${name} holds the string's delimiter )${delimiter}\"")
    endif()
    string(APPEND entries "        {\"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT [[// Made by the build from the module template folder; edit the template, not this.
#include "commands/new_module.h"

namespace phone {

const std::vector<TemplateFile> &ModuleTemplate() {
    static const std::vector<TemplateFile> files = {
@entries@    };
    return files;
}

}  // namespace phone
]])
