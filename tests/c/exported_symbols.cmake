# The shared library offers what the public headers declare and nothing else:
# every dynamic symbol it defines is a public C name (qel*, asn1*) declared
# with QEL_API in sdk/include, every name declared so is there, and no
# function of the headers lacks the mark. With -DSTATIC=ON the same holds
# for the global symbols the static library (an archive) defines, beside
# the weak instances of the C++ runtime's own templates that every C++
# object carries. Run with cmake -P and -DLIBRARY= -DNM= -DSOURCE_DIR=
# [-DSTATIC=ON].
cmake_minimum_required(VERSION 3.20)
if(STATIC)
  execute_process(COMMAND ${NM} -g --defined-only ${LIBRARY} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
else()
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(exported)
set(runtime 0)
foreach(line ${lines})
  if(NOT line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) ([^ ]+)$")
    continue() # an archive member's name, or an empty line
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  # std:: template instances (vague linkage): _ZNSt..., _ZNKSt..., _ZSt...,
  # _ZTVNSt..., _ZZNSt... and the like.
  if(STATIC AND type MATCHES "^[WVuvw]$" AND name MATCHES "^_Z[A-Z]*N?K?St")
    math(EXPR runtime "${runtime} + 1")
    continue()
  endif()
  list(APPEND exported ${name})
endforeach()

# The names the headers declare for export; the primitive ASN.1 types get
# their pack and unpack operations from one macro.
file(GLOB headers ${SOURCE_DIR}/sdk/include/*.h)
set(declared)
set(unmarked)
foreach(header ${headers})
  file(STRINGS ${header} marked REGEX "QEL_API")
  foreach(line ${marked})
    if(line MATCHES "#define")
      continue()
    endif()
    if(line MATCHES "((qel|asn1)[A-Za-z0-9_]*)[ ]*(\\(|;)")
      list(APPEND declared ${CMAKE_MATCH_1})
    endif()
  endforeach()
  # A function declared at file scope without the mark would be hidden.
  file(STRINGS ${header} declarations REGEX "^[A-Za-z_].*(qel|asn1)[A-Za-z0-9_]*[ ]*\\(")
  foreach(line ${declarations})
    if(NOT line MATCHES "QEL_API" AND NOT line MATCHES "^(typedef|static|struct [A-Za-z_]+ {|ASN1_PRIMITIVE_PUBLIC)")
      list(APPEND unmarked "${line}")
    endif()
  endforeach()
  file(STRINGS ${header} primitives REGEX "^ASN1_PRIMITIVE_PUBLIC\\(")
  foreach(line ${primitives})
    string(REGEX REPLACE "^ASN1_PRIMITIVE_PUBLIC\\(([A-Za-z0-9]+),.*" "\\1" type "${line}")
    list(APPEND declared asn1Pack_${type} asn1Unpack_${type})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES declared)

set(foreign)
set(undeclared)
foreach(name ${exported})
  if(NOT name MATCHES "^(qel|asn1)")
    list(APPEND foreign ${name})
  elseif(NOT name IN_LIST declared)
    list(APPEND undeclared ${name})
  endif()
endforeach()
set(missing)
foreach(name ${declared})
  if(NOT name IN_LIST exported)
    list(APPEND missing ${name})
  endif()
endforeach()
list(LENGTH exported count)
list(LENGTH declared declaredCount)
message(STATUS "${count} symbols exported, ${declaredCount} declared, ${runtime} C++ runtime instances")
if(foreign OR undeclared OR missing OR unmarked)
  message(FATAL_ERROR "declared without QEL_API: ${unmarked}\n"
                      "exported but not public: ${foreign}\n"
                      "exported but not declared with QEL_API: ${undeclared}\n"
                      "declared with QEL_API but not exported: ${missing}")
endif()
if(count LESS 100)
  message(FATAL_ERROR "too few symbols read from ${LIBRARY}: ${count}")
endif()
