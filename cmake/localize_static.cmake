# Makes the object of the installed static library: every object of the SDK
# linked into one relocatable object whose hidden symbols (everything the
# headers do not mark with QEL_API), and the instances of the SDK's own
# templates (their mangled names hold a QEL type), are made local.
#
# A local instance is the library's private copy, but the COMDAT group it
# sits in still bears its old name, and the linker keeps one group of a name
# per program: where the program has the same instance (a std::vector or
# std::function destructor that the SDK got hidden and so local), the
# library's group was dropped, and the library's own code, which reaches
# its copy by a local symbol, was left pointing into a dropped section. So a
# group in which no global symbol is defined gets a name of its own; groups
# that define global (weak) symbols keep theirs and merge with the
# program's, as in any C++ object.
#
# Run with cmake -P and -DLINKER= -DOBJCOPY= -DREADELF= -DARCHIVE= -DOUTPUT=.
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(partial ${OUTPUT}.partial)
file(REMOVE ${OUTPUT} ${partial})
run(${LINKER} -r -o ${partial} --whole-archive ${ARCHIVE})
run(${OBJCOPY} --localize-hidden --wildcard --localize-symbol=*QEL* ${partial})

# The sections in which a global or weak symbol is defined.
run(${READELF} -sW ${partial})
string(REGEX MATCHALL "[ \t](GLOBAL|WEAK|UNIQUE) +[A-Z_]+ +[0-9]+ " defining "${out}")
set(global_sections)
foreach(entry ${defining})
  string(REGEX MATCH "[0-9]+ $" index "${entry}")
  string(STRIP "${index}" index)
  list(APPEND global_sections ${index})
endforeach()
list(REMOVE_DUPLICATES global_sections)
if(NOT global_sections)
  message(FATAL_ERROR "${READELF} shows no global symbol in ${partial}")
endif()

# The groups and their member sections. Brackets go first: a CMake list
# does not split inside them.
run(${READELF} -gW ${partial})
string(REPLACE "[" "<" out "${out}")
string(REPLACE "]" ">" out "${out}")
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(renames "")
set(group "")
set(group_is_private FALSE)
set(groups 0)
macro(close_group)
  if(NOT group STREQUAL "" AND group_is_private)
    string(APPEND renames "${group} qelsdk.private.${group}\n")
  endif()
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^COMDAT group section <[ 0-9]+> `\\.group' <(.+)> contains")
    close_group()
    set(group "${CMAKE_MATCH_1}")
    set(group_is_private TRUE)
    math(EXPR groups "${groups} + 1")
  elseif(line MATCHES "^ +< *([0-9]+)> ")
    if(CMAKE_MATCH_1 IN_LIST global_sections)
      set(group_is_private FALSE)
    endif()
  endif()
endforeach()
close_group()
if(groups EQUAL 0)
  message(FATAL_ERROR "${READELF} shows no COMDAT group in ${partial}")
endif()

if(NOT renames STREQUAL "")
  file(WRITE ${partial}.renames "${renames}")
  run(${OBJCOPY} --redefine-syms=${partial}.renames ${partial})
  file(REMOVE ${partial}.renames)
endif()
file(RENAME ${partial} ${OUTPUT})
