# Writes a source file whose function adds the given program files to the
# process's programs, each under its file name without extension, with the
# statement of what it runs on from "<Name>.shapes" beside it:
#   cmake -DOUTPUT=<file.cpp> -DNAMESPACE=<namespace> -DPROGRAMS=<a;b;...> -P EmbedPrograms.cmake
set(_text "// Made by the build from the program files; do not edit.\n#include \"Platform/ML/MLPrograms.h\"\n\n#include <mutex>\n\n")
string(APPEND _text "namespace ${NAMESPACE} {\n\nvoid install()\n{\n    static std::once_flag installed;\n    std::call_once(installed, [] {\n")
foreach(_file IN LISTS PROGRAMS)
  get_filename_component(_name "${_file}" NAME_WE)
  get_filename_component(_folder "${_file}" DIRECTORY)
  set(_shapesFile "${_folder}/${_name}.shapes")
  if(NOT EXISTS "${_shapesFile}")
    message(FATAL_ERROR "${_file} has no ${_name}.shapes beside it saying what it runs on")
  endif()
  file(READ "${_file}" _source)
  file(READ "${_shapesFile}" _shapes)
  foreach(_part IN ITEMS _source _shapes)
    string(FIND "${${_part}}" ")lumoraprogram\"" _clash)
    if(NOT _clash EQUAL -1)
      message(FATAL_ERROR "${_file} or its statement holds the text that ends its embedding")
    endif()
  endforeach()
  string(APPEND _text "        MLPrograms::add(\"${_name}\", R\"lumoraprogram(${_source})lumoraprogram\",\n"
                      "                        R\"lumoraprogram(${_shapes})lumoraprogram\");\n")
endforeach()
string(APPEND _text "    });\n}\n\n} // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.new" "${_text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
