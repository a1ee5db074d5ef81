# cmake -DSOURCE=<header> -DOUTPUT=<copy> -DMAP=<file> -DNAME=<tree name> -P TesselStageHeader.cmake
# Writes the installed copy of one public header: each project include
# "dir/x.h" becomes <installed name>, looked up in MAP (lines "tree installed").
# An include of a header that is not installed is an error: a consumer could
# not compile the copy.
file(STRINGS ${MAP} map_lines)
set(tree_names "")
set(installed_names "")
foreach(line IN LISTS map_lines)
  string(REPLACE " " ";" pair "${line}")
  list(GET pair 0 tree)
  list(GET pair 1 installed)
  list(APPEND tree_names ${tree})
  list(APPEND installed_names ${installed})
endforeach()

file(READ ${SOURCE} text)
string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
foreach(inc IN LISTS includes)
  string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" name "${inc}")
  list(FIND tree_names ${name} at)
  if(at EQUAL -1)
    message(FATAL_ERROR "public header ${NAME} includes \"${name}\", which is not installed; "
                        "make it public or keep the public header from needing it")
  endif()
  list(GET installed_names ${at} to)
  string(REPLACE "${inc}" "#include <${to}>" text "${text}")
endforeach()
file(WRITE ${OUTPUT} "${text}")
