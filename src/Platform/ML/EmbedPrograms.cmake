# Writes a source file whose function adds the given program files to the
# process's programs, each under its file name without extension:
#   cmake -DOUTPUT=<file.cpp> -DNAMESPACE=<namespace> -DPROGRAMS=<a;b;...> -P EmbedPrograms.cmake
set(_text "// Made by the build from the program files; do not edit.\n#include \"Platform/ML/MLPrograms.h\"\n\n#include <mutex>\n\n")
string(APPEND _text "namespace ${NAMESPACE} {\n\nvoid install()\n{\n    static std::once_flag installed;\n    std::call_once(installed, [] {\n")
foreach(_file IN LISTS PROGRAMS)
  get_filename_component(_name "${_file}" NAME_WE)
  file(READ "${_file}" _source)
  string(FIND "${_source}" ")lumoraprogram\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_file} holds the text that ends its embedding")
  endif()
  string(APPEND _text "        MLPrograms::add(\"${_name}\", R\"lumoraprogram(${_source})lumoraprogram\");\n")
endforeach()
string(APPEND _text "    });\n}\n\n} // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.new" "${_text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
